/*
 * Builds the private bundle a test runs the native backend in, and two ways of scripting what the
 * backend hears. With real processes, a symlink in the bundle chooses the real or the fake agent,
 * and the fake's script and log lie beside that link. In virtual time, a coroutine takes the place
 * of the process runner and looks up queued answers by key. Journal lines, preferences, answers,
 * use counts and the run log sit behind shared pointers, so a system built early still sees what
 * the test changes later.
 */
#include "Tests/ZendriftController/Harness.hpp"

namespace zd::controller::testing {

std::string replyLine(const Json& object) { return "ZENDRIFT_NATIVE " + json::dumpCompact(object); }

JournalSink JournalLines::sink() {
    // Captures the shared pointer by value, so a sink stays usable after its JournalLines is gone,
    // and clear() empties the same list the sink writes to.
    return [lines = lines_](std::string_view event, std::string_view detail) {
        lines->emplace_back(std::string(event), std::string(detail));
    };
}

Lines JournalLines::named(std::string_view prefix) const {
    Lines out;
    for (const auto& l : *lines_)
        if (l.first.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

BundleTest::BundleTest() {
    sim::registerBuiltInServices();
    std::filesystem::create_directories(bundle / "Contents" / "MacOS");
    std::filesystem::create_directories(bundle / "Contents" / "Resources");
    std::filesystem::create_symlink(ZD_BUNDLE_TOOLS_DIR, bundle / "Contents" / "Resources" / "Tools");
    useAgent(ZD_NATIVE_AGENT);
}

BundleTest::~BundleTest() = default;

void BundleTest::useAgent(const std::filesystem::path& binary) {
    // The constructor calls this before any link exists, so a failed removal is ignored. The
    // removal must come first because create_symlink throws when the name is taken.
    std::error_code ignored;
    std::filesystem::remove(agentFile(), ignored);
    std::filesystem::create_symlink(binary, agentFile());
}

void BundleTest::scriptAgent(const Json& script) {
    useAgent(ZD_FAKE_NATIVE_AGENT);
    files::writeFileAtomic(agentFile().parent_path() / "fake-agent.json", json::dumpCompact(script));
}

std::vector<std::vector<std::string>> BundleTest::agentRuns() const {
    std::vector<std::vector<std::string>> runs;
    const auto text = files::readFileIfExists(agentFile().parent_path() / "fake-agent.log", 1 << 20).value_or("");
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        auto line = json::parse(std::string_view(text).substr(start, end - start));
        std::vector<std::string> run;
        // Element 0 of each logged line is skipped so that the command word comes first:
        // ["x","layout","two words"] becomes {"layout","two words"}.
        for (std::size_t i = 1; i < line.size(); ++i) run.push_back(line[i].get<std::string>());
        runs.push_back(std::move(run));
        start = end + 1;
    }
    return runs;
}

NativeSystem BundleTest::system(asio::any_io_executor main) {
    NativeSystem s = NativeSystem::standard(main, main);
    s.journal = journal.sink();
    s.universal.journal = journal.sink();
    // Reads through the shared pointer on each call, so a test can change the preferences after
    // building the system.
    s.universal.readPreferences = [p = preferences] { return *p; };
    return s;
}

ScriptedRunner::ScriptedRunner(std::shared_ptr<std::vector<std::string>> log) : log_(std::move(log)) {}

void ScriptedRunner::answer(const std::string& key, Answer a) { (*answers_)[key].push_back(std::move(a)); }

void ScriptedRunner::reply(const std::string& command, const Json& object, std::int32_t status) {
    const bool ok = object.value("success", false);
    // A negative status means the exit code follows the reply: 0 for success, 1 for a failure or a
    // reply without "success".
    answer(command, Answer{{replyLine(object), status >= 0 ? status : (ok ? 0 : 1)}});
}

void ScriptedRunner::fail(const std::string& key, std::exception_ptr failure) {
    answer(key, Answer{{}, 0, std::move(failure)});
}

std::size_t ScriptedRunner::count(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& l : *log_) n += l.rfind(prefix, 0) == 0;
    return n;
}

core::ProcessRunner::Function ScriptedRunner::function() const {
    // Shares the tables instead of copying them: answers queued after this function was handed out
    // are still found.
    return [log = log_, answers = answers_, used = used_](Op op, std::string tool, std::vector<std::string> args,
                                                         double timeout) {
        return run(log, answers, used, std::move(op), std::move(tool), std::move(args), timeout);
    };
}

// Static and by value, because a suspended coroutine must not depend on the runner or the calling
// lambda still being there.
Awaitable<core::ProcessResult> ScriptedRunner::run(std::shared_ptr<std::vector<std::string>> log,
                                                   std::shared_ptr<Table> answers,
                                                   std::shared_ptr<std::map<std::string, std::size_t>> used, Op op,
                                                   std::string tool, std::vector<std::string> args, double timeout) {
    const bool agent = std::string_view(tool).ends_with("/zendrift-native");
    std::string entry = agent ? "" : tool;
    if (agent)
        for (const auto& a : args) entry += (entry.empty() ? "" : " ") + a;
    const std::string key = agent ? args.at(0) : tool;
    const double limit = core::OperationBudget::timeout(op, timeout);
    // Logged before the lookup, so a command with nothing scripted still counts as a run.
    log->push_back(entry);
    auto it = answers->find(key);
    if (it == answers->end() || it->second.empty()) throw LaunchError(tool, ENOENT);
    auto& n = (*used)[key];
    // With two answers, three calls get indices 0, 1 and 1. The answer is copied because the test
    // may queue more during the sleep below and move the vector's elements.
    const auto a = it->second[std::min(n, it->second.size() - 1)];
    // Counted before any suspension, so overlapping calls with the same key take successive
    // answers.
    ++n;
    // With a limit of 20, a delay of 30 sleeps 20 and then times out, while a delay of exactly 20
    // still answers.
    if (a.delay > limit) {
        co_await zd::sleep(op, limit);
        throw core::ControllerFailure::reported("TIMEOUT", "操作等待超时", "检查应用是否被授权弹窗阻塞；处理弹窗后重试。");
    }
    if (a.delay > 0) co_await zd::sleep(op, a.delay);
    if (a.failure) std::rethrow_exception(a.failure);
    co_return a.result;
}

ScriptedBackendTest::ScriptedBackendTest() = default;
ScriptedBackendTest::~ScriptedBackendTest() = default;

Json ScriptedBackendTest::inspectReply(core::LinkState sidecar, std::uint32_t virtualID, bool layout, std::uint32_t display) {
    return {{"version", 1},      {"success", true},           {"sidecar", core::rawValue(sidecar)},
            {"displayID", display}, {"virtualID", virtualID}, {"virtualReady", virtualID != 0},
            {"layoutReady", layout}};
}

Json ScriptedBackendTest::devicesReply(const std::vector<std::pair<std::string, std::string>>& devices) {
    Json list = Json::array();
    for (const auto& [id, name] : devices) list.push_back({{"id", id}, {"name", name}});
    return {{"version", 1}, {"success", true}, {"devices", list}};
}

Json ScriptedBackendTest::failureReply(const std::string& code, const std::string& message) {
    Json j = {{"version", 1}, {"success", false}, {"code", code}};
    // An empty message leaves the key out altogether, which lets a test give a failure that has
    // only a code.
    if (!message.empty()) j["message"] = message;
    return j;
}

Json ScriptedBackendTest::statusReply(std::uint32_t virtualID, std::optional<std::pair<int, int>> record) {
    Json j = {{"version", 1}, {"success", true}, {"virtualID", virtualID}, {"virtualReady", virtualID != 0}};
    j["agent"] = record ? Json{{"pid", 4321}, {"width", record->first}, {"height", record->second}} : Json::object();
    return j;
}

void ScriptedBackendTest::bluetooth(bool on) {
    const Json profile = {
        {"SPBluetoothDataType", {{{"controller_properties", {{"controller_state", on ? "attrib_on" : "attrib_off"}}}}}}};
    // Each call queues one more answer. After bluetooth(true) and bluetooth(false) with no run
    // between, the first run reads on and later ones read off.
    runner.answer("/usr/sbin/system_profiler", {{json::dumpCompact(profile), 0}});
}

NativeSystem ScriptedBackendTest::scriptedSystem() {
    auto s = system(rt.executor());
    s.runner = runner.function();
    // Reads the fixture's member at each call, so a test can flip it midway; the system must not
    // be used after the fixture is gone.
    s.sessionReady = [this] { return session; };
    s.wifiPower = [this] { return wifi; };
    auto universal = UniversalControlSystem::standard(rt.executor(), rt.clock());
    universal.journal = journal.sink();
    // The reader is taken from the old universal part, so this has to happen before that part is
    // replaced.
    universal.readPreferences = s.universal.readPreferences;
    s.universal = universal;
    return s;
}

}  // namespace zd::controller::testing
