#pragma once

// The world the keyless-peer suites attack: the video service, the wireless bridge and the
// controller with its status server, real programs in a network namespace of their own. A paired
// iPad on an address of its own, holding the right key and proof, tries each of the Mac's eight
// listeners while other addresses on the same link do what a machine without a key can do. Each
// try is counted served or not; it is served when the service answers within the handshake
// time-out.

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>

#include "Shared/Companion/ConnectionStatusClient.hpp"
#include "Shared/Links/BridgeStatus.hpp"
#include "Shared/Links/PerDeviceListenerSet.hpp"
#include "Shared/Links/PerDeviceWire.hpp"
#include "Shared/Net/Listener.hpp"
#include "Shared/Status/ConnectionStatusServer.hpp"
#include "Shared/Video/VideoWire.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/EndToEnd/Screen/ScreenSession.hpp"
#include "Tests/Fixtures/Configurations.hpp"
#include "Tests/Fixtures/DelayingRelay.hpp"
#include "Tests/Fixtures/FolderWrites.hpp"
#include "Tests/Fixtures/KeylessPeers.hpp"
#include "Tests/Fixtures/PrivateNetwork.hpp"
#include "Tests/ZendriftController/ControlService/SimulatedWorld.hpp"
#include "Tests/ZendriftController/Harness.hpp"

namespace zd::endtoend::testing {

using shared::MacConnectionCredential;
using zd::testing::KeylessPeers;

constexpr const char* macAddress = "127.0.0.1";
constexpr const char* ipadAddress = "127.0.0.2";
constexpr const char* keylessAddress = "127.0.0.3";

// How the iPad reaches the Mac: from its address to the Mac's, straight or through a relay of the
// test's that delays each way as a wireless path does.
struct IPadPath {
    std::string mac = macAddress;
    std::string ipad = ipadAddress;
    double oneWayDelay = 0;
    // Where the delaying relay listens.
    std::string relay = "127.0.0.60";
};
// What one try of the iPad may take, from its connect to the service's answer.
constexpr double handshakeTimeout = shared::PerDeviceListenerSet::defaultAdmissionTimeout;
constexpr int tries = 16;

#if defined(__SANITIZE_ADDRESS__)
#define ZD_SANITIZED_PROGRAMS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZD_SANITIZED_PROGRAMS 1
#endif
#endif
// The sanitized programs spend about ten times the product's CPU on each connection (the video
// service some 2 ms on a silent one where the release build spends 0.2), and they share the test's
// CPUs with the attack and the iPad: at the product's rates a suite would measure only how soon
// those run out, the more so on a machine busy with other work. There the attacks come at a tenth
// of the rate, or where four listeners are attacked at once at a rate that still keeps every pool
// full; the release build's suites attack at the product's rates.
#ifdef ZD_SANITIZED_PROGRAMS
constexpr bool sanitizedPrograms = true;
#else
constexpr bool sanitizedPrograms = false;
#endif
// A rate of the product's as the programs under test can take it.
constexpr std::size_t asBuilt(std::size_t perSecond) { return sanitizedPrograms ? perSecond / 10 : perSecond; }

enum class Service { video, relay, handoff, status };

struct MacListener {
    const char* name;
    Service service;
    std::uint16_t port;
    bool perDevice;
};

const MacListener macListeners[] = {
    {"video, shared pairing", Service::video, shared::VideoWire::port, false},
    {"video, per-device", Service::video, shared::PerDeviceWire::videoPort, true},
    {"relay, shared pairing", Service::relay, 51989, false},
    {"relay, per-device", Service::relay, shared::PerDeviceWire::relayPort, true},
    {"handoff, shared pairing", Service::handoff, 51990, false},
    {"handoff, per-device", Service::handoff, shared::PerDeviceWire::handoffPort, true},
    {"status, shared pairing", Service::status, shared::ConnectionStatusServer::defaultLegacyPort, false},
    {"status, per-device", Service::status, shared::PerDeviceWire::statusPort, true},
};

inline std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// A program's standard output as it writes it to its log, as its job would: a file, never a pipe
// that could fill while the test looks elsewhere. Any thread.
class ProgramLog {
public:
    explicit ProgramLog(fs::path file) : file_(std::move(file)) {}
    const fs::path& file() const { return file_; }
    // The event lines of that name so far.
    std::size_t events(const std::string& name) { return occurrences(text(), "\"event\":\"" + name + "\""); }
    std::string text() {
        std::lock_guard guard(lock_);
        std::ifstream in(file_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(text_.size()));
        text_.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return text_;
    }
    std::size_t lines() {
        const auto all = text();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n'));
    }

private:
    fs::path file_;
    std::mutex lock_;
    std::string text_;
};

// The screen-sharing server on 127.0.0.1:5900 as far as a relay needs one: it greets each
// connection and keeps it until the other side goes.
class ScreenSharingGreeter {
public:
    ScreenSharingGreeter() {
        auto parameters = shared::net::Parameters::plainTcp();
        parameters.requiredLocalEndpoint = shared::net::Endpoint{macAddress, 5900};
        listener_ = shared::net::Listener::make(parameters);
        listener_->setNewConnectionHandler([this](std::shared_ptr<shared::net::Connection> c) {
            c->start(*queue_);
            const std::string greeting = "RFB 003.008\n";
            c->send(Data(greeting.begin(), greeting.end()));
            held_.push_back(c);
            hold(c);
        });
        queue_->sync([&] { listener_->start(*queue_); });
        zd::testing::waitUntil([&] { return listener_->port().has_value(); });
    }
    ~ScreenSharingGreeter() {
        queue_->sync([&] {
            listener_->cancel();
            for (auto& c : held_) c->cancel();
        });
    }
    bool listening() const { return listener_->port().has_value(); }

private:
    // Reads and drops what comes until the other side goes.
    void hold(const std::shared_ptr<shared::net::Connection>& c) {
        c->receive(1, 65536, [this, weak = std::weak_ptr(c)](shared::net::Received r) {
            auto c = weak.lock();
            if (!c) return;
            if (r.data && !r.isComplete && !r.error) return hold(c);
            c->cancel();
            std::erase(held_, c);
        });
    }
    std::shared_ptr<Queue> queue_ = std::make_shared<Queue>("screen-sharing-greeter");
    std::shared_ptr<shared::net::Listener> listener_;
    std::vector<std::shared_ptr<shared::net::Connection>> held_;  // on the queue
};

class KeylessPeersTest : public controller::testing::BundleTest {
protected:
    void SetUp() override {
        ZD_REQUIRE_PRIVATE_NETWORK(network);
        files::ensureDirectory(registryFolder());
        files::writeFileAtomic(pairingURL(), pairing().encoded());
        // Every iPad the registry can hold: the shared pairing's record and fifteen of their own.
        files::writeFileAtomic(registryFolder() / "registry.json",
                               shared::testing::registryWithShared(pairing().id, pairing().key, paired).encoded());
        controller::testing::prepareSimulatedWorld(store, dataHome / "Zendrift Controller");
        const auto macOS = bundle / "Contents" / "MacOS";
        files::writeFileAtomic(macOS / "zendrift-controller", "#!/bin/sh\nexit 0\n");
        fs::permissions(macOS / "zendrift-controller", fs::perms::owner_all);
        greeter.emplace();
        ASSERT_TRUE(greeter->listening());

        video = startLogged(ZD_VIDEO_SERVICE, {}, videoLog);
        bridge = startLogged(ZD_WIRELESS_BRIDGE, {pairingURL().string()}, bridgeLog);
        controllerHost.emplace(ZD_HEADLESS_CONTROLLER, std::vector<std::string>{}, environment());
        ASSERT_NE(controllerHost->readLines(1).find("\"backend\":\"native\""), std::string::npos)
            << controllerHost->readLines(0);
        ASSERT_TRUE(zd::testing::waitUntil([&] {
            return videoLog.events("device_listener_ready") >= 1 && videoLog.events("listener_ready") >= 1 &&
                   bridgeLog.events("device_listener_ready") >= 2 && bridgeLog.events("listener_ready") >= 1 &&
                   bridgeLog.events("handoff.listener_ready") >= 1;
        })) << videoLog.text()
            << bridgeLog.text();
        // The bridge has written down that its listeners are ready; nothing changes them later.
        ASSERT_TRUE(zd::testing::waitUntil([&] { return bridgeStatusShowsReady(); })) << bridgeLog.text();
        // The controller's status server answers once it has read its record.
        for (const bool perDevice : {false, true})
            ASSERT_TRUE(zd::testing::waitUntil([&] { return statusAnswered(perDevice, ipadAddress); }));
    }
    void TearDown() override {
        for (auto* program : {&video, &bridge}) {
            if (!*program) continue;
            (*program)->signal(SIGTERM);
            const auto end = (*program)->wait();
            EXPECT_EQ(video::testing::withoutSymbolizerNotices(end.err), "");
        }
        if (controllerHost) {
            controllerHost->signal(SIGTERM);
            EXPECT_EQ(controllerHost->wait().status, 0);
        }
    }

    static shared::WirelessPairing pairing() { return {shared::testing::registryMacID, Data(32, 0x5A)}; }
    fs::path systemRoot() const { return folder.path() / "sys"; }
    fs::path pairingURL() const {
        return systemRoot() / "Library" / "Application Support" / "Zendrift Wireless" / "pairing.json";
    }
    fs::path registryFolder() const { return pairingURL().parent_path() / "devices"; }
    bool bridgeStatusShowsReady() const {
        const auto text = files::readFileIfExists(registryFolder() / "bridge-status.json", 8192);
        if (!text) return false;
        const auto status = shared::BridgeStatus::decode(*text);
        return status.services.size() == 2 &&
               std::all_of(status.services.begin(), status.services.end(), [](const auto& s) {
                   return s.second.legacy.state == "ready" && s.second.device.state == "ready" &&
                          s.second.device.credentials == paired;
               });
    }
    std::map<std::string, std::string> environment() const {
        return {{"ZENDRIFT_SYSTEM_ROOT", systemRoot().string()},
                {"HOME", folder.path().string()},
                {"XDG_CONFIG_HOME", (folder.path() / "config").string()},
                {"ZENDRIFT_ALLOW_SOFTWARE_ENCODER", "1"},
                // No discovery daemon: advertising fails quietly instead of reaching the host's.
                {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (folder.path() / "no-bus").string()}};
    }
    std::unique_ptr<Program> startLogged(const std::string& path, std::vector<std::string> args, ProgramLog& log) {
        args.insert(args.begin(), {"-c", "log=$1; shift; exec \"$@\" >\"$log\"", "sh", log.file().string(), path});
        return std::make_unique<Program>("/bin/sh", args, environment());
    }

    MacConnectionCredential credential(bool perDevice) const {
        return perDevice ? shared::testing::deviceCredential(1)
                         : MacConnectionCredential(pairing().id, pairing().id, pairing().key);
    }

    // One query of the controller's status server from the address; whether it was answered within
    // the time.
    bool statusAnswered(bool perDevice, const std::string& from, int device = 1, const IPadPath& path = {}) {
        const auto c = perDevice ? shared::testing::deviceCredential(device) : credential(false);
        const std::uint16_t port =
            perDevice ? shared::PerDeviceWire::statusPort : shared::ConnectionStatusServer::defaultLegacyPort;
        std::optional<zd::testing::DelayingRelay> relay;
        if (path.oneWayDelay > 0) relay.emplace(path.relay, from, zd::testing::DelayingRelay::Target{path.mac, port},
                                                path.oneWayDelay);
        const shared::net::Endpoint endpoint = relay ? shared::net::Endpoint{path.relay, relay->port()}
                                                     : shared::net::Endpoint{path.mac, port};
        shared::ConnectionStatusClient::Environment environment;
        environment.parameters = [from, relayed = relay.has_value()](const MacConnectionCredential& credential) {
            auto p = credential.clientParameters(shared::net::ServiceClass::bestEffort);
            if (!relayed) p.requiredLocalEndpoint = shared::net::Endpoint{from, 0};
            return p;
        };
        auto answered = std::make_shared<std::promise<bool>>();
        auto result = answered->get_future();
        std::shared_ptr<shared::ConnectionStatusClient> client;
        statusQueue.sync([&] {
            client = shared::ConnectionStatusClient::make(statusQueue, c, environment);
            client->start(endpoint, std::nullopt, [answered](std::optional<shared::ConnectionObservation> o) {
                answered->set_value(o.has_value());
            });
        });
        const bool served =
            result.wait_for(std::chrono::duration<double>(handshakeTimeout)) == std::future_status::ready &&
            result.get();
        statusQueue.sync([&] { client.reset(); });
        return served;
    }

    // One try of the iPad on a listener: whether the service answered within the time. The try
    // leaves the service free for the next one.
    bool served(const MacListener& listener, const IPadPath& path = {}) {
        if (listener.service == Service::status) return statusAnswered(listener.perDevice, path.ipad, 1, path);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(handshakeTimeout);
        const auto left = [&] {
            return std::max(0.0, std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count());
        };
        std::optional<zd::testing::DelayingRelay> relay;
        if (path.oneWayDelay > 0)
            relay.emplace(path.relay, path.ipad, zd::testing::DelayingRelay::Target{path.mac, listener.port},
                          path.oneWayDelay);
        RelayStream stream(relay ? shared::net::Endpoint{path.relay, relay->port()}
                                 : shared::net::Endpoint{path.mac, listener.port},
                           credential(listener.perDevice), relay ? std::string() : path.ipad);
        bool answered = false;
        switch (listener.service) {
            case Service::video: {
                // The session's greeting; then a packet header of length 0, which ends it, so that
                // the one session slot is free again once the stream ends.
                const auto greeted = [](const std::string& bytes) {
                    return bytes.find("\"hello\"") != std::string::npos;
                };
                answered = greeted(stream.waitForBytes(greeted, left()));
                stream.send(std::string(4, '\0'));
                EXPECT_TRUE(stream.waitForEnd());
                break;
            }
            case Service::relay: {
                const auto ended = relaysEnded();
                answered = stream.waitForBytes(12, left()).starts_with("RFB 003.008\n");
                stream.close();
                // Its relay is gone before the next comes: the bridge runs two at a time.
                if (answered) {
                    EXPECT_TRUE(zd::testing::waitUntil([&] { return relaysEnded() > ended; }));
                }
                break;
            }
            case Service::handoff: {
                const auto closed = bridgeLog.events("handoff.control_closed");
                if (stream.waitUntilProved(left())) {
                    stream.send(handoffHello());
                    answered = stream.waitForBytes(5, left()).size() >= 5;
                }
                stream.close();
                // Its session is over before the next comes: the bridge keeps one.
                if (answered) {
                    EXPECT_TRUE(
                        zd::testing::waitUntil([&] { return bridgeLog.events("handoff.control_closed") > closed; }));
                }
                break;
            }
            case Service::status: break;
        }
        return answered;
    }
    std::size_t relaysEnded() {
        return bridgeLog.events("wireless_stream_ended") + bridgeLog.events("stream_eof") +
               bridgeLog.events("local_stream_ended");
    }

    // How many of 16 tries on each listener were served while the keyless address runs the plan,
    // once it has made `connectedFirst` connections to that listener.
    std::map<std::string, int> servedWhile(KeylessPeers::Plan plan, std::size_t connectedFirst) {
        std::map<std::string, int> counts;
        for (const auto& listener : macListeners) {
            const Lines before{videoLog.lines(), bridgeLog.lines()};
            KeylessPeers peers(keylessAddress, {macAddress, listener.port}, plan);
            EXPECT_TRUE(peers.waitUntilConnected(connectedFirst)) << listener.name;
            linesWhileFirstConnected[listener.name] = {videoLog.lines() - before.video,
                                                       bridgeLog.lines() - before.bridge};
            int& n = counts[listener.name];
            for (int i = 0; i < tries; ++i) n += served(listener);
        }
        return counts;
    }
    // The files written into the registry's folder while `writes` watched: only the last-seen
    // records of the paired iPad's admissions, one temporary file each; nothing for the keyless
    // peers, the bridge's status file included.
    static void expectOnlyTheIPadsRecords(zd::testing::FolderWrites& writes) {
        std::size_t seen = 0;
        for (const char* service : {"video", "relay", "handoff", "status"})
            seen += writes.movedIn("seen-" + std::string(service) + ".json");
        EXPECT_EQ(writes.movedIn("bridge-status.json"), 0u);
        EXPECT_EQ(writes.created(), seen);
    }
    static std::map<std::string, int> allServed() {
        std::map<std::string, int> all;
        for (const auto& listener : macListeners) all[listener.name] = tries;
        return all;
    }

    static constexpr int paired = static_cast<int>(shared::PairingRegistry::maximumDevices) - 1;
    // A few: a line at once and one at the second's end for each of the few reasons a churn is
    // refused for (its places taken, its connections reset).
    static constexpr std::size_t fewLines = 8;

    struct Lines {
        std::size_t video = 0, bridge = 0;
    };
    // What each program wrote while the keyless address made its first connections to a listener,
    // before the iPad's tries.
    std::map<std::string, Lines> linesWhileFirstConnected;

    zd::testing::PrivateNetwork network;
    zd::testing::ScopedEnv display_{"DISPLAY", nullptr};
    std::optional<ScreenSharingGreeter> greeter;
    ProgramLog videoLog{folder.path() / "video.log"};
    ProgramLog bridgeLog{folder.path() / "bridge.log"};
    std::unique_ptr<Program> video, bridge;
    std::optional<Program> controllerHost;
    Queue statusQueue{"fake-ipad-status"};
};

}  // namespace zd::endtoend::testing
