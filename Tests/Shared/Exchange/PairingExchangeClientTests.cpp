/*
 * Runs the pairing exchange client and the receipt client on a virtual clock, against the real
 * exchange server or against a listener that follows a script. A test builds a ticket, makes a
 * client from it, redeems it and may then ask for confirmation or a receipt on the same client
 * object. The scripted side reads the request by its first byte, stores it in the fixture and
 * sends back bytes the test chose, broken ones included. Waiting helpers run the queues until a
 * callback has answered; limits are tested by advancing the clock to just before and then onto the
 * deadline.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "Shared/Exchange/PairingExchangeClient.hpp"
#include "Shared/Exchange/PairingExchangeServer.hpp"
#include "Shared/Exchange/PairingReceiptClient.hpp"
#include "Support/ByteOrder.hpp"
#include "Tests/Shared/Expect.hpp"
#include "Tests/Shared/Net/VirtualLoopback.hpp"

namespace zd::shared {
namespace {

using namespace testing;
namespace wire = PairingExchangeWire;
using Confirmation = PairingPersistenceConfirmation;

// Answers for the server's credential source. The legacy key is 32 bytes of 7 and the device key
// 32 bytes of 9, so a test can tell from the key which of the two calls produced it.
struct RecordingIssuer : PairingCredentialIssuer {
    std::atomic<int> deviceCalls{0};
    // While set, issueDevice throws it on each call; a test has to reset it before a redemption
    // can succeed.
    std::optional<PairingIssueFailure> failure;
    Data exporter;
    WirelessPairing issueLegacy(const std::string& macID) override { return WirelessPairing{macID, Data(32, 7)}; }
    IssuedDeviceCredential issueDevice(const PairingRedemptionRequest&, const Data& e, const std::string&) override {
        // Count and exporter are stored before the throw, so a refused call leaves its traces too.
        ++deviceCalls;
        exporter = e;
        if (failure) throw *failure;
        return {"abcdef0123456789", Data(32, 9)};
    }
    void confirmDevice(const std::string&) override {}
};

// What the client delivered to its completion.
struct Outcome {
    // Set last by the completion, so a wait on this flag finds the invitation and the error
    // already in place.
    bool done = false;
    std::optional<PairingInvitation> invitation;
    std::exception_ptr error;
};

// Without an error the result is empty, so comparing it with an expected case fails the test when
// the client succeeded instead of crashing on a null exception.
template <class E>
std::optional<typename E::Case> failedWith(const Outcome& o) {
    if (!o.error) return std::nullopt;
    return caseThrown<E>([&] { std::rethrow_exception(o.error); });
}

bool cancelledOutcome(const Outcome& o) { return o.error && isCancellation(o.error); }

Data framed(std::string_view body) { return wire::framed(body); }

// What a scripted Mac does with each connection.
struct Script {
    // Goes out as raw bytes. A length prefix must already be in it, which lets a test send a wrong
    // or cut one. Left empty, the client gets no answer.
    Data reply;                         // after the request
    // When true, respond returns before it looks at `final`, so the two settings are alternatives.
    bool endAfterReply = false;         // the reply is the last thing sent
    // When empty, nothing more is read after the reply, and a persisted byte from the client is
    // not recorded.
    std::optional<std::uint8_t> final;  // answer to the persisted byte
};

// Holds both ends of the exchange in one process. What the scripted side receives collects in
// `requests`, `persisted` and `silentPeers` over the whole test, so a test that loops over cases
// must clear them or count on.
class ExchangeClient : public VirtualLoopback {
protected:
    // The pending receive handlers capture the fixture and their own connection, so the accepted
    // connections are cancelled before the base class ends its part.
    void TearDown() override {
        for (auto& c : accepted) c->cancel();
        VirtualLoopback::TearDown();
    }

    // The expiry is counted from the virtual wall clock: with a lifetime of 20, advancing the
    // runtime by 20 seconds reaches it. The temporary credential is the one fakeMac listens with.
    // Port 1 is passed where a test needs the ticket's names and does not connect with it.
    PairingTicket ticketFor(std::uint16_t port, double lifetime = 600, std::optional<std::int64_t> perDevice = {}) {
        PairingTicket t;
        t.temporary = temporary;
        t.pairingID = "0123456789abcdef";
        t.macName = "Mac";
        t.host = "127.0.0.1";
        t.account = "me";
        t.port = port;
        t.expiresAt = rt.wallNow().adding(lifetime);
        t.perDevice = perDevice;
        return t;
    }
    // Builds the invitation without a device ID from the ticket's own names, since the client
    // refuses a reply with another Mac name. Its key, 32 bytes of 1, differs from the ticket's
    // generated temporary key.
    PairingInvitation invitationFor(const PairingTicket& t) {
        return PairingInvitation::make(WirelessPairing{t.pairingID, Data(32, 1)}, t.macName, t.host, t.account,
                                       std::nullopt, rt.wallNow());
    }
    // The form with a device ID. The default key equals the one RecordingIssuer gives; passing the
    // temporary key instead makes a reply that the client must refuse.
    PairingInvitation deviceInvitationFor(const PairingTicket& t, Data key = Data(32, 9)) {
        return PairingInvitation::make(WirelessPairing{t.pairingID, std::move(key)}, "abcdef0123456789", t.macName,
                                       t.host, t.account, std::nullopt, rt.wallNow());
    }
    // Uses the server's own encoder, so the good replies follow the real format. The default token
    // has the 32 bytes that a receipt needs.
    static Data replyOf(const PairingInvitation& inv, const Data& token = Data(32, 5)) {
        return framed(PairingExchangeServer::response(inv, token));
    }

    // A Mac on loopback that speaks the temporary key and follows the script; with `serveAtOnce`
    // false the test serves each connection itself when it wants.
    std::shared_ptr<Listener> fakeMac(Script script, bool serveAtOnce = true) {
        // The same credential goes into each ticket from ticketFor, so the handshake succeeds
        // without further set-up.
        auto parameters = WirelessTransportSecurity::serverParameters({CredentialPair{temporary.id, temporary.key}},
                                                                      net::ServiceClass::interactiveVideo);
        return listen(parameters, [this, script, serveAtOnce](std::shared_ptr<Connection> c) {
            // If this is skipped the connection is not started, and the client's handshake stays
            // open until a test serves it or gives up.
            if (serveAtOnce) serve(c, script);
        });
    }
    // Reads one byte first, because it decides what follows: a receipt brings its token, a
    // per-device request two length bytes and a body, and other requests end there. The parts are
    // appended to the same entry of `requests`, so a test compares the request as one piece.
    void serve(const std::shared_ptr<Connection>& c, const Script& script) {
        c->start(*queue);
        c->receive(1, 1, [this, c, script](net::Received r) {
            if (!r.data) {
                // The peer went away without sending a byte. The count lets a test show that a
                // connection was made but no request was sent on it.
                ++silentPeers;
                return;
            }
            requests.push_back(*r.data);
            // The first byte has to be present, which the check above ensures, before it is looked
            // at.
            if ((*r.data)[0] == wire::receipt) {
                c->receive(wire::receiptTokenBytes, wire::receiptTokenBytes, [this, c, script](net::Received token) {
                    // If the token does not arrive, the script still answers and the entry keeps
                    // just the first byte.
                    if (token.data) requests.back().insert(requests.back().end(), token.data->begin(), token.data->end());
                    respond(c, script);
                });
                return;
            }
            if ((*r.data)[0] != wire::perDeviceRequest) return respond(c, script);
            c->receive(2, 2, [this, c, script](net::Received length) {
                // Without both length bytes there is no body size to wait for, so nothing is
                // answered.
                if (!length.data || length.data->size() != 2) return;
                requests.back().insert(requests.back().end(), length.data->begin(), length.data->end());
                // The high byte comes first: 0x04 0x00 gives 1024.
                const std::size_t n = readU16(length.data->data());
                c->receive(n, n, [this, c, script](net::Received body) {
                    if (body.data) requests.back().insert(requests.back().end(), body.data->begin(), body.data->end());
                    respond(c, script);
                });
            });
        });
    }
    void respond(const std::shared_ptr<Connection>& c, const Script& script) {
        if (script.endAfterReply) {
            // An empty reply sent this way closes the connection without a byte, which is how the
            // receipt test makes its "closed" case.
            c->sendFinal(script.reply);
            return;
        }
        c->send(script.reply);
        if (!script.final) return;
        c->receive(1, 1, [this, c, script](net::Received r) {
            if (!r.data) return;
            // Stored whatever its value, so the test can check which byte the client sent and how
            // often.
            persisted.push_back((*r.data)[0]);
            c->sendFinal(Data{*script.final});
        });
    }

    // With `hold` the client keeps its connection after the invitation, which confirmPersistence
    // needs. An empty builder makes the client send the shared request; a builder makes it ask for
    // a per-device credential.
    std::shared_ptr<PairingExchangeClient> make(const PairingTicket& t, bool hold = false,
                                                PairingExchangeClient::RequestBuilder builder = {}) {
        return PairingExchangeClient::make(t, hold, std::move(builder), *queue, *requestQueue);
    }
    // Starts the client and returns without waiting, for tests that move the clock themselves. The
    // outcome is shared with the callback, so it stays alive even if the caller has dropped it.
    std::shared_ptr<Outcome> run(const std::shared_ptr<PairingExchangeClient>& client) {
        auto o = std::make_shared<Outcome>();
        client->start([o](std::optional<PairingInvitation> inv, std::exception_ptr e) {
            EXPECT_FALSE(o->done) << "the completion ran twice";
            o->invitation = std::move(inv);
            o->error = e;
            o->done = true;
        });
        return o;
    }
    // Returns on failure as well as on success; the caller must look at the invitation or the
    // error.
    std::shared_ptr<Outcome> redeem(const std::shared_ptr<PairingExchangeClient>& client) {
        auto o = run(client);
        zd::testing::requireUntil(rt, [&] { return o->done; });
        return o;
    }
    Confirmation confirm(const std::shared_ptr<PairingExchangeClient>& client) {
        std::optional<Confirmation> answer;
        // The callback writes to a local variable, so the function must not return before the
        // callback has run.
        client->confirmPersistence([&](Confirmation c) { answer = c; });
        zd::testing::requireUntil(rt, [&] { return answer.has_value(); });
        return *answer;
    }
    std::optional<PairingPersistenceReceipt> receiptOf(const std::shared_ptr<PairingExchangeClient>& client) {
        // A separate flag is needed because no receipt is a valid answer: waiting for `receipt` to
        // have a value would not end when the client has none.
        bool answered = false;
        std::optional<PairingPersistenceReceipt> receipt;
        client->persistenceReceipt([&](std::optional<PairingPersistenceReceipt> r) {
            receipt = std::move(r);
            answered = true;
        });
        zd::testing::requireUntil(rt, [&] { return answered; });
        return receipt;
    }
    Confirmation retried(const PairingPersistenceReceipt& receipt, Op op) {
        // The retry runs as a task on the runtime's executor while this function drives the
        // runtime. The task holds its own copy of the receipt, so callers may pass a temporary.
        auto task = spawn(rt.executor(), op, [this, receipt](Op o) { return receipt.retry(o, *queue); });
        zd::testing::requireUntil(rt, [&] { return task.isDone(); });
        return task.get();
    }
    // A receipt client's answer, once it came.
    std::shared_ptr<std::optional<Confirmation>> attempt(const std::shared_ptr<PairingReceiptClient>& client) {
        auto answer = std::make_shared<std::optional<Confirmation>>();
        // Does not wait: an empty optional means no answer yet, and the caller moves the clock or
        // runs the queues until one comes.
        client->start([answer](Confirmation c) {
            EXPECT_FALSE(answer->has_value()) << "answered twice";
            *answer = c;
        });
        return answer;
    }
    // With a vector given, its size also tells how often the builder was called. The pointer is
    // kept in the callback, so the vector must outlive the client.
    static PairingExchangeClient::RequestBuilder builder(std::vector<Data>* exporters = nullptr) {
        return [exporters](const Data& exporter) {
            if (exporters) exporters->push_back(exporter);
            return PairingRedemptionRequest("iPad");
        };
    }

    // What the exchange server is started with.
    PairingInvitation macInvitation() {
        // The key of 32 bytes of 1 marks the shared pairing, which the first test expects back
        // unchanged.
        return PairingInvitation::make(WirelessPairing{"0123456789abcdef", Data(32, 1)}, "Mac", "127.0.0.1", "me",
                                       std::nullopt, rt.wallNow());
    }

    // Starts the server and runs the queues until its listener is ready; rethrows its error.
    PairingTicket started(PairingExchangeServer& server, const PairingInvitation& offer, double lifetime) {
        // The outer optional tells whether the callback ran; the inner one is the ticket, which is
        // missing when there is an error.
        std::optional<std::pair<std::optional<PairingTicket>, std::exception_ptr>> outcome;
        server.start(offer, lifetime,
                     [&](std::optional<PairingTicket> t, std::exception_ptr e) { outcome.emplace(t, e); });
        zd::testing::requireUntil(rt, [&] { return outcome.has_value(); });
        // Has to come before the ticket is read, as a failed start brings none.
        if (outcome->second) std::rethrow_exception(outcome->second);
        return *outcome->first;
    }

    // Counted from the server's callbacks. Tests sync on the server's queue before they read
    // these.
    std::atomic<int> consumed{0}, confirmed{0};
    PairingExchangeServer::Callback onConsumed = [this] { ++consumed; };
    PairingExchangeServer::Callback onConfirmed = [this] { ++confirmed; };
    std::shared_ptr<Queue> serverQueue = rt.makeQueue("studio.halvek.orvo.pairing-issuer");
    std::shared_ptr<Queue> requestQueue = rt.makeQueue("studio.halvek.orvo.pairing-client-request");
    // Generated once per fixture and used for both the tickets and the scripted listener; with
    // different values no handshake would succeed.
    WirelessPairing temporary = WirelessPairing::generate();
    // One entry for each connection that sent at least a byte, in the order in which those first
    // bytes arrived.
    std::vector<Data> requests;
    std::vector<std::uint8_t> persisted;
    int silentPeers = 0;
};

TEST_F(ExchangeClient, RedeemsTheSharedPairingFromTheExchangeServerAndConfirmsOnTheSameConnection) {
    PairingExchangeServer server(serverQueue, onConsumed, onConfirmed);
    auto inv = macInvitation();
    // Encoding and decoding the ticket puts its text form into the tested path, so a field lost
    // there would show as a failed redemption.
    auto ticket = PairingTicket::decode(started(server, inv, 600).encoded(), rt.wallNow());

    auto client = make(ticket, true);
    auto o = redeem(client);
    ASSERT_TRUE(o->invitation) << (o->error ? "failed" : "");
    EXPECT_EQ(o->invitation->pairing, inv.pairing);
    // Works on the connection the redemption left open, because the client was made with `hold`.
    EXPECT_EQ(confirm(client), Confirmation::confirmed);
    auto receipt = receiptOf(client);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->proof.size(), 32u);
    EXPECT_EQ(receipt->expiresAt(), ticket.expiresAt);
    // Lets the work already waiting on the server's queue finish before the counters are read.
    server.queue().sync([] {});
    EXPECT_EQ(consumed, 1);
    EXPECT_EQ(confirmed, 1);
}

TEST_F(ExchangeClient, RedeemsAPerDeviceCredentialOrTheIssuersRefusalFromTheExchangeServer) {
    auto issuer = std::make_shared<RecordingIssuer>();
    PairingExchangeServer server(serverQueue, issuer, {}, {});
    auto inv = macInvitation();
    auto ticket = started(server, inv, 600);
    // The server sets this flag because it was given an issuer; the client will not make a
    // per-device request without it.
    ASSERT_EQ(ticket.perDevice, 1);

    issuer->failure = PairingIssueFailure(PairingIssueFailureCase::full);
    // The refusal does not use up the ticket: the same one redeems successfully further down.
    EXPECT_EQ(failedWith<PairingIssueFailure>(*redeem(make(ticket, false, builder()))), PairingIssueFailureCase::full);
    issuer->failure.reset();

    // The request is built from the connection's keying material, the same the Mac sees.
    std::vector<Data> exporters;
    auto o = redeem(make(ticket, false, builder(&exporters)));
    ASSERT_TRUE(o->invitation);
    EXPECT_EQ(o->invitation->version, 2);
    EXPECT_EQ(o->invitation->deviceID, "abcdef0123456789");
    EXPECT_EQ(o->invitation->pairing.key, Data(32, 9));
    ASSERT_EQ(exporters.size(), 1u);
    // Equal values on both sides show that client and server took them from the same connection. A
    // fixed or separately drawn value would differ.
    EXPECT_EQ(exporters.back(), issuer->exporter);
    EXPECT_EQ(exporters.back().size(), 32u);
}

TEST_F(ExchangeClient, ARefusedConnectIsUnavailableAtOnce) {
    auto listener = fakeMac({});
    const auto port = *listener->port();
    // Closed once its port is known, so the client connects to a port where nothing listens any
    // more.
    listener->cancel();
    // The cancel has to take effect before the client connects, or the connection could still be
    // accepted.
    rt.runReady();
    const double started = rt.now();
    auto o = redeem(make(ticketFor(port)));
    EXPECT_EQ(failedWith<PairingExchangeError>(*o), PairingExchangeErrorCase::unavailable);
    // The virtual time has not moved, so the error came from the refusal itself and not from a
    // time-out.
    EXPECT_EQ(rt.now(), started);
}

TEST_F(ExchangeClient, AConnectionThatKeepsWaitingEndsAtTheLimitOrTheTicketsExpiry) {
    struct Case {
        double lifetime;
        double limit;
        PairingExchangeErrorCase error;
    };
    // The earlier deadline decides the error. A ticket of 20 s runs out before the 60 s connect
    // limit and gives expired; one of 600 s reaches the limit first and gives unavailable.
    for (const auto& c : {Case{20, 20, PairingExchangeErrorCase::expired},
                          Case{600, 60, PairingExchangeErrorCase::unavailable}}) {
        // The limited broadcast address is unreachable at once: the connection waits.
        auto t = ticketFor(9, c.lifetime);
        t.host = "255.255.255.255";
        auto client = make(t);
        auto o = run(client);
        // Stops a tenth of a second early, at 19.9 s or 59.9 s, where the client must still be
        // waiting.
        rt.advance(c.limit - 0.1);
        EXPECT_FALSE(o->done) << c.lifetime;
        rt.advance(0.1);
        ASSERT_TRUE(o->done) << c.lifetime;
        EXPECT_EQ(failedWith<PairingExchangeError>(*o), c.error) << c.lifetime;
    }
}

TEST_F(ExchangeClient, AfterALateHandshakeOnlyWhatIsLeftOfTheTicketRemains) {
    // Ready at second 12 of a ticket that lives 20 s: the 10 s after ready are cut to 8.
    auto listener = fakeMac({}, false);
    auto client = make(ticketFor(*listener->port(), 20));
    auto o = run(client);
    // The connection is accepted but not served, so the client is held in the handshake.
    zd::testing::requireUntil(rt, [&] { return !accepted.empty(); });
    rt.advance(12);
    EXPECT_FALSE(o->done);
    // Serving happens on the connection's queue. The empty script sends no reply, so the client
    // waits until its time is up.
    queue->sync([&] { serve(accepted.front(), Script{}); });
    zd::testing::requireUntil(rt, [&] { return !requests.empty(); });
    // 12 s and 7.9 s make 19.9 s, just inside the ticket's 20 s. The next tenth reaches the
    // expiry, although the client has been ready for 8 s of its 10.
    rt.advance(7.9);
    EXPECT_FALSE(o->done);
    rt.advance(0.1);
    ASSERT_TRUE(o->done);
    EXPECT_EQ(failedWith<PairingExchangeError>(*o), PairingExchangeErrorCase::expired);
}

TEST_F(ExchangeClient, TheTicketsExpiryAndAFailedHandshakeEndTheExchange) {
    auto listener = fakeMac({replyOf(deviceInvitationFor(ticketFor(1)))});
    // Already expired when the first limit is armed: nothing is connected.
    auto late = ticketFor(*listener->port(), 1);
    // The clock stands exactly on the expiry, and that instant already counts as expired.
    rt.advance(1);
    EXPECT_EQ(failedWith<PairingExchangeError>(*redeem(make(late))), PairingExchangeErrorCase::expired);
    rt.runReady();
    EXPECT_TRUE(accepted.empty());

    // Expired while the request was being built: it is not sent.
    auto t = ticketFor(*listener->port(), 600, 1);
    // The builder itself moves the wall clock to the expiry, so the client has to compare the time
    // again after the builder returns and before it sends.
    auto slow = [&](const Data&) {
        rt.clock()->setWall(t.expiresAt);
        return PairingRedemptionRequest("iPad");
    };
    EXPECT_EQ(failedWith<PairingExchangeError>(*redeem(make(t, false, slow))), PairingExchangeErrorCase::expired);
    // The connection was there and closed without a byte, so the expiry was noticed after
    // connecting.
    zd::testing::requireUntil(rt, [&] { return silentPeers == 1; });
    EXPECT_TRUE(requests.empty());
}

TEST_F(ExchangeClient, AHandshakeOutsideTheProfileIsUnavailable) {
    // The listener knows the ticket's credential, so a wrong key cannot be the reason for the
    // failure.
    auto listener = listen(otherSuite(CredentialPair{temporary.id, temporary.key}),
                           [this](std::shared_ptr<Connection> c) { c->start(*queue); });
    auto o = redeem(make(ticketFor(*listener->port())));
    EXPECT_EQ(failedWith<PairingExchangeError>(*o), PairingExchangeErrorCase::unavailable);
}

// Runs a table of replies, most of them wrong, with two good ones among them to show that the
// checks do not refuse everything.
TEST_F(ExchangeClient, EveryBadReplyIsRefused) {
    auto probe = ticketFor(1);
    const auto inv = invitationFor(probe);
    // A copy of the good invitation in which just the Mac name differs, so the name is what
    // decides.
    auto named = [&](std::string name) {
        auto i = inv;
        i.macName = std::move(name);
        return i;
    };
    // A reply that hands the ticket's temporary pairing back as the lasting one.
    auto temporaryCredential = inv;
    temporaryCredential.pairing = temporary;
    using Check = std::function<void(const Outcome&)>;
    auto exchangeError = [](PairingExchangeErrorCase e) {
        return Check([e](const Outcome& o) { EXPECT_EQ(failedWith<PairingExchangeError>(o), e); });
    };
    // Errors from the invitation decoder reach the caller under their own type and are not turned
    // into exchange errors.
    auto invitationError = Check([](const Outcome& o) {
        EXPECT_EQ(failedWith<PairingInvitation::InvitationError>(o), InvitationErrorCase::invalid);
    });
    auto issueFailure = [](PairingIssueFailureCase e) {
        return Check([e](const Outcome& o) { EXPECT_EQ(failedWith<PairingIssueFailure>(o), e); });
    };
    auto delivered = Check([](const Outcome& o) { EXPECT_TRUE(o.invitation); });
    struct Case {
        const char* what;
        bool perDevice;
        std::string macName;
        Script script;
        Check check;
    };
    // A reply begins with four length bytes, high byte first: 0x10 0x01 at the end is 4097, one
    // over the limit, and is refused from the length alone. A connection that ends early gives
    // unavailable. The two spellings of the accented name differ in bytes but are the same text,
    // so they match. Error bodies count just for per-device requests; further keys are ignored
    // there, while "Full" is not the code "full" and falls back to unavailable.
    const std::vector<Case> cases{
        {"length 0", false, "Mac", {Data{0, 0, 0, 0}}, exchangeError(PairingExchangeErrorCase::invalid)},
        {"length 4097", false, "Mac", {Data{0, 0, 0x10, 0x01}}, exchangeError(PairingExchangeErrorCase::invalid)},
        // 4096 bytes are read and handed to the invitation decoder.
        {"length 4096", false, "Mac", {framed(std::string(4096, 'x'))}, invitationError},
        {"3 length bytes", false, "Mac", {Data{0, 0, 0}, true}, exchangeError(PairingExchangeErrorCase::unavailable)},
        {"short body", false, "Mac", {Data{0, 0, 0, 9, '{'}, true}, exchangeError(PairingExchangeErrorCase::unavailable)},
        {"other Mac name", false, "Mac", {replyOf(named("Other"))}, exchangeError(PairingExchangeErrorCase::invalid)},
        {"decomposed name", false, "Caf\xC3\xA9", {replyOf(named("Cafe\xCC\x81"))}, delivered},
        {"temporary credential", false, "Mac", {replyOf(temporaryCredential)},
         exchangeError(PairingExchangeErrorCase::invalid)},
        {"legacy error body", false, "Mac", {framed(R"({"error":"full"})")}, invitationError},
        {"v1 to per-device", true, "Mac", {replyOf(inv)}, exchangeError(PairingExchangeErrorCase::invalid)},
        {"v2 with the temporary key", true, "Mac", {replyOf(deviceInvitationFor(probe, temporary.key))},
         exchangeError(PairingExchangeErrorCase::invalid)},
        {"v2", true, "Mac", {replyOf(deviceInvitationFor(probe))}, delivered},
        {"full", true, "Mac", {framed(R"({"error":"full","more":1})")}, issueFailure(PairingIssueFailureCase::full)},
        {"unknown code", true, "Mac", {framed(R"({"error":"Full"})")},
         issueFailure(PairingIssueFailureCase::unavailable)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto listener = fakeMac(c.script);
        // The ticket's flag and the builder go together; with one and not the other, the client
        // would fail before it reads the reply.
        auto t = ticketFor(*listener->port(), 600, c.perDevice ? std::optional<std::int64_t>(1) : std::nullopt);
        // Must be set before the client is made from the ticket.
        t.macName = c.macName;
        auto o = redeem(make(t, false, c.perDevice ? builder() : nullptr));
        c.check(*o);
        listener->cancel();
    }
}

TEST_F(ExchangeClient, APerDeviceRequestNeedsAPerDeviceTicketAndIsFramedWithItsLength) {
    // A missing flag and a flag of 0 are refused alike; the accepted tickets in these tests carry
    // 1.
    for (std::optional<std::int64_t> flag : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{0}}) {
        auto listener = fakeMac({});
        auto o = redeem(make(ticketFor(*listener->port(), 600, flag), false, builder()));
        EXPECT_EQ(failedWith<PairingExchangeError>(*o), PairingExchangeErrorCase::invalid);
        listener->cancel();
    }
    // Both connections were opened and then closed with nothing sent.
    zd::testing::requireUntil(rt, [&] { return silentPeers == 2; });
    EXPECT_TRUE(requests.empty());

    // A body of exactly 1024 bytes goes out behind 0x06 0x04 0x00.
    std::string name = "e";
    // The space left for the name once the rest of the request is encoded, so the test does not
    // depend on the size of the other fields.
    std::size_t room = PairingRedemptionRequest::maximumBytes - PairingRedemptionRequest("e").encoded().size();
    // The filling marks take two bytes, so an odd space needs one three-byte mark first: a space
    // of 1001 becomes 998, which 499 marks fill exactly.
    if (room % 2) {
        name += "\xE2\x83\x90";  // U+20D0, three bytes
        room -= 3;
    }
    for (std::size_t i = 0; i < room / 2; ++i) name += "\xCC\x81";  // U+0301: all one character with the e
    PairingRedemptionRequest request(name);
    ASSERT_EQ(request.encoded().size(), 1024u);
    auto listener = fakeMac({replyOf(deviceInvitationFor(ticketFor(1)))});
    // The builder ignores the keying material and returns the prepared request, so its size is
    // known in advance.
    auto o = redeem(make(ticketFor(*listener->port(), 600, 1), false, [&](const Data&) { return request; }));
    EXPECT_TRUE(o->invitation);
    ASSERT_EQ(requests.size(), 1u);
    // One byte for the kind of request and two for the length stand before the body.
    ASSERT_EQ(requests[0].size(), 3u + 1024u);
    EXPECT_EQ((Data{requests[0][0], requests[0][1], requests[0][2]}), (Data{wire::perDeviceRequest, 0x04, 0x00}));

    // One byte more is refused before anything is sent.
    auto tooLarge = redeem(make(ticketFor(*listener->port(), 600, 1), false,
                                [&](const Data&) { return PairingRedemptionRequest(name + "\xCC\x81"); }));
    EXPECT_EQ(failedWith<PairingRedemptionRequest::Failure>(*tooLarge), RedemptionFailureCase::tooLarge);
    // Still the one request from the successful redemption above.
    EXPECT_EQ(requests.size(), 1u);

    // A builder's error ends the redemption unchanged.
    auto failing = redeem(make(ticketFor(*listener->port(), 600, 1), false, [](const Data&) -> PairingRedemptionRequest {
        throw PairingRedemptionRequest::Failure(RedemptionFailureCase::invalidName);
    }));
    EXPECT_EQ(failedWith<PairingRedemptionRequest::Failure>(*failing), RedemptionFailureCase::invalidName);
}

TEST_F(ExchangeClient, PersistenceIsOfferedOnlyByAcknowledgementOneAndAReceiptOnlyWithA32ByteToken) {
    // Starts from a valid invitation and sets the extra keys in its JSON, replacing a key that is
    // already there. The invitation itself carries no offer, so a case shows exactly what it adds.
    auto bodyWith = [&](Json extra) {
        Json j = invitationFor(ticketFor(1)).toJson();
        for (auto it = extra.begin(); it != extra.end(); ++it) j[it.key()] = it.value();
        return framed(json::dumpCompact(j));
    };
    struct Case {
        const char* what;
        Json extra;
        Confirmation confirmation;
        bool receipt;
    };
    // The offer has to be the number 1: the text "1" is ignored, and with it the good token beside
    // it. A token of 31 or 33 bytes costs the receipt but leaves the confirmation working.
    const std::vector<Case> cases{
        {"no offer", Json::object(), Confirmation::unsupported, false},
        {"acknowledgement 2", {{"persistenceAcknowledgement", 2}}, Confirmation::unsupported, false},
        {"wrong type", {{"persistenceAcknowledgement", "1"}, {"persistenceReceiptToken", base64Encode(Data(32, 1))}},
         Confirmation::unsupported, false},
        {"31-byte token", {{"persistenceAcknowledgement", 1}, {"persistenceReceiptToken", base64Encode(Data(31, 1))}},
         Confirmation::confirmed, false},
        {"33-byte token", {{"persistenceAcknowledgement", 1}, {"persistenceReceiptToken", base64Encode(Data(33, 1))}},
         Confirmation::confirmed, false},
        {"32-byte token", {{"persistenceAcknowledgement", 1}, {"persistenceReceiptToken", base64Encode(Data(32, 1))}},
         Confirmation::confirmed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The script would acknowledge in each case, so an unsupported answer is the client's own
        // decision from the reply.
        auto listener = fakeMac({bodyWith(c.extra), false, wire::finalAcknowledgement});
        auto client = make(ticketFor(*listener->port()), true);
        auto o = redeem(client);
        ASSERT_TRUE(o->invitation);
        EXPECT_EQ(confirm(client), c.confirmation);
        // Asked after the confirmation, which shows that confirming does not use the receipt up.
        EXPECT_EQ(receiptOf(client).has_value(), c.receipt);
        listener->cancel();
    }
}

TEST_F(ExchangeClient, ConfirmationNeedsTheFinalAcknowledgement) {
    // Before any invitation there is nothing to confirm.
    auto idle = make(ticketFor(1));
    // This client was not started, so the answer must come without a connection.
    EXPECT_EQ(confirm(idle), Confirmation::unconfirmed);

    // Answers the persisted byte with a wrong one, and the connection itself works.
    auto listener = fakeMac({replyOf(invitationFor(ticketFor(1))), false, wire::receipt});
    auto client = make(ticketFor(*listener->port()), true);
    ASSERT_TRUE(redeem(client)->invitation);
    std::vector<Confirmation> answers;
    client->confirmPersistence([&](Confirmation c) { answers.push_back(c); });
    client->confirmPersistence([&](Confirmation c) { answers.push_back(c); });
    // Both callbacks have to run; a second call that was dropped silently would leave its caller
    // waiting.
    zd::testing::requireUntil(rt, [&] { return answers.size() == 2; });
    // The second call is answered at once; 0x05 in place of 0x04 confirms nothing.
    EXPECT_EQ(answers, (std::vector{Confirmation::unconfirmed, Confirmation::unconfirmed}));
    // A single byte reached the Mac, so the second call sent nothing.
    EXPECT_EQ(persisted, std::vector<std::uint8_t>{wire::persisted});
    // The connection is closed afterwards; the receipt stays.
    EXPECT_EQ(confirm(client), Confirmation::unconfirmed);
    EXPECT_TRUE(receiptOf(client));
}

TEST_F(ExchangeClient, HoldingPastTenSecondsAfterReadyClosesTheConnection) {
    auto listener = fakeMac({replyOf(invitationFor(ticketFor(1))), false, wire::finalAcknowledgement});
    auto client = make(ticketFor(*listener->port()), true);
    ASSERT_TRUE(redeem(client)->invitation);
    // The redemption takes no virtual time, so this lands on the limit counted from the moment the
    // connection was ready.
    rt.advance(PairingExchangeClient::exchangeLimit);
    EXPECT_EQ(confirm(client), Confirmation::unconfirmed);
    // The late confirmation sent nothing. The receipt below is then the remaining way to confirm.
    EXPECT_TRUE(persisted.empty());
    EXPECT_TRUE(receiptOf(client));
}

TEST_F(ExchangeClient, CancellationEndsTheExchange) {
    auto listener = fakeMac({}, false);
    auto before = make(ticketFor(*listener->port()));
    // Cancelled before it starts: start must still run the completion, or its caller would wait
    // without end, and must not connect.
    before->cancel();
    auto o = run(before);
    rt.runReady();
    EXPECT_TRUE(o->done && cancelledOutcome(*o));
    EXPECT_TRUE(accepted.empty());

    auto during = make(ticketFor(*listener->port()));
    auto d = run(during);
    // The listener does not serve, so the cancel reaches the client in the middle of its
    // handshake.
    zd::testing::requireUntil(rt, [&] { return !accepted.empty(); });
    during->cancel();
    // A second cancel must not report again; the completion in run fails the test if it does.
    during->cancel();
    zd::testing::requireUntil(rt, [&] { return d->done; });
    EXPECT_TRUE(cancelledOutcome(*d));
}

TEST_F(ExchangeClient, TheAwaitableFormsFollowTheCallbacksAndCancellation) {
    auto listener = fakeMac({replyOf(invitationFor(ticketFor(1))), false, wire::finalAcknowledgement});
    auto client = make(ticketFor(*listener->port()), true);
    // The blocking form runs in a task of its own, because the test has to keep driving the
    // runtime for the callbacks to arrive.
    auto task = spawn(rt.executor(), rt.op(), [client](Op op) { return PairingExchangeClient::start(op, client); });
    zd::testing::requireUntil(rt, [&] { return task.isDone(); });
    EXPECT_EQ(task.get().macName, "Mac");
    auto confirmation =
        spawn(rt.executor(), rt.op(), [client](Op) { return PairingExchangeClient::confirmPersistence(client); });
    zd::testing::requireUntil(rt, [&] { return confirmation.isDone(); });
    EXPECT_EQ(confirmation.get(), Confirmation::confirmed);

    auto cancelled = make(ticketFor(*listener->port()));
    auto op = rt.op();
    // Cancelled before the task exists, so the form has to notice an operation that is already
    // over and throw, not return a value.
    op.cancel();
    auto waiting = spawn(rt.executor(), op, [cancelled](Op o) { return PairingExchangeClient::start(o, cancelled); });
    zd::testing::requireUntil(rt, [&] { return waiting.isDone(); });
    EXPECT_THROW(waiting.get(), Cancelled);
}

TEST_F(ExchangeClient, AReceiptConfirmsOnANewConnectionAsOftenAsItIsRetried) {
    PairingExchangeServer server(serverQueue, onConsumed, onConfirmed);
    auto inv = macInvitation();
    auto ticket = started(server, inv, 600);
    // The iPad takes the invitation and goes before confirming.
    auto client = make(ticket, true);
    ASSERT_TRUE(redeem(client)->invitation);
    // Taken before the client is cancelled; from here on the receipt is all that is left of the
    // redemption.
    auto receipt = receiptOf(client);
    client->cancel();
    ASSERT_TRUE(receipt);
    EXPECT_EQ(retried(*receipt, rt.op()), Confirmation::confirmed);
    // The server acknowledges the same receipt again, yet the counters below stay at one: a repeat
    // is answered without a second report.
    EXPECT_EQ(retried(*receipt, rt.op()), Confirmation::confirmed);
    server.queue().sync([] {});
    EXPECT_EQ(consumed, 1);
    EXPECT_EQ(confirmed, 1);
}

TEST_F(ExchangeClient, AnUnusableReceiptNeverConnects) {
    // This Mac would acknowledge whatever it receives, so an unconfirmed answer here must come
    // from the client's own checks.
    auto listener = fakeMac({Data{wire::finalAcknowledgement}, true});
    const auto ticket = ticketFor(*listener->port());
    // One byte under and one byte over the required 32; the ticket is valid, so the token length
    // decides.
    EXPECT_EQ(retried({ticket, Data(31, 1)}, rt.op()), Confirmation::unconfirmed);
    EXPECT_EQ(retried({ticket, Data(33, 1)}, rt.op()), Confirmation::unconfirmed);
    auto gone = ticketFor(*listener->port(), 1);
    rt.advance(1);
    EXPECT_EQ(retried({gone, Data(32, 1)}, rt.op()), Confirmation::unconfirmed);
    // Cancelled before the attempt: the client is finished before it starts.
    auto op = rt.op();
    op.cancel();
    // Cancellation before the attempt is an answer here, not an exception.
    EXPECT_EQ(retried({ticket, Data(32, 1)}, op), Confirmation::unconfirmed);
    rt.runReady();
    EXPECT_TRUE(accepted.empty());
}

TEST_F(ExchangeClient, AReceiptCountsOnlyTheFinalAcknowledgementBeforeTheExpiry) {
    struct Case {
        const char* what;
        Data reply;
        Confirmation outcome;
    };
    // The empty reply closes the connection after the receipt was read, so it stands for a Mac
    // that does not accept it.
    for (const auto& c : {Case{"0x04", Data{wire::finalAcknowledgement}, Confirmation::confirmed},
                          Case{"0x05", Data{wire::receipt}, Confirmation::unconfirmed},
                          Case{"closed", Data{}, Confirmation::unconfirmed}}) {
        SCOPED_TRACE(c.what);
        // The fixture keeps requests across the loop; without this the second case would find the
        // first one's receipt in front.
        requests.clear();
        auto listener = fakeMac({c.reply, true});
        EXPECT_EQ(retried({ticketFor(*listener->port()), Data(32, 3)}, rt.op()), c.outcome);
        // The receipt on the wire is its first byte followed by the 32 token bytes, 33 in total.
        Data sent{wire::receipt};
        sent.insert(sent.end(), 32, 3);
        EXPECT_EQ(requests, std::vector<Data>{sent});
        listener->cancel();
    }

    // The wall clock passes the expiry before 0x04 arrives.
    auto listener = fakeMac({Data{wire::finalAcknowledgement}, true}, false);
    const auto ticket = ticketFor(*listener->port(), 3);
    auto client = PairingReceiptClient::make(*queue, ticket, Data(32, 3));
    auto answer = attempt(client);
    zd::testing::requireUntil(rt, [&] { return !accepted.empty(); });
    // Moved while the handshake is still open, so the right acknowledgement comes after the
    // expiry.
    rt.clock()->setWall(ticket.expiresAt);
    queue->sync([&] { serve(accepted.front(), Script{Data{wire::finalAcknowledgement}, true}); });
    zd::testing::requireUntil(rt, [&] { return answer->has_value(); });
    EXPECT_EQ(*answer, Confirmation::unconfirmed);
    // The receipt was sent all the same, so the client checks the time again when the answer
    // arrives.
    EXPECT_EQ(requests.size(), 1u);
}

TEST_F(ExchangeClient, AReceiptAttemptEndsWithinFiveSecondsOrAtTheExpiry) {
    auto listener = fakeMac({}, false);  // never answers the handshake
    for (double lifetime : {2.0, 600.0}) {
        SCOPED_TRACE(lifetime);
        // The shorter of the two limits counts: a ticket of 2 s ends the attempt at 2 s, one of
        // 600 s leaves it the full 5 s.
        const double limit = std::min(lifetime, PairingReceiptClient::timeLimit);
        auto client = PairingReceiptClient::make(*queue, ticketFor(*listener->port(), lifetime), Data(32, 3));
        auto answer = attempt(client);
        rt.advance(limit - 0.1);
        EXPECT_FALSE(answer->has_value());
        rt.advance(0.1);
        // An attempt without an answer holds an empty optional, which is unequal to the expected
        // value and fails the check.
        EXPECT_EQ(*answer, Confirmation::unconfirmed);
    }
    // Refused: at once.
    auto closed = fakeMac({});
    const auto port = *closed->port();
    closed->cancel();
    rt.runReady();
    const double started = rt.now();
    auto client = PairingReceiptClient::make(*queue, ticketFor(port), Data(32, 3));
    auto refused = attempt(client);
    zd::testing::requireUntil(rt, [&] { return refused->has_value(); });
    EXPECT_EQ(*refused, Confirmation::unconfirmed);
    // No virtual time has passed, so the attempt did not wait for its five seconds.
    EXPECT_EQ(rt.now(), started);
}

TEST_F(ExchangeClient, CancellingAReceiptAttemptAnswersUnconfirmedAndCloses) {
    auto listener = fakeMac({}, false);
    auto op = rt.op();
    auto task = spawn(rt.executor(), op, [this, port = *listener->port()](Op o) {
        return PairingPersistenceReceipt{ticketFor(port), Data(32, 3)}.retry(o, *queue);
    });
    zd::testing::requireUntil(rt, [&] { return !accepted.empty(); });
    // The Mac's side waits for more than the receipt, so it learns when the iPad closes.
    auto ended = std::make_shared<bool>(false);
    auto ready = std::make_shared<bool>(false);
    queue->sync([&] {
        // Set before the start, so that the change to ready is not missed.
        accepted.front()->setStateHandler([ready](ConnectionState s, const std::optional<net::NetError>&) {
            if (s == ConnectionState::ready) *ready = true;
        });
        accepted.front()->start(*queue);
        // A receipt is 33 bytes. Asking for 100 keeps this receive open after it, so it ends when
        // the connection does.
        accepted.front()->receive(100, 100, [ended](net::Received r) { *ended = !r.data || r.isComplete; });
    });
    zd::testing::requireUntil(rt, [&] { return *ready; });
    // Waiting for ready first places the cancel between the handshake and the answer.
    task.cancel();
    zd::testing::requireUntil(rt, [&] { return task.isDone(); });
    EXPECT_EQ(task.get(), Confirmation::unconfirmed);
    // The answer alone does not prove that the connection was given up; this waits until the other
    // side sees it close.
    zd::testing::requireUntil(rt, [&] { return *ended; });
}

}  // namespace
}  // namespace zd::shared
