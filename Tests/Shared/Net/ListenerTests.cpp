/*
 * Checks how a Listener claims and releases its port, hands accepted connections to its handler,
 * and reports its own state apart from that of its advertising. State changes are collected in a
 * mailbox and taken one by one, so their order is tested as well as their values. The tests use
 * real loopback ports, which they read back from a listener once it is ready.
 */
#include <gtest/gtest.h>

#include "Loopback.hpp"

namespace zd::shared::testing {
namespace {

struct ListenerStates {
    // Shared with the handler, which keeps its own copy, so a late report still has a mailbox to
    // go to after this object is gone.
    std::shared_ptr<Mailbox<std::pair<ListenerState, std::optional<net::NetError>>>> box =
        std::make_shared<Mailbox<std::pair<ListenerState, std::optional<net::NetError>>>>();
    void attach(Listener& l) {
        l.setStateHandler([box = box](ListenerState s, const std::optional<net::NetError>& e) { box->put({s, e}); });
    }
};

class Listeners : public Loopback {};

TEST_F(Listeners, APortInUseFailsTheListenerAndLeavesTheHolderAlone) {
    auto holder = listen(net::Parameters::plainTcp());
    ASSERT_EQ(lastListenerState, ListenerState::ready);
    const auto port = *holder->port();

    ListenerStates states;
    // The same address and port.
    auto busy = Listener::make([&] {
        auto q = onLoopback(serverTls());
        // Replaces the port alone, so the address stays the one the holder is bound to and the two
        // really collide.
        q.requiredLocalEndpoint->port = port;
        return q;
    }());
    states.attach(*busy);
    busy->start(*queue);
    const auto [state, error] = states.box->take();
    EXPECT_EQ(state, ListenerState::failed);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isPosix(EADDRINUSE)) << error->description();
    EXPECT_FALSE(busy->port());
    EXPECT_EQ(holder->state(), ListenerState::ready);
    // Cancelling is still reported after a failure: failed is not the last state a listener can
    // reach.
    busy->cancel();
    EXPECT_EQ(states.box->take().first, ListenerState::cancelled);
}

TEST_F(Listeners, ARebuiltListenerTakesThePortBackAtOnce) {
    auto first = listen(serverTls());
    const auto port = *first->port();
    // A connection the server side closes first leaves its port in TIME_WAIT.
    auto [client, clientStates] = connect(clientTls(), port);
    auto server = nextAccepted();
    ASSERT_EQ(settled(*clientStates).state, ConnectionState::ready);
    server.connection->cancel();
    // Waits until the client has seen the end, so the server's close has gone out before the
    // listener is cancelled and rebuilt.
    EXPECT_TRUE(receive(client, 1, 1).isComplete);
    ListenerStates states;
    states.attach(*first);
    first->cancel();
    EXPECT_EQ(states.box->take().first, ListenerState::cancelled);
    EXPECT_FALSE(first->port());

    auto rebuilt = listen(serverTls(), port);
    EXPECT_EQ(lastListenerState, ListenerState::ready);
    EXPECT_EQ(rebuilt->port(), port);
    auto [again, againStates] = connect(clientTls(), port);
    EXPECT_EQ(settled(*againStates).state, ConnectionState::ready);
}

TEST_F(Listeners, ConnectionsAreHandedOverUnstartedAndDroppedWithoutAHandler) {
    Queue other("studio.halvek.zendrift.test-other");  // outlives the connection started on it
    auto listener = Listener::make(onLoopback(serverTls()));
    Mailbox<std::shared_ptr<Connection>> offered;
    listener->setNewConnectionHandler([&offered](std::shared_ptr<Connection> c) { offered.put(c); });
    ListenerStates states;
    states.attach(*listener);
    listener->start(*queue);
    ASSERT_EQ(states.box->take().first, ListenerState::ready);

    auto [client, clientStates] = connect(clientTls(), *listener->port());
    auto c = offered.take();
    // The connection must arrive untouched, because the receiver still has to attach its handlers
    // and choose a queue before starting it.
    EXPECT_EQ(c->state(), ConnectionState::setup);
    EXPECT_FALSE(c->isStarted());
    EXPECT_TRUE(c->parameters().tls);
    // Started on a queue of its own, it moves there.
    auto serverStates = watch(c);
    c->start(other);
    EXPECT_EQ(settled(*serverStates).state, ConnectionState::ready);
    EXPECT_EQ(settled(*clientStates).state, ConnectionState::ready);
    // Sent from the connection's own queue, which is not the one the client and the listener use.
    other.sync([&] { c->send(Data{42}); });
    EXPECT_EQ(receive(client, 1, 1).data, Data{42});
    c->cancel();
    // Lets the cancel finish on that queue before the test goes on.
    other.sync([] {});

    // Without a handler an offered connection is closed.
    listener->setNewConnectionHandler(nullptr);
    auto [dropped, droppedStates] = connect(clientTls(), *listener->port());
    // The TCP connect itself can succeed, but the socket is closed before the TLS handshake ends.
    // The client therefore reports failed, and not waiting as it does for a refused port.
    EXPECT_EQ(settled(*droppedStates).state, ConnectionState::failed);
    listener->cancel();
    EXPECT_EQ(states.box->take().first, ListenerState::cancelled);
    listener->cancel();
    // Gives a wrong second report the time to arrive before the mailbox is checked to be empty.
    queue->sync([] {});
    EXPECT_EQ(states.box->size(), 0u);
}

TEST_F(Listeners, AdvertisingFailureIsAnEventNotAListenerFailure) {
    auto listener = Listener::make(onLoopback(net::Parameters::plainTcp()));
    Mailbox<net::AdvertisingEvent> events;
    listener->setService(net::nullServiceDiscovery(), {"orvo-state-0123456789abcdef", "_orvo-state._tcp"},
                         [&events](net::AdvertisingEvent e, const std::string&) { events.put(e); });
    ListenerStates states;
    states.attach(*listener);
    listener->start(*queue);
    EXPECT_EQ(states.box->take().first, ListenerState::ready);
    // With the null discovery the advertising fails, which reaches the service callback alone. The
    // listener stays ready and keeps its port, so peers that already know the port can still
    // connect.
    EXPECT_EQ(events.take(), net::AdvertisingEvent::failed);
    EXPECT_EQ(listener->state(), ListenerState::ready);
    listener->cancel();
    EXPECT_EQ(states.box->take().first, ListenerState::cancelled);
}

}  // namespace
}  // namespace zd::shared::testing
