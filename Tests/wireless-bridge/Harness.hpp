#pragma once

// Real TLS and TCP over loopback in a private network, on a queue driven in virtual time: the
// iPad's side (a TLS pre-shared-key client and the listener that accepts it), a scripted
// screen-sharing server on the fixed 127.0.0.1:5900, and the event lines the bridge writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Shared/Net/Connection.hpp"
#include "Shared/Net/Listener.hpp"
#include "Shared/Trust/WirelessTransportSecurity.hpp"
#include "Support/Json.hpp"
#include "Support/Output.hpp"
#include "Tests/Fixtures/EventLines.hpp"
#include "Tests/Fixtures/PrivateNetwork.hpp"
#include "Tests/Shared/Net/VirtualLoopback.hpp"
#include "wireless-bridge/Bridge/Relay.hpp"

namespace zd::wireless::testing {

using shared::net::Connection;
using shared::net::ConnectionState;
using shared::net::Listener;
using shared::testing::credentialFor;
namespace WTS = shared::WirelessTransportSecurity;

// The event lines written so far, parsed.
class EventLog {
public:
    std::vector<Json> all() const {
        std::vector<Json> out;
        for (const auto& line : capture_.lines()) out.push_back(json::parse(line));
        return out;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : all()) out.push_back(e.at("event").get<std::string>());
        return out;
    }
    std::size_t count(std::string_view name) const {
        const auto n = names();
        return static_cast<std::size_t>(std::count(n.begin(), n.end(), name));
    }
    // The last event of that name, or null.
    Json last(std::string_view name) const {
        Json found;
        for (const auto& e : all())
            if (e.at("event") == name) found = e;
        return found;
    }
    // The connections the listener sets' proof gates refused so far: a line stands for its count.
    std::size_t refusals() const {
        std::size_t n = 0;
        for (const auto& e : all()) n += zd::testing::refusalsIn(e);
        return n;
    }
    std::size_t size() const { return capture_.lines().size(); }
    void clear() { capture_.clear(); }

private:
    output::LineCapture capture_;
};

inline Data bytesOf(std::string_view text) { return Data(text.begin(), text.end()); }
inline Data patterned(std::size_t size, unsigned seed) {
    Data d(size);
    for (std::size_t i = 0; i < size; ++i) d[i] = static_cast<std::uint8_t>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return d;
}

// The iPad's side over real TLS on loopback (any port), the bridge's event lines captured.
class LoopbackTest : public shared::testing::VirtualLoopback {
protected:
    // The iPad's listener on the bridge's side, with the test credential.
    std::shared_ptr<Listener> ipadListener(shared::net::Parameters parameters = tlsServer()) {
        return listen(std::move(parameters), [](std::shared_ptr<Connection>) {});
    }
    static shared::net::Parameters tlsServer() {
        return WTS::serverParameters({credentialFor(1)}, shared::net::ServiceClass::bestEffort);
    }
    static shared::net::Parameters tlsClient() {
        const auto c = credentialFor(1);
        return WTS::clientParameters(c.identity, c.key, shared::net::ServiceClass::bestEffort);
    }

    // An iPad client connected to the listener, and the bridge's end of it, unstarted.
    std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> ipadConnection(
        const std::shared_ptr<Listener>& listener, shared::net::Parameters client = tlsClient()) {
        const auto before = accepted.size();
        auto ipad = started(this->client(std::move(client), listener));
        zd::testing::requireUntil(rt, [&] { return accepted.size() > before; });
        return {ipad, accepted.back()};
    }
    // The same, with the bridge's end started and established.
    std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> establishedConnection(
        const std::shared_ptr<Listener>& listener) {
        auto pair = ipadConnection(listener);
        pair.second->start(*queue);
        zd::testing::requireUntil(rt, [&] { return pair.second->state() == ConnectionState::ready; });
        return pair;
    }

    // Sends on the queue; the bytes are taken before it returns.
    void send(const std::shared_ptr<Connection>& c, Data bytes) {
        bool done = false;
        queue->sync([&] { c->send(std::move(bytes), [&](const std::optional<shared::net::NetError>&) { done = true; }); });
        zd::testing::requireUntil(rt, [&] { return done; });
    }
    // Exactly `count` bytes (or fewer when the stream ends first).
    Data receive(const std::shared_ptr<Connection>& c, std::size_t count) {
        Data got;
        bool ended = false;
        while (got.size() < count && !ended) {
            bool done = false;
            queue->sync([&] {
                c->receive(1, count - got.size(), [&](shared::net::Received r) {
                    if (r.data) got.insert(got.end(), r.data->begin(), r.data->end());
                    if (!r.data || r.error) ended = true;
                    done = true;
                });
            });
            zd::testing::requireUntil(rt, [&] { return done; });
        }
        return got;
    }

    EventLog events;
};

// The same in a private network, where the bridge's fixed ports are free: the scripted
// screen-sharing server on 127.0.0.1:5900.
class BridgeNetworkTest : public LoopbackTest {
protected:
    void SetUp() override { ZD_REQUIRE_PRIVATE_NETWORK(network); }

    void TearDown() override {
        for (auto& c : screenSide) c->cancel();
        if (screenListener) screenListener->cancel();
        LoopbackTest::TearDown();
    }

    // What it accepts is started and kept.
    void listenForScreenSharing() {
        auto p = shared::net::Parameters::plainTcp();
        p.requiredLocalEndpoint = shared::net::Endpoint{"127.0.0.1", Relay::screenSharingPort};
        screenListener = Listener::make(p);
        screenListener->setNewConnectionHandler([this](std::shared_ptr<Connection> c) {
            c->start(*queue);
            screenSide.push_back(std::move(c));
        });
        screenListener->start(*queue);
        zd::testing::requireUntil(rt, [&] { return screenListener->port().has_value(); });
    }

    zd::testing::PrivateNetwork network;
    std::shared_ptr<Listener> screenListener;
    std::vector<std::shared_ptr<Connection>> screenSide;
};

}  // namespace zd::wireless::testing
