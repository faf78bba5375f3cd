/*
 * Drives the command line tool against fakes of the two things it talks to: the runner that starts
 * the controller, and the controller itself. The fixture points XDG_DATA_HOME at a temporary
 * folder, and both responders meet the tool only through the requests and responses folders under
 * the storage root there. In virtual time a run spawns a coroutine responder, runs the tool on the
 * same clock, then cancels the responder. The threaded responder does the same job in real time
 * for tests that launch real processes.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Storage/ControlRecords.hpp"
#include "Support/SafeFile.hpp"
#include "Support/VirtualRuntime.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"
#include "zendriftctl/ControlCLI.hpp"

namespace zd::ctl::test {

namespace fs = std::filesystem;

// This path lies in no .app bundle, so a run under it makes no attempt to start a controller.
inline const std::string outsideBundle = "/usr/local/bin/zendriftctl";

// Every entry under the folder, as paths relative to it.
inline std::set<std::string> treeOf(const fs::path& folder) {
    std::set<std::string> out;
    // With an error code a missing folder gives an empty set instead of an exception; an error
    // midway ends the walk with what was gathered so far.
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
        out.insert(fs::relative(it->path(), folder).string());
    return out;
}

inline core::ControlResponse sampleResponse(bool success) {
    // The snapshot date is fixed, so two separate calls give equal JSON and a test can compare the
    // tool's output with a fresh sample.
    core::ControlResponse r(success, false, success ? "已切换" : "未能切换", false,
                            core::ConnectionSnapshot::unknownAt(Date(800000000)));
    if (!success) r.failure = core::ControllerFailure::reported("SIDECAR_FAILED", "随航未连接", "重试。");
    r.loginItemStatus = "已启用";
    return r;
}

// Stands for the system's tool runner: records every call and answers as told.
struct FakeRunner {
    struct Call {
        std::string executable;
        std::vector<std::string> arguments;
        double timeout;
    };
    std::vector<Call> calls;
    int status = 0;
    std::exception_ptr error;

    core::ProcessRunner::Function function() {
        // The lambda holds a pointer to this runner, so the runner must outlive any settings that
        // carry the function. The call is recorded before the answer, so failed starts are counted
        // too.
        return [this](Op, std::string executable, std::vector<std::string> arguments, double timeout) {
            calls.push_back({executable, arguments, timeout});
            return answer(status, error);
        };
    }

private:
    // Static with by-value parameters, so the coroutine frame owns its copies and needs neither
    // the lambda nor the runner when it resumes.
    static Awaitable<core::ProcessResult> answer(int status, std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
        co_return core::ProcessResult{"", status};
    }
};

// Answers the first request file with the given response text, in virtual time, as the controller
// would at a heartbeat. Records what it saw.
struct VirtualResponder {
    fs::path dataHome;
    fs::path root;
    std::string responseText;
    double delay = 0.5;
    std::optional<Json> request;
    std::set<std::string> treeAtRequest;

    // The shared pointer is taken by value so the coroutine frame keeps the responder alive while
    // it sleeps.
    static Awaitable<void> serve(Op op, std::shared_ptr<VirtualResponder> self) {
        const fs::path requests = core::ControlSpool::requestsFolder(self->root);
        // The bound ends the polling even if no request comes: at the default delay of 0.5 that is
        // 50000 virtual seconds.
        for (int look = 0; look < 100000; ++look) {
            co_await sleep(op, self->delay);
            if (!fs::is_directory(requests)) continue;
            const auto folder = files::Directory::open(requests);
            for (const auto& name : folder.names()) {
                if (!name.ends_with(".json")) continue;
                self->request = json::parse(folder.read(name, 8192));
                // Taken before the request is removed, so the recorded tree still shows the
                // request file and whatever lay beside it.
                self->treeAtRequest = treeOf(self->dataHome);
                folder.remove(name);
                files::writeFileAtomic(core::ControlSpool::responsesFolder(self->root) / name, self->responseText);
                co_return;
            }
        }
    }
};

// The controller's side of the spool on a thread of its own, in real time: takes each request
// file and answers it under the same name.
class ThreadResponder {
public:
    ThreadResponder(fs::path root, std::string responseText)
        : root_(std::move(root)), text_(std::move(responseText)), thread_([this] { serve(); }) {}
    ~ThreadResponder() {
        // The flag must be set before the join, or the loop would never end; a pass already under
        // way is finished first.
        stop_ = true;
        thread_.join();
    }
    int answered() const { return answered_; }

private:
    void serve() {
        const auto requests = core::ControlSpool::requestsFolder(root_);
        while (!stop_) {
            // An exception leaving a thread's function would terminate the whole test program, so
            // it becomes a test failure and the loop goes on.
            try {
                if (fs::is_directory(requests)) {
                    const auto folder = files::Directory::open(requests);
                    for (const auto& name : folder.names()) {
                        if (!name.ends_with(".json")) continue;  // the tool's write still in progress
                        folder.remove(name);
                        ++answered_;  // before the answer: the tool may finish the moment it appears
                        files::writeFileAtomic(core::ControlSpool::responsesFolder(root_) / name, text_);
                    }
                }
            } catch (const std::exception& e) {
                ADD_FAILURE() << "responder: " << e.what();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    fs::path root_;
    std::string text_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    // Declared last because members are built in this order: the thread starts serving at once and
    // uses the four members above.
    std::thread thread_;
};

// A private data home (so a private storage root) per test.
class CliTest : public ::testing::Test {
protected:
    CliTest()
        : folder(files::TemporaryDirectory::create("zd-ctl-test-")),
          dataHome(folder.path() / "data"),
          env("XDG_DATA_HOME", dataHome.c_str()) {
        // Only the data home is created, not the storage root, so a test can tell from the root's
        // absence that a refused command touched nothing.
        fs::create_directories(dataHome);
    }

    fs::path root() const { return dataHome / "Zendrift Controller"; }
    fs::path requests() const { return core::ControlSpool::requestsFolder(root()); }
    fs::path responses() const { return core::ControlSpool::responsesFolder(root()); }

    ControlCLI::Settings settings(std::vector<std::string> words, std::string program = outsideBundle) {
        ControlCLI::Settings s;
        s.arguments.push_back(std::move(program));
        s.arguments.insert(s.arguments.end(), words.begin(), words.end());
        s.currentDirectory = "/home/someone";
        s.runner = runner.function();
        return s;
    }

    // One run in virtual time, with a responder answering `response` when one is given.
    ControlCLI::Outcome runVirtual(ControlCLI::Settings s, std::optional<std::string> response = std::nullopt) {
        if (response) {
            // Each answered run gets a fresh responder, so a request seen in an earlier run cannot
            // be mistaken for this one's.
            responder = std::make_shared<VirtualResponder>();
            responder->dataHome = dataHome;
            responder->root = root();
            responder->responseText = *response;
            responder->delay = responderDelay;
            auto r = responder;
            serving = spawn(rt.executor(), rt.op(), [r](Op op) { return VirtualResponder::serve(op, r); });
        }
        const double start = rt.now();
        auto outcome = rt.run(ControlCLI::run(rt.op(), std::move(s)));
        elapsed = rt.now() - start;
        // After a refused command the responder is still polling; cancelling it keeps it from
        // taking the request of the next run.
        serving.cancel();
        return outcome;
    }

    zd::test::VirtualRuntime rt;
    files::TemporaryDirectory folder;
    fs::path dataHome;
    zd::testing::ScopedEnv env;
    FakeRunner runner;
    std::shared_ptr<VirtualResponder> responder;
    Task<void> serving;
    double responderDelay = 0.5;
    double elapsed = 0;
};

inline std::string failureCode(const ControlCLI::Outcome& o) {
    // Usage text, empty output or JSON without a string code all end in the catch, so a comparison
    // fails with a readable value instead of an exception.
    try {
        return json::parse(o.output).at("code").get<std::string>();
    } catch (...) {
        return "<no failure>";
    }
}

}  // namespace zd::ctl::test
