/*
 * Exercises Connection over real loopback sockets, from connecting through sends and receives to
 * end of stream, cancellation and failure. The Connected tests run once over TLS and once over
 * plain TCP, each on a pair that is already ready, while the later tests set up their own peers to
 * reach the states before that. Work is handed to a queue and its results come back to the test
 * thread through mailboxes or futures, so a test blocks on a result instead of sleeping. The
 * handshake time-out runs on a virtual clock, so its fifteen seconds pass at once.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <thread>

#include "Loopback.hpp"
#include "Shared/Net/Await.hpp"
#include "Support/VirtualRuntime.hpp"

namespace zd::shared::testing {
namespace {

namespace WTS = WirelessTransportSecurity;
using net::Received;

// Holds functions rather than finished parameters, so each test builds its own. The plain TCP
// lambdas capture nothing, which lets them convert to these pointers.
struct Flavour {
    const char* name;
    net::Parameters (*server)();
    net::Parameters (*client)();
};
const Flavour tlsFlavour{"tls", serverTls, clientTls};
const Flavour tcpFlavour{"tcp", [] { return net::Parameters::plainTcp(); }, [] { return net::Parameters::plainTcp(); }};

// A ready pair over loopback, for TLS and for plain TCP alike.
class Connected : public Loopback, public ::testing::WithParamInterface<Flavour> {
protected:
    // The listener comes first because the client needs its port. Both ends must settle as ready,
    // since the handshake involves both; a failed ASSERT here makes gtest skip the test body.
    void SetUp() override {
        listener = listen(GetParam().server());
        auto [c, states] = connect(GetParam().client(), *listener->port());
        client = c;
        clientStates = states;
        auto a = nextAccepted();
        server = a.connection;
        serverStates = a.states;
        ASSERT_EQ(settled(*clientStates).state, ConnectionState::ready);
        ASSERT_EQ(settled(*serverStates).state, ConnectionState::ready);
    }

    // Waits for the completion before returning, because the completion writes to a mailbox in
    // this stack frame. The wait blocks the caller, so call this from the test thread and not from
    // the queue.
    void sendFrom(const std::shared_ptr<Connection>& c, Data bytes, bool final = false) {
        Mailbox<std::optional<net::NetError>> done;
        onQueue([&] {
            auto completion = [&done](const std::optional<net::NetError>& e) { done.put(e); };
            if (final) {
                c->sendFinal(std::move(bytes), completion);
            } else {
                c->send(std::move(bytes), completion);
            }
        });
        EXPECT_EQ(done.take(), std::nullopt);
    }

    std::shared_ptr<Listener> listener;
    std::shared_ptr<Connection> client;
    std::shared_ptr<Connection> server;
    std::shared_ptr<Mailbox<StateChange>> clientStates;
    std::shared_ptr<Mailbox<StateChange>> serverStates;
};

INSTANTIATE_TEST_SUITE_P(Flavours, Connected, ::testing::Values(tlsFlavour, tcpFlavour),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(Connected, ReceivesTakeBetweenMinimumAndMaximum) {
    sendFrom(server, Data{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    const Received first = receive(client, 10, 10);
    EXPECT_EQ(first.data, (Data{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_FALSE(first.isComplete);

    sendFrom(server, Data{11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
    // Never beyond the maximum; the rest waits for the next receive.
    const Received a = receive(client, 4, 6);
    EXPECT_EQ(a.data, (Data{11, 12, 13, 14, 15, 16}));
    // Six of the ten bytes went to the receive before, so four are left. A minimum of 1 hands them
    // over without waiting for the maximum of 100.
    const Received b = receive(client, 1, 100);
    EXPECT_EQ(b.data, (Data{17, 18, 19, 20}));
}

TEST_P(Connected, TheEndOfTheStreamDeliversWhatArrivedThenNothing) {
    // 52 bytes of a 53-byte message, then the end: the short message is delivered as it is.
    sendFrom(server, Data(52, 0x4F), true);
    const Received partial = receive(client, 53, 53);
    EXPECT_EQ(partial.data, Data(52, 0x4F));
    EXPECT_TRUE(partial.isComplete);
    EXPECT_FALSE(partial.error);
    // With nothing left, a receive gives no data at all, and still no error: isComplete is what
    // tells the end of the stream.
    const Received after = receive(client, 1, 10);
    EXPECT_FALSE(after.data);
    EXPECT_TRUE(after.isComplete);
    EXPECT_FALSE(after.error);
    // The half-close leaves the other direction open.
    sendFrom(client, Data{7});
    EXPECT_EQ(receive(server, 1, 1).data, Data{7});
    EXPECT_EQ(client->state(), ConnectionState::ready);
}

TEST_P(Connected, ASendAfterTheFinalOneFails) {
    sendFrom(client, Data{1}, true);
    Mailbox<std::optional<net::NetError>> done;
    onQueue([&] { client->send(Data{2}, [&done](const std::optional<net::NetError>& e) { done.put(e); }); });
    const auto e = done.take();
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->isPosix(EPIPE));
    // Asking for two bytes shows that the refused one never reached the peer: the single byte 1
    // arrives, cut short by the end of the stream.
    const Received r = receive(server, 2, 2);
    EXPECT_EQ(r.data, Data{1});
    EXPECT_TRUE(r.isComplete);
}

TEST_P(Connected, AThousandQueuedSendsArriveInOrder) {
    constexpr int count = 1000;
    Data expected;
    std::vector<int> completed;
    Mailbox<bool> allDone;
    onQueue([&] {
        // Lengths run from 1 (i = 0) and 38 (i = 1) up to 2998 (i = 81), then wrap to 35 (i = 82).
        // Neighbouring messages have different fill bytes, so a swap shows up in the comparison.
        for (int i = 0; i < count; ++i) {
            // Lengths vary so that messages straddle reads and TLS records.
            Data message(static_cast<std::size_t>(1 + (i * 37) % 3000), static_cast<std::uint8_t>(i));
            expected.insert(expected.end(), message.begin(), message.end());
            // i is captured by copy because the loop moves on before the completion runs. The rest
            // is captured by reference and stays alive because the test waits on allDone.
            client->send(std::move(message), [&, i](const std::optional<net::NetError>& e) {
                EXPECT_FALSE(e);
                completed.push_back(i);
                if (i == count - 1) allDone.put(true);
            });
        }
    });
    Data got;
    while (got.size() < expected.size()) {
        // One receive may return part of a message or several together, so the loop counts bytes
        // and not messages.
        const Received r = receive(server, 1, 1 << 20);
        ASSERT_TRUE(r.data);
        got.insert(got.end(), r.data->begin(), r.data->end());
    }
    allDone.take();
    EXPECT_EQ(got, expected);
    // Read inside onQueue rather than on the test thread, as completed has no lock of its own.
    onQueue([&] {
        ASSERT_EQ(completed.size(), static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) EXPECT_EQ(completed[static_cast<std::size_t>(i)], i);
    });
}

TEST_P(Connected, LargeSendsThatFillTheSocketArriveWholeThroughReceivesOfEverySize) {
    // Far more than the socket buffers hold, so the sender blocks in the middle of its batches,
    // and receives larger than the room made for one, smaller, and open-ended.
    const std::vector<std::size_t> sends{3 << 20, 1, (5 << 20) + 7, 70'000, 2 << 20};
    Data expected;
    std::vector<Data> messages;
    for (std::size_t n : sends) {
        Data m(n);
        // Each byte depends on its place in the whole stream, not just in its message: places 0, 1
        // and 2 give 0, 18 and 37. expected grows after this loop, so its size is the offset at
        // which the message starts.
        for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>((expected.size() + i) * 131 / 7);
        expected.insert(expected.end(), m.begin(), m.end());
        messages.push_back(std::move(m));
    }
    Mailbox<bool> allSent;
    onQueue([&] {
        for (std::size_t i = 0; i < messages.size(); ++i)
            client->send(std::move(messages[i]), [&allSent, last = i + 1 == messages.size()](const auto& e) {
                EXPECT_FALSE(e);
                if (last) allSent.put(true);
            });
    });
    const std::vector<std::pair<std::size_t, std::size_t>> receives{
        {(3 << 20) + 5, (3 << 20) + 5}, {1, 1 << 20}, {1, 100}, {100'000, 100'000}, {1, 4 << 20}};
    Data got;
    // Cycles through the list until all 10,555,768 bytes are in. The first receive wants exactly
    // 3,145,733 bytes: the whole first message, the single byte of the second and 4 bytes of the
    // third, so it has to cross message boundaries.
    for (std::size_t i = 0; got.size() < expected.size(); ++i) {
        // No receive waits for more than is still to come.
        const std::size_t minimum = std::min(receives[i % receives.size()].first, expected.size() - got.size());
        const std::size_t maximum = std::max(minimum, receives[i % receives.size()].second);
        const Received r = receive(server, minimum, maximum);
        ASSERT_TRUE(r.data);
        ASSERT_GE(r.data->size(), minimum);
        ASSERT_LE(r.data->size(), maximum);
        got.insert(got.end(), r.data->begin(), r.data->end());
    }
    allSent.take();
    EXPECT_TRUE(got == expected);
}

TEST_P(Connected, CancelIsReportedOnceAndEndsPendingWork) {
    Mailbox<Received> pending;
    // The server has sent nothing, so this receive can be ended by the cancellation alone.
    onQueue([&] { client->receive(4, 4, [&pending](Received r) { pending.put(std::move(r)); }); });
    // From another thread, twice.
    std::thread([&] {
        client->cancel();
        client->cancel();
    }).join();
    const Received r = pending.take();
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->isPosix(ECANCELED));
    EXPECT_EQ(clientStates->take().state, ConnectionState::cancelled);
    // A third cancel, this time on the queue. Running it there also lets reports that are already
    // queued arrive before the mailbox is checked for a second one.
    onQueue([&] { client->cancel(); });
    EXPECT_EQ(client->state(), ConnectionState::cancelled);
    EXPECT_EQ(clientStates->size(), 0u);
    // Late work on a cancelled connection completes at once with the cancellation.
    const Received late = receive(client, 1, 1);
    ASSERT_TRUE(late.error);
    EXPECT_TRUE(late.error->isPosix(ECANCELED));
    // The peer sees the end of the stream.
    const Received end = receive(server, 1, 1);
    EXPECT_TRUE(end.isComplete);
    EXPECT_FALSE(end.data);
}

TEST_P(Connected, CoroutinesReceiveExactLengthsAndStopOnCancellation) {
    const Data big(4 << 20, 0xA5);
    // More than the socket buffers hold: the send completes only while the receive takes it.
    onQueue([&] { server->send(big); });
    // The coroutine runs on the queue's executor while this thread blocks on the future. The
    // bounded wait turns a hang into a test failure.
    auto future = asio::co_spawn(queue->executor(), net::receiveExactly(Op(), client, big.size()), asio::use_future);
    ASSERT_EQ(future.wait_for(guard), std::future_status::ready);
    EXPECT_EQ(future.get(), big);

    Op op;
    auto waiting = asio::co_spawn(queue->executor(), net::receive(op, client, 1, 1), asio::use_future);
    onQueue([] {});  // the receive is pending now
    // Cancelling the operation does more than end the receive: the coroutine throws Cancelled and
    // the connection itself becomes cancelled. That is why this step comes last, as the client is
    // of no use afterwards.
    op.cancel();
    ASSERT_EQ(waiting.wait_for(guard), std::future_status::ready);
    EXPECT_THROW(waiting.get(), Cancelled);
    EXPECT_EQ(client->state(), ConnectionState::cancelled);
}

class Connections : public Loopback {};

TEST_F(Connections, WorkQueuedBeforeTheConnectionIsReadyWaitsForIt) {
    auto listener = listen(serverTls());
    auto c = Connection::make({"localhost", *listener->port()}, clientTls());
    // Both calls are made before start, when the connection has no queue to run on yet. They have
    // to be kept and carried out once the handshake is done.
    c->send(Data{1, 2, 3});
    Mailbox<Received> got;
    c->receive(1, 1, [&got](Received r) { got.put(std::move(r)); });
    c->start(*queue);
    auto server = nextAccepted();
    EXPECT_EQ(receive(server.connection, 3, 3).data, (Data{1, 2, 3}));
    onQueue([&] { server.connection->send(Data{9}); });
    EXPECT_EQ(got.take().data, Data{9});
    c->cancel();
}

// What counts is when the peer goes. After the handshake, a missing close alert is treated as a
// plain end of stream and the connection stays ready; during the handshake it is a failure with a
// TLS status.
TEST_F(Connections, APeerThatVanishesEndsItsStreamWithWhatItSent) {
    auto listener = listen(serverTls());
    {
        // 52 bytes after the handshake, then a close without a close alert.
        VanishingPeer peer(clientTls(), *listener->port(), [](const Data&) { return Data(52, 0x4F); });
        auto server = nextAccepted();
        ASSERT_EQ(settled(*server.states).state, ConnectionState::ready);
        const Received partial = receive(server.connection, 53, 53);
        EXPECT_EQ(partial.data, Data(52, 0x4F));
        EXPECT_TRUE(partial.isComplete);
        EXPECT_FALSE(partial.error);
        const Received after = receive(server.connection, 1, 1);
        EXPECT_FALSE(after.data);
        EXPECT_TRUE(after.isComplete);
        EXPECT_FALSE(after.error);
        EXPECT_EQ(server.connection->state(), ConnectionState::ready);
    }
    {
        // Gone after the first bytes of a handshake record: the handshake cannot end.
        VanishingPeer peer(*listener->port(), Data{0x16, 0x03, 0x01});
        auto server = nextAccepted();
        const auto change = settled(*server.states);
        EXPECT_EQ(change.state, ConnectionState::failed);
        ASSERT_TRUE(change.error);
        EXPECT_EQ(*change.error, net::NetError::tls(net::TlsStatus::closedAbort, {}));
    }
}

TEST_F(Connections, APortNobodyListensOnLeavesTheConnectionWaiting) {
    auto gone = listen(net::Parameters::plainTcp());
    // Read before the cancel, after which a listener no longer reports a port.
    const auto port = *gone->port();
    gone->cancel();
    // Lets the cancel finish on the queue first; otherwise the connect could still find the socket
    // listening.
    onQueue([] {});
    auto [c, states] = connect(clientTls(), port);
    const auto change = settled(*states);
    // A refused connect is not final: the state is waiting, with the refusal as its error, and not
    // failed.
    EXPECT_EQ(change.state, ConnectionState::waiting);
    ASSERT_TRUE(change.error);
    EXPECT_TRUE(change.error->isPosix(ECONNREFUSED));
}

// A listener whose accept queue one connection already fills: the kernel drops a further SYN, so
// a connect to it stays in progress past its call (as one over a real network does) until the
// SYN is sent again, a second later.
class FullBacklog {
public:
    FullBacklog() {
        listening_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address_;
        EXPECT_EQ(::bind(listening_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_), 0);
        // With a backlog of 0, Linux still queues one connection, and filler_ takes that place.
        EXPECT_EQ(::listen(listening_, 0), 0);
        // The bind asked for port 0, so the kernel picked one. This writes it back into address_,
        // where the filler's connect and port() find it.
        EXPECT_EQ(::getsockname(listening_, reinterpret_cast<sockaddr*>(&address_), &length), 0);
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(filler_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_), 0);
        // Its connect can return before the listener has queued it, which a loaded machine leaves
        // for later: the queue is full only once the listener can be read.
        pollfd queued{listening_, POLLIN, 0};
        EXPECT_EQ(::poll(&queued, 1, static_cast<int>(std::chrono::milliseconds(guard).count())), 1);
    }
    ~FullBacklog() {
        ::close(filler_);
        if (listening_ >= 0) ::close(listening_);
    }
    net::Port port() const { return ntohs(address_.sin_port); }
    // Room for the one that waits.
    void acceptOne() { ::close(::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC)); }
    void close() {
        ::close(listening_);
        // Keeps the destructor from closing the same number again, which by then may belong to
        // another descriptor.
        listening_ = -1;
    }

private:
    int listening_ = -1;
    int filler_ = -1;
    sockaddr_in address_{};
};

TEST_F(Connections, AConnectStillInProgressEndsAsTheNetworkSays) {
    struct Case {
        const char* what;
        void (*then)(FullBacklog&);
        ConnectionState state;
        std::optional<int> error;
    };
    const Case cases[] = {
        {"room is made", [](FullBacklog& b) { b.acceptOne(); }, ConnectionState::ready, std::nullopt},
        {"nobody listens any more", [](FullBacklog& b) { b.close(); }, ConnectionState::waiting, ECONNREFUSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FullBacklog backlog;
        auto [connection, states] = connect(net::Parameters::plainTcp(), backlog.port());
        EXPECT_EQ(states->take().state, ConnectionState::preparing);
        // Still connecting once the first try is over.
        onQueue([] {});
        EXPECT_EQ(connection->state(), ConnectionState::preparing);
        // This takes effect when the kernel repeats the SYN: a free place gets it answered and the
        // connection becomes ready, while a closed listener gets it refused. Each case therefore
        // takes about a second of real time.
        c.then(backlog);
        const auto change = settled(*states);
        EXPECT_EQ(change.state, c.state);
        if (c.error) {
            ASSERT_TRUE(change.error);
            EXPECT_TRUE(change.error->isPosix(*c.error));
        } else {
            EXPECT_FALSE(change.error);
            EXPECT_EQ(connection->remoteEndpoint(), (net::Endpoint{"127.0.0.1", backlog.port()}));
        }
        connection->cancel();
    }
}

TEST_F(Connections, ACoroutineWaitsUntilReadyOrGetsTheError) {
    auto listener = listen(serverTls());
    auto good = Connection::make({"127.0.0.1", *listener->port()}, clientTls());
    good->start(*queue);
    auto ready = asio::co_spawn(queue->executor(), net::waitUntilReady(Op(), good), asio::use_future);
    ASSERT_EQ(ready.wait_for(guard), std::future_status::ready);
    EXPECT_NO_THROW(ready.get());

    auto unknown = Connection::make({"127.0.0.1", *listener->port()},
                                    WTS::clientParameters(identityFor(5), pskFor(5), net::ServiceClass::bestEffort));
    unknown->start(*queue);
    auto failed = asio::co_spawn(queue->executor(), net::waitUntilReady(Op(), unknown), asio::use_future);
    ASSERT_EQ(failed.wait_for(guard), std::future_status::ready);
    // Caught by hand instead of with EXPECT_THROW, because the error carried inside the exception
    // is what matters: it must tell an identity the server does not know from other handshake
    // failures.
    try {
        failed.get();
        ADD_FAILURE() << "no error";
    } catch (const net::ConnectionError& e) {
        EXPECT_TRUE(WTS::isUnknownIdentity(e.error()));
    }
    good->cancel();
    unknown->cancel();
}

TEST(ConnectionTimeout, AHandshakeThatNeverCompletesFailsAfterFifteenSecondsOfUptime) {
    // Real sockets on a queue thread; the time-out runs on a virtual clock.
    auto clock = std::make_shared<test::VirtualClock>();
    Queue queue("studio.halvek.zendrift.test-timeout", clock);
    // A TCP peer that accepts and never answers the handshake.
    auto silent = Listener::make(onLoopback(net::Parameters::plainTcp()));
    Mailbox<std::shared_ptr<Connection>> held;
    silent->setNewConnectionHandler([&held](std::shared_ptr<Connection> c) { held.put(c); });
    Mailbox<ListenerState> listening;
    silent->setStateHandler([&](ListenerState s, const auto&) { listening.put(s); });
    silent->start(queue);
    ASSERT_EQ(listening.take(), ListenerState::ready);

    auto c = Connection::make({"127.0.0.1", *silent->port()}, clientTls());
    auto states = watch(c);
    c->start(queue);
    EXPECT_EQ(states->take().state, ConnectionState::preparing);
    // Once the peer is here, TCP is connected and the handshake is what remains. It must also stay
    // held: dropping it could close the socket and fail the handshake before the time-out.
    auto peer = held.take();
    ASSERT_EQ(clock->pendingTimers(), 1u);
    const auto start = clock->uptimeNanoseconds();
    // Nothing may be due at 14,999 ms, and the timer must fire at 15,000 ms. The two calls pin the
    // limit to the millisecond.
    EXPECT_FALSE(clock->fireNext(start + std::chrono::milliseconds(14'999)));
    EXPECT_EQ(c->state(), ConnectionState::preparing);
    EXPECT_TRUE(clock->fireNext(start + std::chrono::seconds(15)));
    const auto change = states->take();
    EXPECT_EQ(change.state, ConnectionState::failed);
    ASSERT_TRUE(change.error);
    EXPECT_TRUE(change.error->isPosix(ETIMEDOUT));
    c->cancel();
    peer->cancel();
    silent->cancel();
    // The cancels above still report to handlers that refer to local mailboxes, so the queue is
    // drained before those go out of scope.
    queue.sync([] {});
}

}  // namespace
}  // namespace zd::shared::testing
