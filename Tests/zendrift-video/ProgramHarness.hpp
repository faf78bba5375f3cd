#pragma once

// The video service as a child process, run from the bundle with a temporary system root (pairing
// record, registry, USB job, usbmuxd socket), HOME and simulation folder, software encoding allowed;
// and the iPad's side of its links.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Shared/Companion/MacConnectionCredential.hpp"
#include "Shared/Net/Listener.hpp"
#include "Shared/Pairing/PairingRegistry.hpp"
#include "Shared/Pairing/WirelessPairing.hpp"
#include "Support/Json.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/ChildProgram.hpp"
#include "Tests/Fixtures/FakeIPad.hpp"
#include "Tests/Shared/Pairing/RegistryFixtures.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::video::testing {

namespace fs = std::filesystem;
using zd::testing::FakeIPad;
using zd::testing::Program;

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The event lines among the program's output (the start line and the sessions' "video " lines are
// text); a last line the program has not finished writing yet is not one.
inline std::vector<Json> eventsIn(const std::string& out) {
    std::vector<Json> events;
    for (const auto& line : linesOf(out.substr(0, out.rfind('\n') + 1)))
        if (line.starts_with("{")) events.push_back(json::parse(line));
    return events;
}

inline std::size_t countEvents(const std::string& out, std::string_view name) {
    std::size_t n = 0;
    for (const auto& e : eventsIn(out)) n += e.value("event", "") == name;
    return n;
}

// Standard error without the sanitized build's notices that it found no usable symbolizer, which it
// prints when it matches the encoder library's leak suppression; what is left is the program's own
// output and any sanitizer report.
inline std::string withoutSymbolizerNotices(const std::string& err) {
    std::string kept;
    for (const auto& line : linesOf(err))
        if (!(line.starts_with("==") && line.find("==WARNING: ") != std::string::npos &&
              line.find("symbolizer") != std::string::npos))
            kept += line + "\n";
    return kept;
}

// Reads the program's output until the condition holds on it or the program ends (within the
// wait's guard).
inline bool waitForOutput(Program& program, const std::function<bool(const std::string&)>& done) {
    zd::testing::waitUntil([&] { return done(program.readLines(0)) || program.finished(); },
                           [&] {
                               program.readLines(static_cast<std::size_t>(-1), std::chrono::milliseconds(50));
                               return true;
                           });
    return done(program.readLines(0));
}
inline bool waitForEvent(Program& program, std::string_view name, std::size_t count = 1) {
    return waitForOutput(program, [&](const std::string& out) { return countEvents(out, name) >= count; });
}
// Both video listeners are up.
inline bool serving(Program& program) {
    return waitForEvent(program, "listener_ready") && waitForEvent(program, "device_listener_ready");
}

// The iPad's own TLS listeners behind its USB ports: each accepted stream becomes a fake iPad.
class USBIPad {
public:
    USBIPad(const shared::MacConnectionCredential& credential, FakeIPad::Options options)
        : queue_(std::make_shared<Queue>("fake-ipad-usb")), options_(std::move(options)) {
        listener_ = shared::net::Listener::make([&] {
            auto p = credential.usbServerParameters(shared::net::ServiceClass::interactiveVideo);
            p.requiredLocalEndpoint = shared::net::Endpoint{"127.0.0.1", 0};
            return p;
        }());
        listener_->setNewConnectionHandler([this](std::shared_ptr<shared::net::Connection> c) {
            std::lock_guard guard(lock_);
            sessions_.push_back(std::make_shared<FakeIPad>(std::move(c), options_));
            sessions_.back()->connect();
        });
        queue_->sync([&] { listener_->start(*queue_); });
        zd::testing::waitUntil([&] { return listener_->port().has_value(); });
    }
    ~USBIPad() {
        queue_->sync([&] { listener_->cancel(); });
        std::lock_guard guard(lock_);
        sessions_.clear();
    }
    std::uint16_t port() const { return listener_->port().value_or(0); }
    // The latest stream the Mac dialled in, once there is one.
    std::shared_ptr<FakeIPad> latest(std::chrono::milliseconds guard = zd::testing::waitGuard) {
        std::shared_ptr<FakeIPad> found;
        zd::testing::waitUntil(
            [&] {
                std::lock_guard lock(lock_);
                if (!sessions_.empty()) found = sessions_.back();
                return found != nullptr;
            },
            guard);
        return found;
    }
    std::size_t count() const {
        std::lock_guard guard(lock_);
        return sessions_.size();
    }

private:
    std::shared_ptr<Queue> queue_;
    FakeIPad::Options options_;
    std::shared_ptr<shared::net::Listener> listener_;
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<FakeIPad>> sessions_;
};

// The folders of one run of the service: a system root holding the pairing record (and the
// registry, the USB job and the usbmuxd socket where a test puts them), HOME and the simulation
// folder. A test that runs several services side by side gives each its own.
class VideoServiceFolders {
public:
    VideoServiceFolders() {
        files::ensureDirectory(devices());
        files::ensureDirectory(jobFile().parent_path());
        writePairing(pairing());
    }

    static shared::WirelessPairing pairing() { return {shared::testing::registryMacID, Data(32, 0x5A)}; }

    fs::path wireless() const { return root.path() / "Library" / "Application Support" / "Zendrift Wireless"; }
    fs::path pairingURL() const { return wireless() / "pairing.json"; }
    fs::path devices() const { return wireless() / "devices"; }
    fs::path jobFile() const { return root.path() / "Library" / "LaunchDaemons" / "studio.halvek.zendrift.usb-bridge.plist"; }
    fs::path muxSocket() const { return root.path() / "var" / "run" / "usbmuxd"; }

    void writePairing(const shared::WirelessPairing& p) const { files::writeFileAtomic(pairingURL(), p.encoded()); }
    void writeRegistry(const shared::PairingRegistry& r) const {
        files::writeFileAtomic(devices() / "registry.json", r.encoded());
    }
    // The USB relay's job with these program arguments.
    void writeJob(const std::vector<std::string>& arguments) const {
        std::string xml =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
            "<key>Label</key><string>studio.halvek.zendrift.usb-bridge</string>\n<key>ProgramArguments</key><array>\n";
        for (const auto& a : arguments) xml += "<string>" + a + "</string>\n";
        xml += "</array>\n</dict>\n</plist>\n";
        files::writeFileAtomic(jobFile(), xml);
    }
    void bindUSB(const std::string& serial) const { writeJob({"/Library/Zendrift/zendrift-usb", "--udid", serial}); }

    std::map<std::string, std::string> environment() const {
        return {{"ZENDRIFT_SYSTEM_ROOT", root.path().string()},
                {"HOME", home.path().string()},
                {"XDG_DATA_HOME", (home.path() / "data").string()},
                {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                {"ZENDRIFT_SIM_ROOT", sim.path().string()},
                {"ZENDRIFT_ALLOW_SOFTWARE_ENCODER", "1"},
                // No discovery daemon: advertising fails quietly instead of reaching the host's.
                {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string()}};
    }
    std::unique_ptr<Program> start() const {
        return std::make_unique<Program>(ZD_VIDEO_SERVICE, std::vector<std::string>{}, environment());
    }

    files::TemporaryDirectory root = files::TemporaryDirectory::create("zd-video-root-");
    files::TemporaryDirectory home = files::TemporaryDirectory::create("zd-video-home-");
    files::TemporaryDirectory sim = files::TemporaryDirectory::create("zd-video-sim-");
};

class VideoProgramTest : public ::testing::Test, public VideoServiceFolders {
protected:
    // The iPads' credentials: per-iPad record n, and the shared pairing's.
    static shared::MacConnectionCredential deviceCredential(int n) { return shared::testing::deviceCredential(n); }
    static shared::MacConnectionCredential sharedCredential() {
        return shared::MacConnectionCredential(pairing().id, pairing().id, pairing().key);
    }
    // iPads 1 to count and the shared pairing's record.
    static shared::PairingRegistry registry(int count) {
        return shared::testing::registryWithShared(pairing().id, pairing().key, count);
    }

    // An iPad dialling the listener with the credential (and its device proof when it has a device ID).
    std::unique_ptr<FakeIPad> dial(std::uint16_t port, const shared::MacConnectionCredential& credential,
                                   FakeIPad::Options options) const {
        if (credential.isPerDevice()) options.proof = credential;
        auto ipad = std::make_unique<FakeIPad>(shared::net::Endpoint{"127.0.0.1", port},
                                               credential.clientParameters(shared::net::ServiceClass::interactiveVideo),
                                               std::move(options));
        ipad->connect();
        return ipad;
    }
};

}  // namespace zd::video::testing
