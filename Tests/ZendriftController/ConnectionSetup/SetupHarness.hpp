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
#include "Tests/Fixtures/Waits.hpp"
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

    SetupTest();
    ~SetupTest() override;
    // Ends the model as a program does: its pairing stops, what that leaves ready runs (the
    // listener's last reports, registry work the end starts), then the model goes.
    void endSetup();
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

    shared::WirelessPairing writePairing();
    // A program in the services folder: a copy, so that what it finds beside itself is this test's.
    void installService(const std::string& name, const std::filesystem::path& binary);

    // Video children are real processes of a harmless program; their ends come from the test.
    ConnectionSetupSystem scriptedSystem();
    void makeSetup(ConnectionSetupSystem s);
    void makeSetup() { makeSetup(scriptedSystem()); }

    // Real children, watched on a real network context and reported on the test's executor; the
    // watcher's runtime ends with it.
    struct ChildWatcher {
        explicit ChildWatcher(asio::any_io_executor main) : runtime(std::move(main), Runtime::Options{}) {}
        Runtime runtime;
    };
    ConnectionSetupSystem watched(ChildWatcher& watcher);

    // Ends the last video child as it would end by itself.
    void endLastVideo(platform::ProcessHandle::End end);

    Json recovery() const;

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
    ServicesTest();
    ~ServicesTest() override;
    // The real tools: the script through the administrator-rights shim, the job tool's shim.
    ConnectionSetupSystem realSystem();
    void authorization(const std::string& answer) { store.put(sim::AuthorizationState{answer, 0}); }
    std::int64_t authorizationRequests() const { return store.get<sim::AuthorizationState>().requests; }

    zd::testing::ScopedEnv simTool{"ZENDRIFT_SIM_TOOL", ZD_SIM_TOOL};
    std::shared_ptr<zd::testing::ScriptedPresenter> presenter = std::make_shared<zd::testing::ScriptedPresenter>();
};

}  // namespace zd::controller::testing
