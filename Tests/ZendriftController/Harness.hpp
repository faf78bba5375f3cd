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
inline std::string replyLine(const Json& object) { return "ZENDRIFT_NATIVE " + json::dumpCompact(object); }

// The journal lines in the order they were written.
class JournalLines {
public:
    JournalSink sink() {
        return [lines = lines_](std::string_view event, std::string_view detail) {
            lines->emplace_back(std::string(event), std::string(detail));
        };
    }
    const Lines& all() const { return *lines_; }
    Lines named(std::string_view prefix) const {
        Lines out;
        for (const auto& l : *lines_)
            if (l.first.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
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
    BundleTest() {
        sim::registerBuiltInServices();
        std::filesystem::create_directories(bundle / "Contents" / "MacOS");
        std::filesystem::create_directories(bundle / "Contents" / "Resources");
        std::filesystem::create_symlink(ZD_BUNDLE_TOOLS_DIR, bundle / "Contents" / "Resources" / "Tools");
        useAgent(ZD_NATIVE_AGENT);
    }

    std::filesystem::path agentFile() const { return bundle / "Contents" / "MacOS" / "zendrift-native"; }
    void useAgent(const std::filesystem::path& binary) {
        std::error_code ignored;
        std::filesystem::remove(agentFile(), ignored);
        std::filesystem::create_symlink(binary, agentFile());
    }
    // The scripted fake from now on, with this script (see Tests/Fixtures/FakeNativeAgent).
    void scriptAgent(const Json& script) {
        useAgent(ZD_FAKE_NATIVE_AGENT);
        files::writeFileAtomic(agentFile().parent_path() / "fake-agent.json", json::dumpCompact(script));
    }
    // The argument lists the fake was started with, in order (the command word first).
    std::vector<std::vector<std::string>> agentRuns() const {
        std::vector<std::vector<std::string>> runs;
        const auto text = files::readFileIfExists(agentFile().parent_path() / "fake-agent.log", 1 << 20).value_or("");
        std::size_t start = 0;
        while (start < text.size()) {
            const auto end = text.find('\n', start);
            auto line = json::parse(std::string_view(text).substr(start, end - start));
            std::vector<std::string> run;
            for (std::size_t i = 1; i < line.size(); ++i) run.push_back(line[i].get<std::string>());
            runs.push_back(std::move(run));
            start = end + 1;
        }
        return runs;
    }

    NativeSystem system(asio::any_io_executor main = {}) {
        NativeSystem s = NativeSystem::standard(main, main);
        s.journal = journal.sink();
        s.universal.journal = journal.sink();
        s.universal.readPreferences = [p = preferences] { return *p; };
        return s;
    }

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

    explicit ScriptedRunner(std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>())
        : log_(std::move(log)) {}

    // Later answers of the same key are used in turn; the last one repeats.
    void answer(const std::string& key, Answer a) { (*answers_)[key].push_back(std::move(a)); }
    void reply(const std::string& command, const Json& object, std::int32_t status = -1) {
        const bool ok = object.value("success", false);
        answer(command, Answer{{replyLine(object), status >= 0 ? status : (ok ? 0 : 1)}});
    }
    void fail(const std::string& key, std::exception_ptr failure) { answer(key, Answer{{}, 0, std::move(failure)}); }

    const std::vector<std::string>& log() const { return *log_; }
    std::shared_ptr<std::vector<std::string>> sharedLog() const { return log_; }
    std::size_t count(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& l : *log_) n += l.rfind(prefix, 0) == 0;
        return n;
    }

    core::ProcessRunner::Function function() const {
        return [log = log_, answers = answers_, used = used_](Op op, std::string tool, std::vector<std::string> args,
                                                             double timeout) {
            return run(log, answers, used, std::move(op), std::move(tool), std::move(args), timeout);
        };
    }

private:
    using Table = std::map<std::string, std::vector<Answer>>;
    static Awaitable<core::ProcessResult> run(std::shared_ptr<std::vector<std::string>> log,
                                              std::shared_ptr<Table> answers, std::shared_ptr<std::map<std::string, std::size_t>> used,
                                              Op op, std::string tool, std::vector<std::string> args, double timeout) {
        const bool agent = std::string_view(tool).ends_with("/zendrift-native");
        std::string entry = agent ? "" : tool;
        if (agent)
            for (const auto& a : args) entry += (entry.empty() ? "" : " ") + a;
        const std::string key = agent ? args.at(0) : tool;
        const double limit = core::OperationBudget::timeout(op, timeout);
        log->push_back(entry);
        auto it = answers->find(key);
        if (it == answers->end() || it->second.empty()) throw LaunchError(tool, ENOENT);
        auto& n = (*used)[key];
        const auto a = it->second[std::min(n, it->second.size() - 1)];
        ++n;
        if (a.delay > limit) {
            co_await zd::sleep(op, limit);
            throw core::ControllerFailure::reported("TIMEOUT", "操作等待超时",
                                                    "检查应用是否被授权弹窗阻塞；处理弹窗后重试。");
        }
        if (a.delay > 0) co_await zd::sleep(op, a.delay);
        if (a.failure) std::rethrow_exception(a.failure);
        co_return a.result;
    }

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
    static Json inspectReply(core::LinkState sidecar, std::uint32_t virtualID, bool layout, std::uint32_t display = 0) {
        return {{"version", 1},      {"success", true},           {"sidecar", core::rawValue(sidecar)},
                {"displayID", display}, {"virtualID", virtualID}, {"virtualReady", virtualID != 0},
                {"layoutReady", layout}};
    }
    static Json devicesReply(const std::vector<std::pair<std::string, std::string>>& devices) {
        Json list = Json::array();
        for (const auto& [id, name] : devices) list.push_back({{"id", id}, {"name", name}});
        return {{"version", 1}, {"success", true}, {"devices", list}};
    }
    static Json failureReply(const std::string& code, const std::string& message = "") {
        Json j = {{"version", 1}, {"success", false}, {"code", code}};
        if (!message.empty()) j["message"] = message;
        return j;
    }
    static Json statusReply(std::uint32_t virtualID, std::optional<std::pair<int, int>> record) {
        Json j = {{"version", 1}, {"success", true}, {"virtualID", virtualID}, {"virtualReady", virtualID != 0}};
        j["agent"] = record ? Json{{"pid", 4321}, {"width", record->first}, {"height", record->second}} : Json::object();
        return j;
    }
    void bluetooth(bool on) {
        const Json profile = {{"SPBluetoothDataType", {{{"controller_properties", {{"controller_state", on ? "attrib_on" : "attrib_off"}}}}}}};
        runner.answer("/usr/sbin/system_profiler", {{json::dumpCompact(profile), 0}});
    }

    NativeSystem scriptedSystem() {
        auto s = system(rt.executor());
        s.runner = runner.function();
        s.sessionReady = [this] { return session; };
        s.wifiPower = [this] { return wifi; };
        auto universal = UniversalControlSystem::standard(rt.clock());
        universal.journal = journal.sink();
        universal.readPreferences = s.universal.readPreferences;
        s.universal = universal;
        return s;
    }

    zd::test::VirtualRuntime rt;
    ScriptedRunner runner;
    std::optional<bool> session = true;
    std::optional<bool> wifi = true;
};

}  // namespace zd::controller::testing
