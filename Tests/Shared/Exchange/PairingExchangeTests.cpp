/*
 * Exercises the redemption of a pairing ticket over loopback connections, from the client's call
 * through the Mac's reply to storing and confirming the invitation. Some tests run the client
 * against a real PairingExchangeServer. The others use a bare listener whose accepted connection a
 * second thread reads and answers byte by byte. The client's coroutine runs on the test thread's
 * loop, so the Mac's side needs a thread or queue of its own. A shared journal records events from
 * both sides, which lets a test check their order as well as their outcome.
 */
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Shared/Companion/PerIPadRedemption.hpp"
#include "Shared/Exchange/PairingExchange.hpp"
#include "Shared/Exchange/PairingExchangeServer.hpp"
#include "Shared/Trust/DeviceProof.hpp"
#include "Support/Runtime.hpp"
#include "Support/VirtualRuntime.hpp"
#include "Tests/Shared/Companion/MacCatalogFixture.hpp"
#include "Tests/Shared/Expect.hpp"
#include "Tests/Shared/Net/Loopback.hpp"

namespace zd::shared::testing {
namespace {

namespace wire = PairingExchangeWire;
using namespace PairingExchange;

const std::string macID = "0123456789abcdef";
const std::string oldDeviceID = "0000000000000a01";
const std::string newDeviceID = "abcdef0123456789";
// The two keys differ in their fill byte, so a comparison fails if the earlier registration's key
// turns up where the newly issued one belongs.
const Data oldKey(32, 0x31);
const Data newKey(32, 0x32);

// What happened, in order, on either side.
struct Journal {
    // Takes the lock because the issuer and server callbacks add events from the Mac's side while
    // the persist step adds them from the client's.
    void add(std::string event) {
        std::lock_guard guard(mutex);
        events.push_back(std::move(event));
    }
    // Returns a copy made under the lock, so the caller can compare it while the other side is
    // still able to add events.
    std::vector<std::string> get() {
        std::lock_guard guard(mutex);
        return events;
    }
    std::mutex mutex;
    std::vector<std::string> events;
};

// The Mac's registry as far as a redemption goes: it holds this iPad's earlier registration and
// replaces it only for a proof made with that registration's key over the redeeming connection.
struct ReplacingIssuer : PairingCredentialIssuer {
    // Keeps a reference, so the journal must outlive the issuer and any server that shares the
    // issuer. The tests declare the journal first for that reason.
    explicit ReplacingIssuer(Journal& journal) : journal(journal) {}
    WirelessPairing issueLegacy(const std::string& expected) override {
        journal.add("issued shared");
        return WirelessPairing{expected, Data(32, 7)};
    }
    IssuedDeviceCredential issueDevice(const PairingRedemptionRequest& request, const Data& exporter,
                                       const std::string&) override {
        // Three things must hold: the request names the old device, carries a proof, and that
        // proof equals one recomputed here from oldKey and this connection's exporter bytes. A
        // proof made with another key, or over other exporter bytes, counts as a new registration.
        const bool proven = request.replacesDeviceID() == oldDeviceID && request.replacementProof() &&
                            request.replacementProof() == DeviceProof::makeReplacementProof(oldKey, exporter);
        journal.add(std::string(proven ? "issued, replacing " : "issued, new ") + request.name());
        // The same credential is returned whether or not the proof held. The outcome shows only in
        // the journal text, so a test of replacement has to check the journal.
        return {newDeviceID, newKey};
    }
    void confirmDevice(const std::string& deviceID) override { journal.add("confirmed " + deviceID); }
    Journal& journal;
};

// The client's view of the registration that ReplacingIssuer expects to be replaced: the same
// oldDeviceID and oldKey, filed under macID.
KnownMac earlierRegistration() {
    KnownMac mac(WirelessPairing{macID, oldKey}, "Mac", "127.0.0.1", "me", false, std::nullopt, oldDeviceID);
    return mac;
}

// The offer carries the shared pairing with a key of its own and no device ID. A per-device
// redemption must therefore end with newKey rather than this key.
PairingInvitation macInvitation() {
    return PairingInvitation::make(WirelessPairing{macID, Data(32, 1)}, "Mac", "127.0.0.1", "me", std::nullopt,
                                   Date::now());
}

// Holds the loop, the queues and the scripted Mac that the tests share. Tests start a Mac side
// first, take its ticket, then drive the client through run or failureOf.
class PairingExchangeTest : public Loopback {
protected:
    // The world ends as a program's does: the runtime's work ends while its queues are there.
    ~PairingExchangeTest() override { runtime.shutdown(); }

    // Runs the operation on this thread's loop and returns its result or rethrows its error.
    template <class T>
    T run(Awaitable<T> work) {
        // An io_context stops running once it has no outstanding work. The guard counts as work,
        // so the loop keeps going while the operation waits for something that finishes on another
        // queue.
        auto keepAlive = asio::make_work_guard(io);
        return runUntilComplete(io, std::move(work));
    }
    // Returns null when the work succeeds. Otherwise the exception is kept, so a test can join its
    // Mac thread before examining the error.
    template <class T>
    std::exception_ptr failureOf(Awaitable<T> work) {
        try {
            run(std::move(work));
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    // The returned function refers to both the fixture and the journal, so it must not outlive
    // either. An invitation without a device ID is journalled as "persisted shared", one with it
    // as "persisted abcdef0123456789".
    Persist recording(Journal& journal) {
        return [this, &journal](Op, PairingInvitation invitation) -> Awaitable<void> {
            journal.add("persisted " + invitation.deviceID.value_or("shared"));
            stored.push_back(std::move(invitation));
            co_return;
        };
    }

    // A stand-in for the Mac's exchange listener, for the tests that need to see or shape the
    // bytes: its accepted connections are started and collected.
    PairingTicket fakeMac(std::optional<std::int64_t> perDevice = 1) {
        // This identity and key secure the exchange connection and go into the ticket as well, so
        // the client can connect with them. They are separate from the pairing under macID that
        // the exchange delivers.
        const WirelessPairing temporary{"fedcba9876543210", Data(32, 0x55)};
        auto listener = listen(WirelessTransportSecurity::serverParameters({{temporary.id, temporary.key}},
                                                                           net::ServiceClass::interactiveVideo));
        PairingTicket ticket;
        ticket.temporary = temporary;
        ticket.pairingID = macID;
        ticket.macName = "Mac";
        ticket.host = "127.0.0.1";
        ticket.account = "me";
        ticket.port = *listener->port();
        // Far enough ahead for tests on the real clock. The expiry test reads this value back and
        // sets its virtual clock just past it.
        ticket.expiresAt = Date{Date::now().sinceReference + 300};
        ticket.perDevice = perDevice;
        return ticket;
    }
    // The Mac's reply: 4-byte length, then the body.
    void reply(const std::shared_ptr<Connection>& c, const std::string& body) {
        onQueue([&] { c->send(wire::framed(body)); });
    }
    // Reads the whole per-device request off the Mac's end.
    void readPerDeviceRequest(const std::shared_ptr<Connection>& c) {
        // Asks for exactly three bytes, the request kind and a two-byte length, so that the body
        // stays unread for the second receive.
        auto head = receive(c, 3, 3);
        ASSERT_TRUE(head.data && head.data->size() == 3);
        EXPECT_EQ((*head.data)[0], wire::perDeviceRequest);
        // The length is big-endian: bytes 0x01 and 0x2C give 256 + 44 = 300.
        const std::size_t n = (std::size_t{(*head.data)[1]} << 8) | (*head.data)[2];
        EXPECT_EQ(bytes(receive(c, n, n)).size(), n);
    }
    // Built with the server's own response function, so the client parses the format the real
    // server produces, although the test controls when the bytes are sent.
    static std::string deviceReply() {
        return PairingExchangeServer::response(
            PairingInvitation::make(WirelessPairing{macID, newKey}, newDeviceID, "Mac", "127.0.0.1", "me", std::nullopt,
                                    Date::now()),
            Data(32, 0x77));
    }
    // A receive that ended without data gives an empty string, so size and content checks fail
    // cleanly instead of dereferencing an empty optional.
    std::string bytes(const net::Received& r) {
        return r.data ? std::string(r.data->begin(), r.data->end()) : std::string();
    }

    // The queues a redemption's client runs on.
    Queues queues() { return {*clientQueue, *requestQueue}; }
    // Starts the server and waits until its listener is ready; rethrows its error.
    static PairingTicket started(PairingExchangeServer& server, const PairingInvitation& offer, double lifetime) {
        // Turns the start callback into a blocking call. The callback holds a reference to this
        // local, which is sound because take does not return before the callback has put its
        // result.
        Mailbox<std::pair<std::optional<PairingTicket>, std::exception_ptr>> box;
        server.start(offer, lifetime, [&box](std::optional<PairingTicket> t, std::exception_ptr e) {
            box.put({t, e});
        });
        auto [ticket, error] = box.take();
        if (error) std::rethrow_exception(error);
        return *ticket;
    }

    // Members are destroyed in reverse order, so the loop and the stored invitations outlast the
    // runtime and queues declared below. Moving them after the runtime would break that.
    asio::io_context io;
    std::vector<PairingInvitation> stored;
    // Ends first, with its queues' last work, while what that work reaches is still here.
    Runtime runtime;
    std::shared_ptr<Queue> serverQueue = runtime.makeQueue("studio.halvek.orvo.pairing-issuer");
    std::shared_ptr<Queue> clientQueue = runtime.makeQueue("studio.halvek.orvo.pairing-client");
    std::shared_ptr<Queue> requestQueue = runtime.makeBlockingQueue("studio.halvek.orvo.pairing-client-request");
};

TEST_F(PairingExchangeTest, PerDeviceRedemptionStoresFirstThenConfirmsAndKeepsTheReceipt) {
    Journal journal;
    auto issuer = std::make_shared<ReplacingIssuer>(journal);
    // Atomic because the server's callback increments it away from the test thread, which reads
    // it.
    std::atomic<int> confirmations{0};
    PairingExchangeServer server(
        serverQueue, issuer, [] {}, [&] { ++confirmations; });
    const auto ticket = started(server, macInvitation(), 600);

    // The catalogue already holds this Mac with the iPad's earlier per-device registration.
    MacCatalog catalog;
    catalog.add(earlierRegistration());
    // The decision must carry the earlier registration. Without it the request would hold no
    // replacement proof and the issuer would journal "issued, new".
    const auto decision = PerIPadRedemption::preflight(catalog, ticket.pairingID, std::nullopt);
    ASSERT_TRUE(std::holds_alternative<PerIPadRedemption::Proceed>(decision));
    const auto existing = std::get<PerIPadRedemption::Proceed>(decision).existing;
    ASSERT_TRUE(existing);

    // The request is a callback because its proof depends on exporter bytes that exist only once
    // the connection is up. It captures by value and is used again for the second redemption
    // below.
    Request request = [existing, id = ticket.pairingID](const Data& exporter) {
        return PerIPadRedemption::makeRequest(id, existing, "我的 iPad", "iPad Pro", exporter);
    };
    const auto result = run(redeemPerDeviceAndPersistWithReceipt(Op(), queues(), ticket, request, recording(journal)));

    EXPECT_EQ(result.confirmation, PairingPersistenceConfirmation::confirmed);
    ASSERT_TRUE(result.receipt);
    EXPECT_EQ(result.receipt->proof.size(), 32u);
    EXPECT_EQ(result.receipt->ticket, ticket);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].deviceID, newDeviceID);
    EXPECT_EQ(stored[0].pairing, (WirelessPairing{macID, newKey}));
    // The order matters: the Mac issues, the iPad stores, and only then is the Mac told. A
    // confirmation ahead of the storing would vouch for a credential the iPad might not have.
    EXPECT_EQ(journal.get(), (std::vector<std::string>{"issued, replacing 我的 iPad", "persisted " + newDeviceID,
                                                       "confirmed " + newDeviceID}));
    EXPECT_EQ(confirmations, 1);

    // The receipt confirms the storing again over a new connection, without a second registration.
    EXPECT_EQ(run(result.receipt->retry(Op(), *clientQueue)), PairingPersistenceConfirmation::confirmed);
    // Still three events and one callback: the retry is answered as confirmed without reaching
    // confirmDevice or the confirmation callback a second time.
    EXPECT_EQ(journal.get().size(), 3u);
    EXPECT_EQ(confirmations, 1);

    // Redeemed once: a second call fails on the Mac's side.
    EXPECT_NE(failureOf(redeemPerDevice(Op(), queues(), ticket, request)), nullptr);
}

TEST_F(PairingExchangeTest, SharedPairingRedemptionWithAndWithoutPersistence) {
    Journal journal;
    {
        // No issuer is passed, and the inner scope ends this server before the second one starts
        // on the same queue.
        PairingExchangeServer server(serverQueue, [] {});
        const auto ticket = started(server, macInvitation(), 600);
        const auto invitation = run(redeem(Op(), queues(), ticket));
        EXPECT_EQ(invitation.pairing.id, macID);
        EXPECT_FALSE(invitation.deviceID);
    }
    PairingExchangeServer server(
        serverQueue, [] {}, [&] { journal.add("confirmed"); });
    const auto ticket = started(server, macInvitation(), 600);
    EXPECT_EQ(run(redeemAndPersist(Op(), queues(), ticket, recording(journal))),
              PairingPersistenceConfirmation::confirmed);
    EXPECT_EQ(journal.get(), (std::vector<std::string>{"persisted shared", "confirmed"}));
}

// A type of its own, so the test can tell that the store's error reaches the caller unchanged
// rather than wrapped in an exchange error.
struct StoreFailed : std::runtime_error {
    StoreFailed() : std::runtime_error("the keychain refused") {}
};

TEST_F(PairingExchangeTest, AFailingStoreSendsNoConfirmation) {
    const auto ticket = fakeMac();
    Persist failing = [](Op, PairingInvitation) -> Awaitable<void> {
        throw StoreFailed();
        // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the call itself instead of the awaited operation.
        co_return;
    };
    std::thread mac([&] {
        auto accepted = nextAccepted();
        readPerDeviceRequest(accepted.connection);
        reply(accepted.connection, deviceReply());
        // The client closes without the persisted byte.
        auto after = receive(accepted.connection, 1, 1);
        EXPECT_FALSE(after.data) << "the Mac was told: " << bytes(after);
    });
    const auto error = failureOf(redeemPerDeviceAndPersistWithReceipt(
        Op(), queues(), ticket, [](const Data&) { return PairingRedemptionRequest("iPad"); }, failing));
    // Joined before the error is examined, since the thread uses locals of this test by reference.
    mac.join();
    EXPECT_THROW(std::rethrow_exception(error), StoreFailed);
}

TEST_F(PairingExchangeTest, TicketsRefusedBeforeAnyNetworkActivity) {
    auto never = [](const Data&) -> PairingRedemptionRequest {
        ADD_FAILURE() << "the request was built";
        return PairingRedemptionRequest("iPad");
    };
    Persist persist = [](Op, PairingInvitation) -> Awaitable<void> {
        ADD_FAILURE() << "persisted";
        co_return;
    };
    const auto ticket = fakeMac();
    // An absent flag and a flag of 0 both mean that the ticket offers no per-device pairing, and
    // each of the three per-device operations must refuse both.
    for (std::optional<std::int64_t> flag : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{0}}) {
        auto shared = ticket;
        shared.perDevice = flag;
        EXPECT_EQ(caseThrown<PairingExchangeError>([&] { run(redeemPerDevice(Op(), queues(), shared, never)); }),
                  PairingExchangeErrorCase::invalid);
        EXPECT_EQ(caseThrown<PairingExchangeError>(
                      [&] { run(redeemPerDeviceAndPersist(Op(), queues(), shared, never, persist)); }),
                  PairingExchangeErrorCase::invalid);
        EXPECT_EQ(caseThrown<PairingExchangeError>(
                      [&] { run(redeemPerDeviceAndPersistWithReceipt(Op(), queues(), shared, never, persist)); }),
                  PairingExchangeErrorCase::invalid);
    }

    // Scanned in time, expired by the time of the call.
    auto later = std::make_shared<test::VirtualClock>();
    // One past the expiry: a ticket made at T expires at T + 300, and this clock reads T + 301.
    // The ticket keeps its flag of 1, so the per-device call fails for its age and not as invalid.
    later->setWall(Date{ticket.expiresAt.sinceReference + 1});
    const Op late(later);
    EXPECT_EQ(caseThrown<PairingExchangeError>([&] { run(redeem(late, queues(), ticket)); }),
              PairingExchangeErrorCase::expired);
    EXPECT_EQ(caseThrown<PairingExchangeError>([&] { run(redeemPerDevice(late, queues(), ticket, never)); }),
              PairingExchangeErrorCase::expired);
    EXPECT_EQ(caseThrown<PairingExchangeError>([&] { run(redeemAndPersist(late, queues(), ticket, persist)); }),
              PairingExchangeErrorCase::expired);

    // None of them reached the listener: the first connection it sees is this one.
    auto [probe, states] = connect(WirelessTransportSecurity::clientParameters(
                                       ticket.temporary.id, ticket.temporary.key, net::ServiceClass::interactiveVideo),
                                   ticket.port);
    // Connects with the ticket's own temporary credential and port, which shows that the listener
    // could be reached with this ticket.
    EXPECT_EQ(settled(*states).state, ConnectionState::ready);
    EXPECT_EQ(nextAccepted().connection->localEndpoint(), probe->remoteEndpoint());
}

TEST_F(PairingExchangeTest, ExporterBytesOfTheWrongLengthMakeNoReplacementRequest) {
    const auto ticket = fakeMac();
    const auto existing = earlierRegistration();
    std::thread mac([&] {
        auto accepted = nextAccepted();
        // Nothing is sent: the client closes.
        EXPECT_FALSE(receive(accepted.connection, 1, 1).data);
    });
    const auto error = failureOf(redeemPerDevice(Op(), queues(), ticket, [existing](const Data& exporter) {
        // One byte short, so makeRequest throws inside the builder. That error must come out of
        // the redemption, and the connection must close before any request byte is sent.
        const Data truncated(exporter.begin(), exporter.end() - 1);
        return PerIPadRedemption::makeRequest(std::nullopt, existing, "iPad", std::nullopt, truncated);
    }));
    mac.join();
    EXPECT_EQ(caseThrown<PairingRedemptionRequest::Failure>([&] { std::rethrow_exception(error); }),
              RedemptionFailureCase::invalidReplacementProof);
}

TEST_F(PairingExchangeTest, ThePerDeviceRefusalOfTheMacIsItsIssueFailure) {
    // A refusal arrives in the same framing as an invitation. The first case shows that unknown
    // keys beside the error are ignored, the last that an unknown error name becomes unavailable.
    const std::vector<std::pair<std::string, PairingIssueFailureCase>> cases = {
        {R"({"error":"full","extra":1})", PairingIssueFailureCase::full},
        {R"({"error":"replacementPending"})", PairingIssueFailureCase::replacementPending},
        {R"({"error":"somethingElse"})", PairingIssueFailureCase::unavailable},
    };
    for (const auto& c : cases) {
        const auto ticket = fakeMac();
        std::thread mac([&] {
            auto accepted = nextAccepted();
            readPerDeviceRequest(accepted.connection);
            reply(accepted.connection, c.first);
        });
        const auto error = failureOf(
            redeemPerDevice(Op(), queues(), ticket, [](const Data&) { return PairingRedemptionRequest("iPad"); }));
        mac.join();
        EXPECT_EQ(caseThrown<PairingIssueFailure>([&] { std::rethrow_exception(error); }), c.second) << c.first;
    }
}

TEST_F(PairingExchangeTest, TheLegacyOperationsIgnoreThePerDeviceFlag) {
    const auto ticket = fakeMac(1);
    std::thread mac([&] {
        auto accepted = nextAccepted();
        // The shared request is a single byte with no length or body, even though the ticket's
        // flag is 1.
        EXPECT_EQ(bytes(receive(accepted.connection, 1, 1)), std::string(1, char(wire::sharedRequest)));
        reply(accepted.connection,
              PairingExchangeServer::response(PairingInvitation::make(WirelessPairing{macID, Data(32, 9)}, "Mac",
                                                                      "127.0.0.1", "me", std::nullopt, Date::now()),
                                              Data(32, 0x77)));
    });
    const auto invitation = run(redeem(Op(), queues(), ticket));
    mac.join();
    // The fill byte 9 occurs only in the reply above, so a match shows that the pairing was taken
    // from the Mac's answer.
    EXPECT_EQ(invitation.pairing, (WirelessPairing{macID, Data(32, 9)}));
}

TEST_F(PairingExchangeTest, CancellationBeforeAndAfterTheInvitation) {
    Persist persist = [](Op, PairingInvitation) -> Awaitable<void> {
        ADD_FAILURE() << "persisted after cancellation";
        co_return;
    };
    const auto requestBuilder = [](const Data&) { return PairingRedemptionRequest("iPad"); };

    // While the client waits for the Mac's reply.
    {
        const auto ticket = fakeMac();
        Op op;
        std::thread mac([&] {
            auto accepted = nextAccepted();
            readPerDeviceRequest(accepted.connection);
            // Cancelled only after the whole request has been read, which places the client past
            // sending and waiting for a reply that never comes.
            op.cancel();
            // The client closes the connection unanswered.
            EXPECT_FALSE(receive(accepted.connection, 1, 1).data);
        });
        const auto error = failureOf(redeemPerDeviceAndPersist(op, queues(), ticket, requestBuilder, persist));
        mac.join();
        EXPECT_TRUE(isCancellation(error));
    }
    // With the invitation on its way: persist is never called and nothing is confirmed. The
    // cancellation comes in the same step as the send, not after it: by then the client may
    // already have taken the invitation.
    {
        const auto ticket = fakeMac();
        Op op;
        std::thread mac([&] {
            auto accepted = nextAccepted();
            readPerDeviceRequest(accepted.connection);
            // The send's completion writes to this local by reference, so take must return before
            // the scope ends. It also holds back the receive below until the send has completed.
            Mailbox<bool> sent;
            onQueue([&] {
                op.cancel();
                accepted.connection->send(wire::framed(deviceReply()),
                                          [&](const std::optional<net::NetError>&) { sent.put(true); });
            });
            sent.take();
            // No data means the client closed without the persisted byte, so the Mac was not told
            // of a stored credential.
            EXPECT_FALSE(receive(accepted.connection, 1, 1).data);
        });
        const auto error =
            failureOf(redeemPerDeviceAndPersistWithReceipt(op, queues(), ticket, requestBuilder, persist));
        mac.join();
        EXPECT_TRUE(isCancellation(error));
    }
}

}  // namespace
}  // namespace zd::shared::testing
