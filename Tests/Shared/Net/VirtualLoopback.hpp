#pragma once

// Real TLS over 127.0.0.1 on a queue driven by hand in virtual time: the test pumps the queue
// until what it waits for happened (bounded by a real-time guard never reached in a passing run),
// and time-outs fire only when the test advances the virtual clock.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Loopback.hpp"
#include "Support/VirtualRuntime.hpp"
#include "Tests/Fixtures/KeylessPeers.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::shared::testing {

class VirtualLoopback : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& l : listeners_) l->cancel();
        for (auto& c : connections_) c->cancel();
        rt.runReady();
    }

    // A started listener on 127.0.0.1 whose connections go to the handler unstarted.
    std::shared_ptr<Listener> listen(net::Parameters parameters, Listener::NewConnectionHandler handler) {
        auto listener = Listener::make(onLoopback(std::move(parameters)));
        listener->setNewConnectionHandler([this, handler = std::move(handler)](std::shared_ptr<Connection> c) {
            accepted.push_back(c);
            handler(std::move(c));
        });
        listener->start(*queue);
        listeners_.push_back(listener);
        zd::testing::requireUntil(rt, [&] { return listener->port().has_value(); });
        return listener;
    }

    // An unstarted client connection to the listener.
    std::shared_ptr<Connection> client(net::Parameters parameters, const std::shared_ptr<Listener>& listener) {
        auto c = Connection::make(net::Endpoint{"127.0.0.1", *listener->port()}, std::move(parameters));
        connections_.push_back(c);
        return c;
    }
    // Started, its states recorded.
    std::shared_ptr<Connection> started(std::shared_ptr<Connection> c) {
        c->setStateHandler([this, raw = c.get()](ConnectionState s, const std::optional<net::NetError>&) {
            clientStates.push_back({raw, s});
        });
        c->start(*queue);
        return c;
    }
    // A client from `source` that sends a whole TLS hello over plain TCP and then nothing more; it
    // counts what the listener answers in `answered`.
    std::shared_ptr<Connection> stalledHello(const std::shared_ptr<Listener>& listener, const std::string& source,
                                             std::shared_ptr<std::size_t> answered) {
        auto c = client(from(source, net::Parameters::plainTcp()), listener);
        const auto hello = zd::testing::pskClientHello();
        c->send(Data(hello.begin(), hello.end()));
        c->receive(1, 65536, [answered](net::Received r) {
            if (r.data) *answered += r.data->size();
        });
        return started(c);
    }
    bool reached(const std::shared_ptr<Connection>& c, ConnectionState state) const {
        for (const auto& [raw, s] : clientStates)
            if (raw == c.get() && s == state) return true;
        return false;
    }

    test::VirtualRuntime rt;
    std::shared_ptr<Queue> queue = rt.makeQueue("studio.halvek.zendrift.test-gate");
    std::vector<std::shared_ptr<Connection>> accepted;
    std::vector<std::pair<const Connection*, ConnectionState>> clientStates;

private:
    std::vector<std::shared_ptr<Listener>> listeners_;
    std::vector<std::shared_ptr<Connection>> connections_;
};

// Both ends outside the profile: TLS 1.2 with another PSK suite.
inline net::Parameters otherSuite(const CredentialPair& credential) {
    net::TlsOptions tls;
    tls.psks = {{credential.identity, credential.key}};
    tls.cipherSuites = {0x00A9};
    return net::Parameters::withTls(std::move(tls));
}

}  // namespace zd::shared::testing
