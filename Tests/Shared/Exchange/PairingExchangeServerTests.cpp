/*
 * Tests the exchange server over real loopback sockets, with request bytes written by hand so that
 * the wire format is checked apart from the client. A test starts a server, connects with the
 * ticket's temporary credential, sends a request and reads either one framed reply or everything
 * up to the close, then compares the counters that the server's callbacks raise. The fixture for
 * limits puts the server's timers on a virtual clock while its sockets stay real. The last two
 * tests call the request reader and the refusal text directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Shared/Exchange/PairingExchangeServer.hpp"
#include "Support/Runtime.hpp"
#include "Support/VirtualRuntime.hpp"
#include "Tests/Shared/Net/Loopback.hpp"

namespace zd::shared {
namespace {

using namespace testing;
namespace wire = PairingExchangeWire;

// Counts its calls so a test can prove that a refused request did not reach it. The counters are
// atomic because the server calls from its queue while the test thread reads. Key bytes of 7 and 9
// tell legacy and device credentials apart.
struct FakeIssuer : PairingCredentialIssuer {
    std::atomic<int> legacyCalls{0}, deviceCalls{0}, confirmCalls{0};
    // Not atomic, so tests change it while no request is being served.
    std::optional<PairingIssueFailure> failure;
    WirelessPairing issueLegacy(const std::string& macID) override {
        ++legacyCalls;
        return WirelessPairing{macID, Data(32, 7)};
    }
    IssuedDeviceCredential issueDevice(const PairingRedemptionRequest&, const Data& exporter,
                                       const std::string&) override {
        ++deviceCalls;
        // The keying material of the connection must arrive here with its full 32 bytes.
        EXPECT_EQ(exporter.size(), 32u);
        if (failure) throw *failure;
        return {"abcdef0123456789", Data(32, 9)};
    }
    void confirmDevice(const std::string&) override { ++confirmCalls; }
};

// The default is the real time. A server on the virtual clock needs that clock's wall time passed
// in.
PairingInvitation invitation(Date now = Date::now()) {
    return PairingInvitation::make(WirelessPairing{"0123456789abcdef", Data(32, 1)}, "Mac", "mac.local", "me",
                                   std::nullopt, now);
}

// The helpers run on the test's thread and block until the network has answered, unlike the client
// tests, where the test drives the queues itself.
class ExchangeServer : public Loopback {
protected:
    // The world ends as a program's does: the runtime's work ends while its queues are there.
    ~ExchangeServer() override { runtime.shutdown(); }

    // Returns when the handshake is done on the client's side; the server may still have to handle
    // it. Tests that depend on the server's count or timers use `admitted` for that reason.
    std::shared_ptr<Connection> client(const PairingTicket& t) {
        auto [c, states] = connect(WirelessTransportSecurity::parameters(t.temporary), t.port);
        EXPECT_EQ(settled(*states).state, ConnectionState::ready);
        return c;
    }
    void send(const std::shared_ptr<Connection>& c, Data bytes) {
        onQueue([&] { c->send(std::move(bytes)); });
    }
    // Everything until the Mac closes.
    std::string readAll(const std::shared_ptr<Connection>& c) {
        std::string out;
        for (;;) {
            auto r = receive(c, 1, 65536);
            // Appended before the end is checked, because the last bytes can arrive together with
            // the end of the stream. An empty result means the server closed without an answer.
            if (r.data) out.append(r.data->begin(), r.data->end());
            if (!r.data || r.isComplete || r.error) return out;
        }
    }
    // Reads exactly one framed reply and leaves the connection open, so the persisted byte can
    // follow on it.
    std::string reply(const std::shared_ptr<Connection>& c) {
        auto head = receive(c, 4, 4);
        if (!head.data || head.data->size() != 4) return "";
        // The two low bytes are enough, since a reply stays within 4096 bytes: 0, 0, 1, 0x2C gives
        // 300.
        std::size_t n = (std::size_t{(*head.data)[2]} << 8) | (*head.data)[3];
        auto body = receive(c, n, n);
        return body.data ? std::string(body.data->begin(), body.data->end()) : "";
    }
    // A receipt on a new connection; what the Mac sends back.
    std::string redeemReceipt(const PairingTicket& t, const Data& token) {
        auto c = client(t);
        Data receipt{wire::receipt};
        receipt.insert(receipt.end(), token.begin(), token.end());
        send(c, receipt);
        return readAll(c);
    }
    static Data requestBytes(std::string_view json) {
        // Kind of request, then the length with its high byte first: 300 bytes of JSON give 0x01
        // 0x2C. Two bytes hold no more than 65535.
        Data d{wire::perDeviceRequest, static_cast<std::uint8_t>(json.size() >> 8),
               static_cast<std::uint8_t>(json.size())};
        d.insert(d.end(), json.begin(), json.end());
        return d;
    }
    // Starts the server and waits until its listener is ready; rethrows its error.
    static PairingTicket started(PairingExchangeServer& server, const PairingInvitation& offer, double lifetime) {
        Mailbox<std::pair<std::optional<PairingTicket>, std::exception_ptr>> box;
        server.start(offer, lifetime, [&box](std::optional<PairingTicket> t, std::exception_ptr e) {
            box.put({t, e});
        });
        // Blocks until the callback has run, which also keeps the mailbox it refers to alive long
        // enough.
        auto [ticket, error] = box.take();
        if (error) std::rethrow_exception(error);
        return *ticket;
    }
    // A server queue on the runtime's network context, on the given clock.
    std::shared_ptr<Queue> queueOn(std::shared_ptr<Clock> clock) {
        // The queue's work runs for real, while the timers on it wait for the given clock.
        return std::make_shared<Queue>("studio.halvek.orvo.pairing-issuer", runtime.network(), std::move(clock));
    }

    std::atomic<int> consumed{0}, confirmed{0};
    PairingExchangeServer::Callback onConsumed = [this] { ++consumed; };
    PairingExchangeServer::Callback onConfirmed = [this] { ++confirmed; };
    // Ends first, with its queues' last work, while what that work reaches is still here.
    Runtime runtime;
    // Made from the runtime, so it has to be declared after it.
    std::shared_ptr<Queue> serverQueue = runtime.makeQueue("studio.halvek.orvo.pairing-issuer");
};

TEST_F(ExchangeServer, SharedPairingRedemptionThenReceipt) {
    PairingExchangeServer server(serverQueue, onConsumed, onConfirmed);
    auto inv = invitation();
    auto ticket = started(server, inv, 600);
    EXPECT_FALSE(ticket.perDevice);
    EXPECT_EQ(ticket.pairingID, inv.pairing.id);
    EXPECT_TRUE(ticket.temporary.isValid());
    // A running server refuses a second start, and the ticket from the first stays usable below.
    EXPECT_THROW(started(server, inv, 600), PairingExchangeError);

    auto c = client(ticket);
    send(c, Data{wire::sharedRequest});
    auto body = reply(c);
    Json j = json::parse(body);
    // Parsing and writing the reply again must give the same text.
    EXPECT_EQ(body, json::dumpCompact(j));  // compact and sorted
    EXPECT_EQ(j["pairing"]["id"], inv.pairing.id);
    EXPECT_EQ(j["persistenceAcknowledgement"], 1);
    auto token = base64Decode(j["persistenceReceiptToken"].get<std::string>());
    ASSERT_TRUE(token && token->size() == 32);
    send(c, Data{wire::persisted});
    EXPECT_EQ(readAll(c), std::string(1, '\x04'));
    // Read without a sync: the server has to run both callbacks before the client sees the close.
    EXPECT_EQ(consumed, 1);
    EXPECT_EQ(confirmed, 1);

    // Redeemed once; a wrong receipt is closed, the right one acknowledged without new callbacks.
    auto again = client(ticket);
    send(again, Data{wire::sharedRequest});
    EXPECT_EQ(readAll(again), "");
    auto wrong = client(ticket);
    Data bad{wire::receipt};
    // The right length with a wrong value, so the comparison of the token is what refuses it.
    bad.insert(bad.end(), 32, 0);
    send(wrong, bad);
    EXPECT_EQ(readAll(wrong), "");
    EXPECT_EQ(redeemReceipt(ticket, *token), std::string(1, '\x04'));
    EXPECT_EQ(consumed, 1);
    EXPECT_EQ(confirmed, 1);
}

TEST_F(ExchangeServer, RefusedStarts) {
    // A lifetime must be above 0 and at most 600 seconds; 600 itself is accepted in the other
    // tests.
    for (double lifetime : {0.0, -1.0, 600.5}) {
        PairingExchangeServer server(serverQueue, onConsumed);
        EXPECT_THROW(started(server, invitation(), lifetime), PairingExchangeError) << lifetime;
    }
    PairingExchangeServer stopped(serverQueue, onConsumed);
    // Stopping comes first here: a server that was stopped cannot be started afterwards.
    stopped.stop();
    EXPECT_THROW(started(stopped, invitation(), 600), PairingExchangeError);
}

TEST_F(ExchangeServer, PerDeviceRedemptionDisconnectAfterReplyThenReceipt) {
    auto issuer = std::make_shared<FakeIssuer>();
    PairingExchangeServer server(serverQueue, issuer, onConsumed, onConfirmed);
    auto ticket = started(server, invitation(), 600);
    EXPECT_EQ(ticket.perDevice, 1);

    // A receipt before redemption, lengths 0 and over 1024, and a short body are closed unanswered.
    for (Data bytes : {Data{wire::receipt}, Data{wire::perDeviceRequest, 0, 0}, Data{wire::perDeviceRequest, 4, 1}}) {
        auto c = client(ticket);
        Data full = bytes;
        // The receipt is given a full-length token, so it is closed because nothing has been
        // redeemed yet and not because it is short.
        if (bytes[0] == wire::receipt) full.insert(full.end(), 32, 1);
        send(c, full);
        EXPECT_EQ(readAll(c), "");
    }
    EXPECT_EQ(issuer->deviceCalls, 0);

    const std::string request = PairingRedemptionRequest("iPad").encoded();
    issuer->failure = PairingIssueFailure(PairingIssueFailureCase::full);
    auto refused = client(ticket);
    send(refused, requestBytes(request));
    // The length 0x10 is 16, the size of the text after it. The explicit 4 is needed because the
    // prefix holds zero bytes, at which a plain literal would end.
    EXPECT_EQ(readAll(refused), std::string("\0\0\0\x10", 4) + R"({"error":"full"})");
    issuer->failure.reset();

    // The refusal did not use the ticket up, so the same one gets a credential now.
    auto c = client(ticket);
    send(c, requestBytes(request));
    auto body = reply(c);
    Json j = json::parse(body);
    EXPECT_EQ(body, json::dumpCompact(j));
    EXPECT_EQ(j["deviceID"], "abcdef0123456789");
    EXPECT_EQ(j["version"], 2);
    EXPECT_EQ(j["pairing"]["id"], "0123456789abcdef");
    auto token = base64Decode(j["persistenceReceiptToken"].get<std::string>());
    ASSERT_TRUE(token);
    // The iPad goes away without 0x03: the redemption is still reported, but not confirmed.
    onQueue([&] { c->cancel(); });
    // The disconnect reaches the server through a real socket at an unknown moment, so this polls
    // for the report up to 1000 times.
    for (int i = 0; i < 1000 && consumed == 0; ++i) server.queue().sync([] {});
    // One more round, so that a confirmation queued behind the report would show before it is
    // checked to be absent.
    server.queue().sync([] {});
    EXPECT_EQ(consumed, 1);
    EXPECT_EQ(confirmed, 0);
    EXPECT_EQ(issuer->confirmCalls, 0);

    // The receipt on a new connection makes up for the missing persisted byte: it confirms with
    // the issuer, and the redemption is not reported again.
    EXPECT_EQ(redeemReceipt(ticket, *token), std::string(1, '\x04'));
    EXPECT_EQ(consumed, 1);
    EXPECT_EQ(confirmed, 1);
    EXPECT_EQ(issuer->confirmCalls, 1);
    // The refused request and the successful one; neither the three closed requests nor the
    // receipt called it.
    EXPECT_EQ(issuer->deviceCalls, 2);
}

TEST_F(ExchangeServer, PerDeviceModeSharedRequestGetsTheIssuersCredentialAndClosesLaterTrials) {
    auto issuer = std::make_shared<FakeIssuer>();
    PairingExchangeServer server(serverQueue, issuer, onConsumed, onConfirmed);
    auto ticket = started(server, invitation(), 600);
    auto c = client(ticket);
    send(c, Data{wire::sharedRequest});
    Json j = json::parse(reply(c));
    // A shared request gets the older form without a device ID even from a server with an issuer,
    // with the issuer's legacy key in place of the one in the offered invitation.
    EXPECT_EQ(j["version"], 1);
    EXPECT_FALSE(j.contains("deviceID"));
    EXPECT_EQ(j["pairing"]["key"], base64Encode(Data(32, 7)));
    EXPECT_EQ(issuer->legacyCalls, 1);

    // A trial after redemption is closed without calling the issuer.
    auto late = client(ticket);
    send(late, requestBytes(PairingRedemptionRequest("iPad").encoded()));
    EXPECT_EQ(readAll(late), "");
    EXPECT_EQ(issuer->deviceCalls, 0);
}

TEST_F(ExchangeServer, SharedModeClosesPerDeviceRequest) {
    PairingExchangeServer server(serverQueue, onConsumed, onConfirmed);
    auto ticket = started(server, invitation(), 600);
    auto c = client(ticket);
    send(c, requestBytes(PairingRedemptionRequest("iPad").encoded()));
    EXPECT_EQ(readAll(c), "");
    // The closed request does not count as a redemption.
    EXPECT_EQ(consumed, 0);
}

TEST_F(ExchangeServer, ExpiryStopsAndReports) {
    auto clock = std::make_shared<test::VirtualClock>();
    std::atomic<int> stops{0};
    PairingExchangeServer server(queueOn(clock), onConsumed, onConfirmed, [&](PairingExchangeStopReason r) {
        EXPECT_EQ(r, PairingExchangeStopReason::expired);
        ++stops;
    });
    auto ticket = started(server, invitation(clock->wall()), 600);
    EXPECT_EQ(ticket.expiresAt, clock->wall().adding(600));
    // Fires the next timer due within 600 s and fails the test if there is none, so the expiry has
    // to come from an armed timer.
    ASSERT_TRUE(clock->fireNext(clock->uptimeNanoseconds() + std::chrono::seconds(600)));
    server.queue().sync([] {});
    EXPECT_EQ(stops, 1);
    auto c = Connection::make(net::Endpoint{"127.0.0.1", ticket.port},
                              WirelessTransportSecurity::parameters(ticket.temporary));
    auto states = watch(c);
    c->start(*queue);
    // Any settled state other than ready will do, because how the closed port turns the client
    // away is not part of the test.
    EXPECT_NE(settled(*states).state, ConnectionState::ready);
    c->cancel();
    // Stopping after the expiry must not report a second time.
    server.stop();
    server.queue().sync([] {});
    EXPECT_EQ(stops, 1);
}

// An invitation that passes its own 4096-byte check but leaves no room for the reply's extra keys.
PairingInvitation nearlyFullInvitation(Date now) {
    auto inv = invitation(now);
    // Puts the 100 letters in first, so the measured size already includes them and just the marks
    // are left to add.
    inv.macName = std::string(100, 'e');
    // Each mark takes two bytes, so the encoded invitation ends at 3999 or 4000 bytes. That leaves
    // at most 97 bytes, while the acknowledgement and the receipt token alone add 104 to the
    // reply.
    const std::size_t marks = (4000 - inv.encoded().size()) / 2;
    std::string name;
    for (std::size_t i = 0; i < 100; ++i) {
        name += 'e';
        // Deals the marks out in turn, so no letter gets more than one above another: 1850 marks
        // give the first 50 letters 19 and the others 18.
        for (std::size_t k = i; k < marks; k += 100) name += "\xCC\x81";  // U+0301 joins the letter
    }
    inv.macName = name;
    return inv;
}

TEST_F(ExchangeServer, ShortBodyIsClosedAndATrialReplyOverTheLimitIsRefusedBeforeTheIssuer) {
    auto issuer = std::make_shared<FakeIssuer>();
    {
        PairingExchangeServer server(serverQueue, issuer, onConsumed, onConfirmed);
        auto ticket = started(server, invitation(), 600);
        auto c = client(ticket);
        // Announces ten bytes, sends three and ends the stream, so the body can no longer be
        // completed.
        onQueue([&] { c->sendFinal(Data{wire::perDeviceRequest, 0, 10, 'a', 'b', 'c'}); });
        EXPECT_EQ(readAll(c), "");
    }
    auto inv = nearlyFullInvitation(Date::now());
    // Makes sure that the invitation alone is valid and the refusal comes from what the reply
    // adds.
    ASSERT_LE(inv.encoded().size(), PairingInvitation::maximumBytes);
    PairingExchangeServer server(serverQueue, issuer, onConsumed, onConfirmed);
    auto ticket = started(server, inv, 600);
    auto c = client(ticket);
    send(c, requestBytes(PairingRedemptionRequest("iPad").encoded()));
    // 0x17 is 23, the length of this refusal.
    EXPECT_EQ(readAll(c), std::string("\0\0\0\x17", 4) + R"({"error":"unavailable"})");
    // The size is checked before the issuer is asked, so no credential is made that could not be
    // delivered.
    EXPECT_EQ(issuer->deviceCalls, 0);
    EXPECT_EQ(consumed, 0);
}

// The server's timers run on a virtual clock; its queue and the sockets are real.
class ExchangeServerLimits : public ExchangeServer {
protected:
    // Fires the timers due within `seconds` and lets their work run on the server's queue.
    void advance(PairingExchangeServer& server, double seconds) {
        // The end point is fixed once, so timers that fire on the way do not lengthen the step.
        const auto target = clock->uptimeNanoseconds() + durationFromSeconds(seconds);
        while (clock->fireNext(target)) server.queue().sync([] {});
        // The last timer may lie before the target; without this the next step would start too
        // early.
        clock->moveTo(target);
        server.queue().sync([] {});
    }
    // Waits until the server holds `count` timers.
    void untilTimers(std::size_t count) {
        const auto end = std::chrono::steady_clock::now() + guard;
        // Waits for the exact count on real time, since the accept reaches the server through a
        // socket and moving the virtual clock would not bring it closer.
        while (clock->pendingTimers() != count) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "the server never armed its timers";
            std::this_thread::yield();
        }
    }
    // A receive started now; what it got once the Mac closed.
    std::shared_ptr<Mailbox<net::Received>> closing(const std::shared_ptr<Connection>& c) {
        // An empty mailbox means the connection is still open. The receive has to start after
        // expected replies were read, or it would take their first byte.
        auto box = std::make_shared<Mailbox<net::Received>>();
        onQueue([&] { c->receive(1, 1, [box](net::Received r) { box->put(std::move(r)); }); });
        return box;
    }
    // A client whose handshake the server has finished handling.
    std::shared_ptr<Connection> admitted(PairingExchangeServer& server, const PairingTicket& t) {
        auto c = client(t);
        // The handshake's work on the server is done after this, so the client's five seconds
        // count from the current virtual time.
        server.queue().sync([] {});
        return c;
    }

    std::shared_ptr<test::VirtualClock> clock = std::make_shared<test::VirtualClock>();
};

TEST_F(ExchangeServerLimits, AnUnfinishedHandshakeIsDroppedAfterFiveSeconds) {
    PairingExchangeServer server(queueOn(clock), onConsumed, onConfirmed);
    auto ticket = started(server, invitation(clock->wall()), 600);
    // Taken after the start, so the timers the server holds for itself are left out of the count
    // below.
    const auto before = clock->pendingTimers();
    // Plain TCP: the TLS handshake never begins.
    auto [c, states] = connect(net::Parameters::plainTcp(), ticket.port);
    ASSERT_EQ(settled(*states).state, ConnectionState::ready);
    untilTimers(before + 2);  // the admission's limit and the connection's own connect time-out
    auto closed = closing(c);
    advance(server, 4.9);
    EXPECT_EQ(closed->size(), 0u);
    // Brings the total to exactly 5.0 s, where the receive must end without data.
    advance(server, 0.1);
    EXPECT_FALSE(closed->take().data);
}

TEST_F(ExchangeServerLimits, EveryClientEndsFiveSecondsAfterItsHandshake) {
    PairingExchangeServer server(queueOn(clock), onConsumed, onConfirmed);
    auto ticket = started(server, invitation(clock->wall()), 600);

    // A silent client is closed at five seconds.
    auto silent = admitted(server, ticket);
    auto silentClosed = closing(silent);
    advance(server, 4.9);
    EXPECT_EQ(silentClosed->size(), 0u);

    // One that redeems late is still served within its five seconds (while the silent one's
    // passed), then cut without 0x03:
    // the redemption is reported, the persistence is not.
    auto slow = admitted(server, ticket);
    // The clock goes from 4.9 to 9.8 s. The silent client's limit at 5.0 s passes on the way, and
    // the slow one, admitted at 4.9 s, has until 9.9 s.
    advance(server, 4.9);
    EXPECT_FALSE(silentClosed->take().data);
    send(slow, Data{wire::sharedRequest});
    EXPECT_FALSE(reply(slow).empty());
    // Sending the reply does not report the redemption yet; that happens when the connection ends
    // or the client confirms.
    EXPECT_EQ(consumed, 0);
    auto slowClosed = closing(slow);
    advance(server, 0.1);
    EXPECT_FALSE(slowClosed->take().data);
    EXPECT_EQ(consumed, 1);
    EXPECT_EQ(confirmed, 0);
}

TEST_F(ExchangeServerLimits, ANinthClientIsClosedAtOnce) {
    PairingExchangeServer server(queueOn(clock), onConsumed, onConfirmed);
    auto ticket = started(server, invitation(clock->wall()), 600);
    std::vector<std::shared_ptr<Connection>> eight;
    // Each client is admitted before the next connects, so the server holds eight when the ninth
    // arrives.
    for (int i = 0; i < 8; ++i) eight.push_back(admitted(server, ticket));
    auto ninth = admitted(server, ticket);
    // No clock step comes before this, so the close is due to the count and not to a time limit.
    EXPECT_EQ(readAll(ninth), "");
    EXPECT_EQ(consumed, 0);
    // The first eight are still served.
    send(eight.front(), Data{wire::sharedRequest});
    EXPECT_FALSE(reply(eight.front()).empty());
    send(eight.front(), Data{wire::persisted});
    EXPECT_EQ(readAll(eight.front()), std::string(1, '\x04'));
    EXPECT_EQ(confirmed, 1);
}

TEST(PairingExchangeReader, ReadsExactlyTheAnnouncedParts) {
    PairingExchangeReader r(true);
    EXPECT_EQ(r.take(Data{wire::perDeviceRequest}, false), PairingExchangeReader::Event::more);
    // The reader tells its caller how many bytes to fetch next: two for the length, then the three
    // that 0, 3 announces, then none once the request is complete.
    EXPECT_EQ(r.needed(), 2u);
    EXPECT_EQ(r.take(Data{0, 3}, false), PairingExchangeReader::Event::more);
    EXPECT_EQ(r.needed(), 3u);
    EXPECT_EQ(r.take(Data{'a', 'b', 'c'}, false), PairingExchangeReader::Event::perDeviceRequest);
    EXPECT_EQ(r.body(), (Data{'a', 'b', 'c'}));
    EXPECT_EQ(r.needed(), 0u);
    // Without this call the finished reader expects nothing more; it opens the step for the
    // persisted byte.
    r.expectPersisted();
    EXPECT_EQ(r.take(Data{wire::persisted}, true), PairingExchangeReader::Event::persisted);

    struct Case { bool perDevice; bool redeemed; Data first; };
    // A per-device request on a server without an issuer, both kinds of request after a
    // redemption, a receipt before one, an unknown first byte and no byte at all. Each must close
    // the connection.
    for (const auto& c : {Case{false, false, {wire::perDeviceRequest}}, Case{true, true, {wire::perDeviceRequest}},
                          Case{true, true, {wire::sharedRequest}}, Case{true, false, {wire::receipt}},
                          Case{true, false, {0x07}}, Case{true, false, {}}}) {
        PairingExchangeReader reader(c.perDevice);
        EXPECT_EQ(reader.take(c.first, c.redeemed), PairingExchangeReader::Event::close);
    }
}

TEST(PairingExchangeWireTest, RefusalsAreExactText) {
    // The texts are compared as a whole because the client matches the codes exactly, including
    // upper and lower case.
    EXPECT_EQ(wire::refusal(PairingIssueFailure(PairingIssueFailureCase::full)), R"({"error":"full"})");
    EXPECT_EQ(wire::refusal(PairingIssueFailure(PairingIssueFailureCase::replacementPending)),
              R"({"error":"replacementPending"})");
    EXPECT_EQ(wire::refusal(PairingIssueFailure(PairingIssueFailureCase::unavailable)), R"({"error":"unavailable"})");
}

}  // namespace
}  // namespace zd::shared
