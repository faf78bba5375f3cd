#pragma once

// Real TLS and TCP over 127.0.0.1 on a queue of the test's own runtime, which ends after everything
// that holds the queue. Every wait is bounded by a guard (never reached in a passing run) and returns as soon as
// the event arrives.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Net/Connection.hpp"
#include "Shared/Net/Listener.hpp"
#include "Shared/Trust/WirelessTransportSecurity.hpp"
#include "Support/Queue.hpp"
#include "Support/Runtime.hpp"

namespace zd::shared::testing {

using namespace std::chrono_literals;
using net::Connection;
using net::ConnectionState;
using net::Listener;
using net::ListenerState;

inline constexpr auto guard = 20s;

inline std::string identityFor(int n) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "c%015x", n);
    return buf;
}
inline Data pskFor(int n) {
    Data k(32);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(n * 31 + i);
    return k;
}
inline CredentialPair credentialFor(int n) { return CredentialPair{identityFor(n), pskFor(n)}; }

// A TLS server and a client that share credential 1.
inline net::Parameters serverTls() {
    return WirelessTransportSecurity::serverParameters({credentialFor(1)}, net::ServiceClass::bestEffort);
}
inline net::Parameters clientTls() {
    return WirelessTransportSecurity::clientParameters(identityFor(1), pskFor(1), net::ServiceClass::bestEffort);
}

inline net::Parameters onLoopback(net::Parameters p) {
    p.requiredLocalEndpoint = net::Endpoint{"127.0.0.1", 0};
    return p;
}
// A client's parameters for connections that come from another loopback address ("127.0.0.2"),
// as from another machine on the link.
inline net::Parameters from(const std::string& host, net::Parameters p) {
    p.requiredLocalEndpoint = net::Endpoint{host, 0};
    return p;
}

// A value set from any thread, waited for on the test thread.
template <class T>
class Mailbox {
public:
    void put(T value) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(value));
        }
        changed_.notify_all();
    }
    // The next value; fails the test after the guard.
    T take() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, guard, [&] { return !items_.empty(); })) {
            ADD_FAILURE() << "nothing arrived";
            throw std::runtime_error("nothing arrived");
        }
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<T> items_;
};

struct StateChange {
    ConnectionState state;
    std::optional<net::NetError> error;
};

// Records every state change of a connection.
inline std::shared_ptr<Mailbox<StateChange>> watch(const std::shared_ptr<Connection>& c) {
    auto box = std::make_shared<Mailbox<StateChange>>();
    c->setStateHandler([box](ConnectionState s, const std::optional<net::NetError>& e) { box->put({s, e}); });
    return box;
}

// The first state change that is not preparing.
inline StateChange settled(Mailbox<StateChange>& box) {
    for (;;) {
        auto change = box.take();
        if (change.state != ConnectionState::preparing) return change;
    }
}

// A peer that goes away without a close alert: from a thread of its own, on a blocking socket to
// 127.0.0.1, it sends its bytes and closes the socket. Over TLS the bytes are what `bytes` makes of
// the link's exporter value once the handshake is done; over plain TCP they go out as they are (the
// start of a handshake, say). Joined when it goes.
class VanishingPeer {
public:
    using Bytes = std::function<Data(const Data& exporter)>;

    VanishingPeer(net::Port port, Data raw)
        : thread_([port, raw] { run(port, nullptr, [raw](const Data&) { return raw; }); }) {}
    VanishingPeer(net::Parameters tls, net::Port port, Bytes bytes)
        : thread_([port, tls = std::move(tls), bytes = std::move(bytes)] { run(port, &tls, bytes); }) {}
    ~VanishingPeer() { thread_.join(); }
    VanishingPeer(const VanishingPeer&) = delete;
    VanishingPeer& operator=(const VanishingPeer&) = delete;

private:
    static void run(net::Port port, const net::Parameters* tls, const Bytes& bytes) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const timeval limit{std::chrono::duration_cast<std::chrono::seconds>(guard).count(), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            if (!tls) {
                const Data raw = bytes({});
                (void)!::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
            } else if (SSL* ssl = static_cast<SSL*>(tls->tls->newSession())) {
                SSL_set_fd(ssl, fd);
                if (SSL_connect(ssl) == 1) {
                    const auto label = WirelessTransportSecurity::exporterLabel;
                    Data exporter(WirelessTransportSecurity::exporterLength);
                    SSL_export_keying_material(ssl, exporter.data(), exporter.size(), label.data(), label.size(),
                                               nullptr, 0, 0);
                    const Data out = bytes(exporter);
                    if (!out.empty()) SSL_write(ssl, out.data(), static_cast<int>(out.size()));
                }
                // No SSL_shutdown: the close carries no close_notify.
                SSL_free(ssl);
            }
        }
        ::close(fd);
    }

    std::thread thread_;
};

class Loopback : public ::testing::Test {
protected:
    struct Accepted {
        std::shared_ptr<Connection> connection;
        std::shared_ptr<Mailbox<StateChange>> states;
    };

    void TearDown() override {
        for (auto& l : listeners_) l->cancel();
        for (auto& c : connections_) c->cancel();
        // Everything cancelled is handled before the objects go.
        queue->sync([] {});
    }

    // A started listener on 127.0.0.1; its accepted connections are started and collected.
    std::shared_ptr<Listener> listen(net::Parameters parameters, net::Port port = 0) {
        auto p = onLoopback(std::move(parameters));
        p.requiredLocalEndpoint->port = port;
        auto listener = Listener::make(std::move(p));
        auto states = std::make_shared<Mailbox<ListenerState>>();
        listener->setStateHandler([states](ListenerState s, const std::optional<net::NetError>&) { states->put(s); });
        listener->setNewConnectionHandler([this](std::shared_ptr<Connection> c) {
            auto box = watch(c);
            c->start(*queue);
            accepted_.put({c, box});
        });
        listener->start(*queue);
        listeners_.push_back(listener);
        lastListenerState = states->take();
        return listener;
    }

    Accepted nextAccepted() {
        auto a = accepted_.take();
        connections_.push_back(a.connection);
        return a;
    }

    // A started client connection to the port.
    std::pair<std::shared_ptr<Connection>, std::shared_ptr<Mailbox<StateChange>>> connect(
        net::Parameters parameters, net::Port port, std::string host = "127.0.0.1") {
        auto c = Connection::make(net::Endpoint{std::move(host), port}, std::move(parameters));
        auto box = watch(c);
        c->start(*queue);
        connections_.push_back(c);
        return {c, box};
    }

    // Runs on the queue and waits for it.
    template <class F>
    auto onQueue(F&& f) {
        return queue->sync(std::forward<F>(f));
    }

    // The next receive's delivery.
    net::Received receive(const std::shared_ptr<Connection>& c, std::size_t minimum, std::size_t maximum) {
        Mailbox<net::Received> box;
        onQueue([&] { c->receive(minimum, maximum, [&box](net::Received r) { box.put(std::move(r)); }); });
        return box.take();
    }

    // Declared before what holds its queue, so that it ends last.
    Runtime runtime;
    std::shared_ptr<Queue> queue = runtime.makeQueue("studio.halvek.zendrift.test-net");
    ListenerState lastListenerState = ListenerState::setup;

private:
    Mailbox<Accepted> accepted_;
    std::vector<std::shared_ptr<Listener>> listeners_;
    std::vector<std::shared_ptr<Connection>> connections_;
};

}  // namespace zd::shared::testing
