// The whole USB path of a video dial-out: a TLS client with one credential at a time, a loopback
// pipe that finds the bound iPad through usbmuxd and relays to it, and the iPad's TLS listener
// behind a fake usbmuxd. The trial walks the credentials until the iPad knows one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "Shared/Links/PerDeviceUSB.hpp"
#include "Shared/Links/USBMux.hpp"
#include "Shared/Links/USBRelay.hpp"
#include "Tests/Fixtures/FakeUsbmuxd.hpp"
#include "Tests/Shared/Net/Loopback.hpp"

namespace zd::shared::testing {
namespace {

namespace WTS = WirelessTransportSecurity;
using Trial = PerDeviceUSBTrial;

// Written with its hyphen, as usbmuxd lists it here; comparisons go through normalized(), which
// gives 00008103001A2B3C4D5E6F70.
const std::string boundSerial = "00008103-001A2B3C4D5E6F70";

// What the video service's pipe does for each local connection: list, pick the bound iPad by its
// normalised identifier, connect to its port through usbmuxd, relay, close both.
class LoopbackPipe {
public:
    // The socket is bound and listening before the thread starts, so port() is valid and a client
    // can connect as soon as the constructor returns.
    LoopbackPipe(std::string socketPath, std::uint16_t devicePort)
        : socketPath_(std::move(socketPath)), devicePort_(devicePort) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        // The port stays 0 from the initialiser, so the kernel picks a free one; getsockname reads
        // it back below.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    // Clearing the flag ends both the accept loop and a relay in progress, which asks it through
    // its callback. The join has to come before the close, or run() could poll a descriptor that
    // is already closed.
    ~LoopbackPipe() {
        running_ = false;
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    int relayed() const { return relayed_; }

private:
    // Serves one connection at a time: while a relay runs, a further dial waits in the listen
    // backlog.
    void run() {
        while (running_) {
            pollfd p{listener_, POLLIN, 0};
            // The 20 ms limit lets the loop look at running_ again when nobody connects.
            if (::poll(&p, 1, 20) != 1) continue;
            const int local = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (local < 0) continue;
            // A failed listing or connect costs only this connection: the error is swallowed, the
            // local socket is closed, and the client sees its dial end. The same close serves when
            // no listed device matches.
            try {
                for (const auto& device : USBMux::list(socketPath_)) {
                    if (USBMux::normalized(device.id) != USBMux::normalized(boundSerial)) continue;
                    const int remote = USBMux::connectDevice(device.deviceID, devicePort_, socketPath_);
                    // Counted before the relay starts, so a connection that is still open is
                    // already included.
                    ++relayed_;
                    USBRelay::relay(local, remote, [this] { return running_.load(); }, {.pollMilliseconds = 20});
                    ::close(remote);
                    break;
                }
            } catch (const USBMux::MuxError&) {
            }
            ::close(local);
        }
    }

    std::string socketPath_;
    std::uint16_t devicePort_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    // Atomic, like the counter below, because the test's thread and the pipe's thread both use it.
    std::atomic<bool> running_{true};
    std::atomic<int> relayed_{0};
    std::thread thread_;
};

class USBCredentialTrial : public Loopback {};

TEST_F(USBCredentialTrial, WalksTheCredentialsThroughUsbmuxdUntilTheIPadKnowsOne) {
    // The iPad on the cable holds credential 2 only.
    auto iPad = listen(WTS::serverParameters({credentialFor(2)}, net::ServiceClass::interactiveVideo));
    zd::testing::FakeUsbmuxd usbmuxd;
    usbmuxd.setDevices({{boundSerial, 7}});
    // The fake leads connections to this loopback port, whatever device port was asked for. The
    // requested port is therefore checked separately, from the recorded requests.
    usbmuxd.setConnectTarget(*iPad->port());
    // Declared after the fake usbmuxd and so destroyed first: its thread has been joined before
    // the service it talks to goes away.
    LoopbackPipe pipe(usbmuxd.socketPath(), PerDeviceWire::usbPort);

    // Credential 1 was seen most recently, so it is offered first.
    PairingRegistry registry("0123456789abcdef");
    for (int n : {1, 2}) {
        registry.devices.push_back(PairedDevice{identityFor(n), pskFor(n), "iPad " + std::to_string(n), std::nullopt,
                                                Date::fromReference(700000000 + n), std::nullopt, false, true,
                                                std::nullopt, std::nullopt});
    }
    // 800000000 lies after both dates in the registry, 700000001 and 700000002, so credential 1
    // counts as the most recent although its own date there is the earlier one.
    const std::map<std::string, Date> seen{{identityFor(1), Date::fromReference(800000000)}};
    const auto segments = PerDeviceUSB::credentialSegments(registry, seen);
    ASSERT_EQ(segments.modern.size(), 2u);
    ASSERT_EQ(segments.modern[0].identity, identityFor(1));

    std::vector<Trial::Outcome> outcomes;
    std::vector<std::shared_ptr<Connection>> dialled;
    // Makes one dial through the pipe and waits for it to settle, so that dialRound gets a final
    // outcome before it moves on to the next credential.
    const auto attempt = [&](const Trial::Credential& credential) {
        EXPECT_EQ(credential.pipe(), PerDeviceWire::usbPipe);
        auto [c, states] =
            connect(WTS::clientParameters(credential.identity, credential.key, net::ServiceClass::interactiveVideo),
                    pipe.port());
        // Keeps the connection alive after the callback returns; the one that succeeds carries the
        // bytes further down.
        dialled.push_back(c);
        const auto change = settled(*states);
        // No error means connected to Trial::outcome, so a dial that failed without giving a
        // reason is handed EIO instead.
        const auto outcome = Trial::outcome(change.state == ConnectionState::ready
                                                ? std::nullopt
                                                : std::optional(change.error.value_or(net::NetError::posix(EIO))));
        outcomes.push_back(outcome);
        return outcome;
    };
    std::vector<std::string> events;
    USBExhaustionLog log;
    const auto connected = PerDeviceUSB::dialRound(segments, USBMux::normalized(boundSerial), log, attempt,
                                                   [&](std::string_view e, const Json&) { events.emplace_back(e); });
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->identity, identityFor(2));
    EXPECT_EQ(outcomes, (std::vector{Trial::Outcome::unknownIdentity, Trial::Outcome::connected}));
    // A refusal on the way to a credential that works is not reported as an event.
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(PerDeviceUSB::isStillCurrent(connected->identity, connected->key, connected->legacy,
                                             USBMux::normalized(boundSerial), USBMux::normalized(boundSerial),
                                             registry));

    // Bytes cross the whole path: TLS client, pipe, relay, usbmuxd, the iPad's listener.
    auto accepted = nextAccepted();
    while (settled(*accepted.states).state != ConnectionState::ready) accepted = nextAccepted();
    // The last dial is the one with credential 2, the only one whose handshake succeeded.
    onQueue([&] { dialled.back()->send(dataFrom("frame")); });
    const auto got = receive(accepted.connection, 5, 5);
    ASSERT_TRUE(got.data);
    EXPECT_EQ(stringFrom(*got.data), "frame");
    // One relay for each credential: the handshake refused for credential 1 also travelled all the
    // way to the iPad's listener.
    EXPECT_EQ(pipe.relayed(), 2);
    const auto requests = usbmuxd.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().portNumber, 0x7CCB);  // 52092 in network byte order

    // The iPad refusing every credential exhausts the round, logged once for this binding.
    dialled.back()->cancel();
    // This listener knows credential 9 only, so 1 and 2 are both refused. Cancelling the live
    // connection first also frees the pipe, whose single thread stays in the relay until that
    // connection ends.
    auto stranger = listen(WTS::serverParameters({credentialFor(9)}, net::ServiceClass::interactiveVideo));
    usbmuxd.setConnectTarget(*stranger->port());
    for (int round = 0; round < 2; ++round)
        EXPECT_FALSE(PerDeviceUSB::dialRound(segments, USBMux::normalized(boundSerial), log, attempt,
                                             [&](std::string_view e, const Json&) { events.emplace_back(e); }));
    // Two failed rounds leave one event, because both share the same log and the same binding.
    EXPECT_EQ(events, std::vector<std::string>{"usb_credentials_exhausted"});
}

TEST(USBCredentialTrialOutcome, FromTheDialsEnd) {
    EXPECT_EQ(Trial::outcome(std::nullopt), Trial::Outcome::connected);
    EXPECT_EQ(Trial::outcome(net::NetError::tls(net::TlsStatus::unknownIdentity, "")), Trial::Outcome::unknownIdentity);
    EXPECT_EQ(Trial::outcome(net::NetError::tls(net::TlsStatus::handshakeFailure, "")), Trial::Outcome::failed);
    EXPECT_EQ(Trial::outcome(net::NetError::posix(ECONNREFUSED)), Trial::Outcome::failed);
    // The same number as a POSIX error must not pass for the TLS status: the kind of error counts
    // as well as its code.
    EXPECT_EQ(Trial::outcome(net::NetError::posix(net::TlsStatus::unknownIdentity)), Trial::Outcome::failed);
}

}  // namespace
}  // namespace zd::shared::testing
