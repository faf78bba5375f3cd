/*
 * Sends device proofs across a virtual loopback and checks what the DeviceProofSender reports,
 * whom the DeviceProofGate admits and which state the connection ends in. In the fixture a
 * connection that becomes ready triggers the send, the sender's callback fills reports, and the
 * gate on the listening side fills admitted. Both ends work asynchronously, so the tests wait with
 * requireUntil before comparing. The cases range from an admitted proof to a credential that needs
 * none, a session the sender refuses and a send that fails.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Shared/Companion/MacConnectionCredential.hpp"
#include "Shared/Trust/DeviceProofGate.hpp"
#include "Tests/Shared/Net/VirtualLoopback.hpp"
#include "Tests/Shared/Pairing/RegistryFixtures.hpp"

namespace zd::shared::testing {
namespace {

namespace WTS = WirelessTransportSecurity;
using net::ServiceClass;

// Sends the proof once the client is ready, and records what the sender reports.
class ProofSending : public VirtualLoopback {
protected:
    void sendWhenReady(const std::shared_ptr<Connection>& c, std::shared_ptr<DeviceProofSender> sender,
                       int times = 1) {
        // The handler captures the connection as a raw pointer because the connection holds the
        // handler; a shared pointer in it would form a cycle and keep the connection alive. When
        // the handler runs, shared_from_this supplies the owning pointer that send needs. The
        // sender is captured by shared pointer and so lives as long as the handler.
        c->setStateHandler([this, c = c.get(), sender, times](ConnectionState s, const std::optional<net::NetError>&) {
            if (s != ConnectionState::ready) return;
            auto self = c->shared_from_this();
            for (int i = 0; i < times; ++i) sender->send(self, [this](bool ok) { reports.push_back(ok); });
        });
        // Started only after the handler is in place, so the change to ready cannot be missed.
        c->start(*queue);
    }
    // A per-device listener for iPads 1 and 2 behind the device-proof gate, which records whom it admits.
    std::shared_ptr<Listener> gatedListener() {
        gate = DeviceProofGate::make(
            *queue, 4, 5, [] { return std::optional(registryWith(2)); },
            [this](std::shared_ptr<Connection>, const std::string& id) { admitted.push_back(id); });
        // The listener's credentials and the gate's lookup both come from registryWith(2), so a
        // device that gets through the handshake is also known to the gate.
        return listen(WTS::serverParameters(registryWith(2).validatedCredentials(), ServiceClass::bestEffort),
                      [this](std::shared_ptr<Connection> c) { gate->accept(std::move(c)); });
    }
    void TearDown() override {
        // The gate was made on the base fixture's queue, so it is released before the base is torn
        // down.
        gate.reset();
        VirtualLoopback::TearDown();
    }
    std::vector<bool> reports;
    std::vector<std::string> admitted;
    std::shared_ptr<DeviceProofGate> gate;
};

TEST_F(ProofSending, APerDeviceProofIsAdmittedByTheDeviceGateAndSentOnce) {
    auto listener = gatedListener();
    const auto credential = deviceCredential(2);
    auto c = client(credential.clientParameters(ServiceClass::bestEffort), listener);
    // A second send on the same sender is ignored entirely.
    sendWhenReady(c, DeviceProofSender::make(credential), 2);
    zd::testing::requireUntil(rt, [&] { return !admitted.empty() && !reports.empty(); });
    // requireUntil returns as soon as both lists have one entry. Running the remaining ready work
    // gives a wrong second report or admission the chance to appear before the exact comparison.
    rt.runReady();
    EXPECT_EQ(admitted, std::vector<std::string>{deviceIDFor(2)});
    EXPECT_EQ(reports, std::vector<bool>{true});
    EXPECT_EQ(c->state(), ConnectionState::ready);
}

TEST_F(ProofSending, TheSharedPairingNeedsNoProofAndSendsNothing) {
    // Two credentials, built with and without a fourth argument, must behave alike.
    for (const auto& credential : {MacConnectionCredential(registryMacID, registryMacID, keyFor(0)),
                                   MacConnectionCredential(registryMacID, registryMacID, keyFor(0), "")}) {
        auto c = Connection::make(net::Endpoint{"127.0.0.1", 9}, credential.clientParameters(ServiceClass::bestEffort));
        std::vector<bool> got;
        // The callback writes to a local variable by reference, which works because it has already
        // run when send returns.
        DeviceProofSender::make(credential)->send(c, [&](bool ok) { got.push_back(ok); });
        // At once, on this thread, without the connection ever starting.
        EXPECT_EQ(got, std::vector<bool>{true});
        EXPECT_EQ(c->state(), ConnectionState::setup);
    }
}

// Both ends use the same suite, so the handshake succeeds and the connection does become ready.
// The refusal therefore comes from the sender, which reports false and cancels.
TEST_F(ProofSending, ASessionOutsideTheProfileIsCancelledWithoutAByteSent) {
    const auto credential = deviceCredential(1);
    const CredentialPair pair{credential.identity, credential.key};
    std::shared_ptr<Connection> serverEnd;
    auto listener = listen(otherSuite(pair), [&](std::shared_ptr<Connection> c) {
        serverEnd = c;
        c->start(*queue);
    });
    auto c = client(otherSuite(pair), listener);
    sendWhenReady(c, DeviceProofSender::make(credential));
    zd::testing::requireUntil(rt, [&] { return !reports.empty() && serverEnd; });
    EXPECT_EQ(reports, std::vector<bool>{false});
    EXPECT_EQ(c->state(), ConnectionState::cancelled);

    std::optional<net::Received> got;
    // Asks the server end for 1 to 64 bytes. Completion without data shows that the stream ended
    // before a single byte of the proof arrived.
    queue->sync([&] { serverEnd->receive(1, 64, [&](net::Received r) { got = std::move(r); }); });
    zd::testing::requireUntil(rt, [&] { return got.has_value(); });
    EXPECT_FALSE(got->data.has_value());
    EXPECT_TRUE(got->isComplete);
}

TEST_F(ProofSending, ASendFromAnotherThreadGoesOutOnTheConnectionsQueue) {
    auto listener = gatedListener();
    const auto credential = deviceCredential(1);
    auto c = started(client(credential.clientParameters(ServiceClass::bestEffort), listener));
    zd::testing::requireUntil(rt, [&] { return reached(c, ConnectionState::ready); });
    // The test thread is not the queue; the sender is dropped while its send is pending.
    DeviceProofSender::make(credential)->send(c, [this](bool ok) { reports.push_back(ok); });
    // Nothing is reported from within send itself, in contrast to the shared pairing, where the
    // callback runs before send returns.
    EXPECT_TRUE(reports.empty());
    zd::testing::requireUntil(rt, [&] { return !admitted.empty() && !reports.empty(); });
    EXPECT_EQ(admitted, std::vector<std::string>{deviceIDFor(1)});
    EXPECT_EQ(reports, std::vector<bool>{true});
}

TEST_F(ProofSending, AFailedSendReportsFalseAndLeavesTheConnectionOpen) {
    const auto credential = deviceCredential(1);
    auto listener = listen(WTS::serverParameters({{credential.identity, credential.key}}, ServiceClass::bestEffort),
                           [&](std::shared_ptr<Connection> c) { c->start(*queue); });
    auto c = started(client(credential.clientParameters(ServiceClass::bestEffort), listener));
    zd::testing::requireUntil(rt, [&] { return reached(c, ConnectionState::ready); });
    // Both calls sit in one block on the queue, which puts the final send ahead of the proof.
    queue->sync([&] {
        c->sendFinal(Data{});  // every later send fails
        DeviceProofSender::make(credential)->send(c, [this](bool ok) { reports.push_back(ok); });
    });
    zd::testing::requireUntil(rt, [&] { return !reports.empty(); });
    EXPECT_EQ(reports, std::vector<bool>{false});
    // A send that fails is only reported, and closing is left to the caller. A session outside the
    // profile, by contrast, ends up cancelled.
    EXPECT_EQ(c->state(), ConnectionState::ready);
}

}  // namespace
}  // namespace zd::shared::testing
