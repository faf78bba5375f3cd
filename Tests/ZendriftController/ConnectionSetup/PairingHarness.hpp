#pragma once

// A connection setup that makes real pairing codes in virtual time: the tools answer from the
// script (the service script installing a new record as the real one does), the pairing listener
// is real, and every pairing window asked for is a FakePairingWindow kept in `windows`.

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ToolTable.hpp"
#include "Shared/Exchange/PairingFiles.hpp"
#include "Tests/Fixtures/FakePairingWindow.hpp"
#include "Tests/ZendriftController/ConnectionSetup/SetupHarness.hpp"
#include "Tests/Fixtures/Waits.hpp"

namespace zd::controller::testing {

class PairingTest : public ServicesTest {
protected:
    // The tools the scripted runner answers for.
    static inline const std::string probeTool{core::ScreenSharingProbe::tool};
    static inline const std::string jobTool{tools::jobService};
    static inline const std::string scriptTool{tools::administratorScriptRunner};
    static inline const std::string hostTool{tools::systemConfiguration};
    static inline const std::string runningJob = "state = running\npid = 321";

    // The scripted script does what the real one does with a new record: it installs it.
    static Awaitable<core::ProcessResult> installingRun(core::ProcessRunner::Function inner,
                                                        std::filesystem::path pairingURL, Op op, std::string tool,
                                                        std::vector<std::string> args, double timeout) {
        const bool installs = tool == scriptTool && args.size() == 6 && args[3] == "install-wireless";
        const std::string input = installs ? args[5] : std::string();
        auto running = inner(std::move(op), std::move(tool), std::move(args), timeout);
        auto result = co_await std::move(running);
        if (installs && result.status == 0) files::writeFileAtomic(pairingURL, files::readFile(input, 4096));
        co_return result;
    }

    // Virtual time throughout: every tool answers from the script.
    void scriptTools(bool jobRunning = true) {
        runner.answer(probeTool, {{"", 0}});
        runner.answer(jobTool, {{jobRunning ? runningJob : "", jobRunning ? 0 : 113}});
        runner.answer(scriptTool, {{"", 0}});
        runner.answer(hostTool, {{"mac-mini", 0}});
    }
    ConnectionSetupSystem pairingSystem(ConnectionSetupSystem s) {
        s.presenter = presenter;
        s.macName = [this] { return macName; };
        s.pairingWindow = [this](std::weak_ptr<ConnectionSetup> model) -> std::shared_ptr<PairingWindowController> {
            if (panels) return panels(std::move(model));
            windows.push_back(std::make_shared<zd::testing::FakePairingWindow>());
            return windows.back();
        };
        s.runner = [this, inner = s.runner](Op op, std::string tool, std::vector<std::string> args, double timeout) {
            ranAt.emplace_back(tool, rt.now());
            return inner(std::move(op), std::move(tool), std::move(args), timeout);
        };
        return s;
    }
    // The runner of the moment, so that a test can script it afresh for the same model.
    void makeScripted() {
        auto s = scriptedSystem();
        s.runner = [this](Op op, std::string tool, std::vector<std::string> args, double t) {
            return installingRun(runner.function(), pairingURL(), std::move(op), std::move(tool), std::move(args), t);
        };
        makeSetup(pairingSystem(std::move(s)));
    }
    // What a wait on the real work (the listener's start, the scripted tools' files) runs meanwhile:
    // the model's ready work, with its virtual time standing still, and `meanwhile`.
    const zd::testing::WaitTurn modelTurn = [this] {
        const bool ran = rt.runReady() > 0;
        if (meanwhile) meanwhile();
        return ran;
    };
    // Runs the work to its end: in virtual time, which the scripted tools answer in (the listener's
    // start is ready at once), or with real tools on the real clock, virtual time standing still.
    void runToEnd(Awaitable<void> work) {
        auto task = spawn(rt.executor(), rt.op(), [&work](Op) { return std::move(work); });
        if (realTools) {
            zd::testing::requireUntil([&] { return task.isDone(); }, modelTurn);
        } else if (!zd::testing::advanceUntil(rt, [&] {
                       if (meanwhile) meanwhile();
                       return task.isDone();
                   })) {
            throw std::logic_error("the work waits for something that no virtual time brings");
        }
        task.get();
    }
    void prepare(bool repair = false) { runToEnd(setup->preparePairing(repair)); }

    std::vector<std::filesystem::path> temporaryCopies() const {
        std::vector<std::filesystem::path> found;
        for (const auto& e : std::filesystem::directory_iterator(folder.path()))
            if (e.path().filename().string().rfind(shared::temporaryPairingFolderPrefix, 0) == 0) found.push_back(e.path());
        return found;
    }
    void expectNoCode() {
        EXPECT_FALSE(ConnectionSetupTestPeer::hasPairingIssuer(*setup));
        EXPECT_FALSE(setup->invitation->has_value());
        EXPECT_FALSE(setup->qrImage->has_value());
        EXPECT_TRUE(temporaryCopies().empty());
        EXPECT_FALSE(*setup->busy);
    }
    std::vector<double> timesOf(const std::string& tool) const {
        std::vector<double> times;
        for (const auto& [t, at] : ranAt)
            if (t == tool) times.push_back(at);
        return times;
    }

    std::string macName = "Studio Mac";
    std::vector<std::shared_ptr<zd::testing::FakePairingWindow>> windows;
    // Makes the pairing windows instead of fakes when set (the real panels of the window tests).
    std::function<std::shared_ptr<PairingWindowController>(std::weak_ptr<ConnectionSetup>)> panels;
    std::vector<std::pair<std::string, double>> ranAt;
    // Run on every turn of a wait (Qt's events, for the tests with real panels).
    std::function<void()> meanwhile;
    // The tools are the real ones (their answers come on the real clock).
    bool realTools = false;
};

}  // namespace zd::controller::testing
