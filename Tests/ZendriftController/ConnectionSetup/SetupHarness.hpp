#pragma once

// A connection setup model over a private system root, simulation folder, bundle and defaults, on
// the virtual-time runtime, with a scripted runner and a video launcher the test can drive.

#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Shared/Pairing/WirelessPairing.hpp"
#include "Tests/ZendriftController/Harness.hpp"
#include "ZendriftController/Model/ConnectionSetup/ConnectionSetup.hpp"

namespace zd::controller {

// Reaches the model's private steps.
struct ConnectionSetupTestPeer {
    static Awaitable<std::optional<core::ScreenSharingReadiness>> probe(ConnectionSetup& s, Op op) {
        return s.performSharingProbe(std::move(op));
    }
    static Awaitable<bool> running(ConnectionSetup& s, std::string name) { return s.running(s.op(), std::move(name)); }
    static std::optional<std::string> fingerprint(ConnectionSetup& s) { return s.pairingFingerprint(); }
    static void launchVideo(ConnectionSetup& s) { s.launchVideoService(); }
    static bool seenInFlight(ConnectionSetup& s) { return s.seenCommitInFlight_; }
    static Awaitable<void> manage(ConnectionSetup& s, std::string action, std::string input) {
        return s.manage(s.op(), std::move(action), std::move(input));
    }
    static void commitSeen(ConnectionSetup& s) { s.commitSeenInBackground(); }
};

}  // namespace zd::controller

namespace zd::controller::testing {

class SetupTest : public BundleTest {
protected:
    struct Launched {
        std::shared_ptr<platform::ProcessHandle> handle;
        platform::ProcessHandle::EndHandler onEnd;
    };

    SetupTest() {
        std::filesystem::create_directories(services());
        std::filesystem::create_directories(pairingURL().parent_path());
    }
    ~SetupTest() override {
        setup.reset();
        for (auto& l : *launched)
            if (l.handle) l.handle->signal(SIGKILL);
    }

    std::filesystem::path systemRootPath() const { return folder.path() / "sys"; }
    std::filesystem::path pairingURL() const {
        return systemRootPath() / "Library" / "Application Support" / "Zendrift Wireless" / "pairing.json";
    }
    std::filesystem::path services() const { return bundle / "Contents" / "Resources" / "ConnectionServices"; }
    std::filesystem::path storageRoot() const { return dataHome / "Zendrift Controller"; }

    shared::WirelessPairing writePairing() {
        const auto pairing = shared::WirelessPairing::generate();
        files::writeFileAtomic(pairingURL(), pairing.encoded());
        return pairing;
    }
    // A program in the services folder: a copy, so that what it finds beside itself is this test's.
    void installService(const std::string& name, const std::filesystem::path& binary) {
        std::filesystem::copy_file(binary, services() / name, std::filesystem::copy_options::overwrite_existing);
    }

    // Video children are real processes of a harmless program; their ends come from the test.
    ConnectionSetupSystem scriptedSystem() {
        ConnectionSetupSystem s;
        s.runner = runner.function();
        s.bundle = [b = bundle] { return std::optional<std::filesystem::path>(b); };
        s.storageRoot = [r = storageRoot()] { return r; };
        s.applicationSupport = [d = dataHome] { return d; };
        s.pairingURL = pairingURL();
        s.journal = journal.sink();
        s.clock = rt.clock();
        s.defaults = defaults;
        s.registryQueue = rt.makeQueue(std::string(ConnectionSetup::registryQueueLabel));
        s.launch = [list = launched](const SpawnOptions& options, platform::ProcessHandle::EndHandler onEnd) {
            SpawnOptions sleeper = options;
            sleeper.executable = "/bin/sleep";
            sleeper.arguments = {"600"};
            auto handle = platform::ProcessHandle::launch(sleeper);
            list->push_back({handle, std::move(onEnd)});
            return handle;
        };
        s.userName = [] { return std::string("tester"); };
        s.accountName = [] { return std::string("Test User"); };
        s.buildNumber = [] { return std::optional<std::string>("42"); };
        return s;
    }
    void makeSetup(ConnectionSetupSystem s) { setup = ConnectionSetup::make(rt.executor(), std::move(s)); }
    void makeSetup() { makeSetup(scriptedSystem()); }

    // Ends the last video child as it would end by itself.
    void endLastVideo(platform::ProcessHandle::End end) {
        auto& last = launched->back();
        last.handle->signal(SIGKILL);
        auto onEnd = last.onEnd;
        asio::post(rt.executor(), [onEnd, end] { onEnd(end); });
        rt.runReady();
    }

    Json recovery() const {
        return json::parse(files::readFileIfExists(storageRoot() / "video" / "recovery.json", 4096).value_or("{}"));
    }

    zd::testing::ScopedEnv systemRootEnv{"ZENDRIFT_SYSTEM_ROOT", (folder.path() / "sys").c_str()};
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(folder.path() / "defaults.json");
    zd::test::VirtualRuntime rt;
    ScriptedRunner runner;
    std::shared_ptr<std::vector<Launched>> launched = std::make_shared<std::vector<Launched>>();
    std::shared_ptr<ConnectionSetup> setup;
};

}  // namespace zd::controller::testing
