#pragma once

// What the model's tests share: a private bundle whose agent is the real one or the scripted fake,
// private storage and simulation folders, and the journal lines a test's model wrote.

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "Tests/Fixtures/PrivateFolder.hpp"
#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Readiness/OperationBudget.hpp"
#include "ControllerCore/Readiness/ProcessRunner.hpp"
#include "Platform/ChildProcess.hpp"
#include "SimWorld/SimStore.hpp"
#include "Support/Json.hpp"
#include "Support/SafeFile.hpp"
#include "Support/VirtualRuntime.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"
#include "ZendriftController/Model/Journal.hpp"
#include "ZendriftController/Model/NativeBackend/NativeBackend.hpp"

namespace zd::controller::testing {

using Lines = std::vector<std::pair<std::string, std::string>>;

// The reply line an agent writes for a JSON object.
std::string replyLine(const Json& object);

// The journal lines in the order they were written.
class JournalLines {
public:
    JournalSink sink();
    const Lines& all() const { return *lines_; }
    Lines named(std::string_view prefix) const;
    void clear() { lines_->clear(); }

private:
    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

// A short private folder (mkdtemp, 0700), so that the agent's socket path below it fits.
class ShortFolder : public zd::testing::PrivateFolder {
public:
    ShortFolder() : PrivateFolder("zdm") {}
};

// A bundle of its own under a private folder, with storage, simulation and bundle variables
// pointing into it for the test's lifetime. The agent is the real one until a test scripts the fake.
class BundleTest : public ::testing::Test {
protected:
    BundleTest();
    ~BundleTest() override;

    std::filesystem::path agentFile() const { return bundle / "Contents" / "MacOS" / "zendrift-native"; }
    void useAgent(const std::filesystem::path& binary);
    // The scripted fake from now on, with this script (see Tests/Fixtures/FakeNativeAgent).
    void scriptAgent(const Json& script);
    // The argument lists the fake was started with, in order (the command word first).
    std::vector<std::vector<std::string>> agentRuns() const;

    NativeSystem system(asio::any_io_executor main = {});

    ShortFolder folder;
    std::filesystem::path bundle = folder.path() / "Test.app";
    std::filesystem::path dataHome = folder.path() / "d";
    sim::SimStore store{folder.path() / "sim"};
    zd::testing::ScopedEnv bundleEnv{"ZENDRIFT_BUNDLE_ROOT", bundle.c_str()};
    zd::testing::ScopedEnv simEnv{"ZENDRIFT_SIM_ROOT", (folder.path() / "sim").c_str()};
    zd::testing::ScopedEnv dataEnv{"XDG_DATA_HOME", dataHome.c_str()};
    zd::testing::ScopedEnv runtimeEnv{"XDG_RUNTIME_DIR", folder.path().c_str()};
    JournalLines journal;
    // What the Universal Control preferences reader answers.
    std::shared_ptr<Json> preferences = std::make_shared<Json>(
        Json{{"supported", true}, {"enabled", true}, {"magicEdges", true}, {"automaticReconnect", true}});
};

// A process runner that answers in virtual time: the agent's commands by their command word,
// other tools by their path; a command with nothing scripted fails to launch. Every run is
// logged as "word arg…" (agent) or "tool" in the shared log.
class ScriptedRunner {
public:
    struct Answer {
        core::ProcessResult result;
        double delay = 0;                 // virtual seconds before it answers
        std::exception_ptr failure;       // thrown instead
    };

    explicit ScriptedRunner(std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>());

    // Later answers of the same key are used in turn; the last one repeats.
    void answer(const std::string& key, Answer a);
    void reply(const std::string& command, const Json& object, std::int32_t status = -1);
    void fail(const std::string& key, std::exception_ptr failure);

    const std::vector<std::string>& log() const { return *log_; }
    std::shared_ptr<std::vector<std::string>> sharedLog() const { return log_; }
    std::size_t count(const std::string& prefix) const;

    core::ProcessRunner::Function function() const;

private:
    using Table = std::map<std::string, std::vector<Answer>>;
    static Awaitable<core::ProcessResult> run(std::shared_ptr<std::vector<std::string>> log,
                                              std::shared_ptr<Table> answers, std::shared_ptr<std::map<std::string, std::size_t>> used,
                                              Op op, std::string tool, std::vector<std::string> args, double timeout);

    std::shared_ptr<std::vector<std::string>> log_;
    std::shared_ptr<Table> answers_ = std::make_shared<Table>();
    std::shared_ptr<std::map<std::string, std::size_t>> used_ = std::make_shared<std::map<std::string, std::size_t>>();
};


}  // namespace zd::controller::testing

namespace zd::controller::testing {

// A backend in virtual time over a scripted runner, with the session, radios, accessibility and
// settings application of the simulation folder under the test's control.
class ScriptedBackendTest : public BundleTest {
protected:
    ScriptedBackendTest();
    ~ScriptedBackendTest() override;

    static Json inspectReply(core::LinkState sidecar, std::uint32_t virtualID, bool layout, std::uint32_t display = 0);
    static Json devicesReply(const std::vector<std::pair<std::string, std::string>>& devices);
    static Json failureReply(const std::string& code, const std::string& message = "");
    static Json statusReply(std::uint32_t virtualID, std::optional<std::pair<int, int>> record);
    void bluetooth(bool on);

    NativeSystem scriptedSystem();

    zd::test::VirtualRuntime rt;
    ScriptedRunner runner;
    std::optional<bool> session = true;
    std::optional<bool> wifi = true;
};

}  // namespace zd::controller::testing
