#pragma once

// A connection setup model over a private system root, simulation folder, bundle and defaults, on
// the virtual-time runtime, with a scripted runner and a video launcher the test can drive.

#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Shared/Pairing/WirelessPairing.hpp"
#include "SimWorld/SystemJobs.hpp"
#include "Support/Runtime.hpp"
#include "Tests/Fixtures/ScriptedPresenter.hpp"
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
    static std::optional<std::string> startupLoginAccount(ConnectionSetup& s, const std::string& account) {
        return s.startupLoginAccount(account);
    }
    static bool hasPairingIssuer(ConnectionSetup& s) { return s.pairingIssuer_ != nullptr; }
    static std::uint64_t issuerGeneration(ConnectionSetup& s) { return s.pairingIssuerGeneration_; }
    static void redeemedBy(ConnectionSetup& s, std::uint64_t generation) { s.pairingRedeemed(generation); }
    static void issuerStopped(ConnectionSetup& s, std::uint64_t generation, shared::PairingExchangeStopReason reason) {
        s.pairingIssuerStopped(generation, reason);
    }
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
        endSetup();
        for (auto& l : *launched)
            if (l.handle) l.handle->signal(SIGKILL);
    }
    // Ends the model as a program does: its pairing stops, what that leaves ready runs (the
    // listener's last reports, registry work the end starts), then the model goes.
    void endSetup() {
        if (setup) setup->hidePairing();
        rt.runReady();
        setup.reset();
        rt.runReady();
    }
    // Runs registry work on the registry's queue, as the model does, and waits for it.
    template <class F>
    auto onRegistry(F work) {
        auto& manager = setup->pairingRegistry();
        return manager.queue()->sync([&] { return work(manager); });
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
        s.pairingQueue = rt.makeQueue(std::string(ConnectionSetup::pairingQueueLabel));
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

    // Real children, watched on a real network context and reported on the test's executor; the
    // watcher's runtime ends with it.
    struct ChildWatcher {
        explicit ChildWatcher(asio::any_io_executor main) : runtime(std::move(main), Runtime::Options{}) {}
        Runtime runtime;
    };
    ConnectionSetupSystem watched(ChildWatcher& watcher) {
        auto s = scriptedSystem();
        s.launch = [main = rt.executor(), bg = watcher.runtime.network()](const SpawnOptions& o,
                                                                          platform::ProcessHandle::EndHandler onEnd) {
            return platform::ProcessHandle::launch(o, main, bg, std::move(onEnd));
        };
        return s;
    }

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

// The services folder with the real service-management script and the fake relays, for the
// script to run through the administrator-rights shim against the private system root.
class ServicesTest : public SetupTest {
protected:
    ServicesTest() {
        std::filesystem::copy_file(ZD_MANAGE_SERVICES, services() / "manage-services.sh");
        for (const auto* name : {"zendrift-usb", "zendrift-wireless"})
            std::filesystem::copy_file(std::filesystem::path(ZD_FAKE_RELAY_DIR) / name, services() / name);
    }
    ~ServicesTest() override {
        endSetup();
        // The jobs the script started in simulation.
        std::error_code missing;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path() / "sim", missing)) {
            if (entry.path().filename().string().rfind("job-", 0) != 0) continue;
            const auto pid = std::stoi(files::readFileIfExists(entry.path(), 64).value_or("0"));
            if (pid > 0) ::kill(pid, SIGKILL);
        }
    }
    // The real tools: the script through the administrator-rights shim, the job tool's shim.
    ConnectionSetupSystem realSystem() {
        auto s = scriptedSystem();
        s.runner = core::ProcessRunner::function();
        s.presenter = presenter;
        s.userName = ConnectionSetupSystem::standard(rt.executors()).userName;
        return s;
    }
    void authorization(const std::string& answer) { store.put(sim::AuthorizationState{answer, 0}); }
    std::int64_t authorizationRequests() const { return store.get<sim::AuthorizationState>().requests; }

    zd::testing::ScopedEnv simTool{"ZENDRIFT_SIM_TOOL", ZD_SIM_TOOL};
    std::shared_ptr<zd::testing::ScriptedPresenter> presenter = std::make_shared<zd::testing::ScriptedPresenter>();
};

}  // namespace zd::controller::testing
