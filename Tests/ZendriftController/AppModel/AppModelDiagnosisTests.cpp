// The connection diagnosis and the diagnostics export, in virtual time over a scripted agent.
#include <gtest/gtest.h>

#include "ControllerCore/Model/Failure.hpp"
#include "Tests/ZendriftController/AppModel/AppModelSetupHarness.hpp"

namespace zd::controller::testing {
namespace {

class AppModelDiagnosis : public AppModelSetupTest {
protected:
    // Scripts a source for each outside fact a diagnosis gathers: Bluetooth on, Sidecar
    // disconnected with one device in the list, and no USB device. Only the firewall varies: true
    // answers with State = 1, false with the DISABLED text. Tests may replace a single answer
    // afterwards.
    void scriptEnvironment(bool firewallBlocks) {
        bluetooth(true);
        runner.reply("inspect", inspectReply(core::LinkState::disconnected, 0, false));
        runner.reply("devices", devicesReply({{testDeviceID, "客厅 iPad"}}));
        runner.answer("/usr/libexec/ApplicationFirewall/socketfilterfw",
                      {{firewallBlocks ? "Firewall is set to block all non-essential incoming connections (State = 1) enabled"
                                       : "Block all DISABLED! disabled",
                        0}});
        // The empty array is a valid property list without devices, so usbIPadPresent becomes
        // false rather than absent.
        runner.answer("/usr/sbin/ioreg", {{"<plist version=\"1.0\"><array/></plist>", 0}});
    }
    Json exported(const std::filesystem::path& at) const { return json::parse(files::readFile(at, 1 << 20)); }
    // Creating the folder is repeatable: create_directories does nothing when it already exists,
    // so a test may call this more than once.
    std::filesystem::path exportFolder() const {
        auto f = folder.path() / "exports";
        std::filesystem::create_directories(f);
        return f;
    }
};

TEST_F(AppModelDiagnosis, TheDemoChecklistComesAtOnceWithoutAnyProcess) {
    auto c = realConfiguration();
    c.demo = true;
    writeConfiguration(c);
    launch();
    rt.run(model->diagnosis().diagnose(rt.op()));
    ASSERT_TRUE(model->diagnosis().report());
    // The whole environment is compared with one built from the time alone, so a single gathered
    // fact would break the equality. The times match because the clock is virtual.
    EXPECT_EQ(model->diagnosis().report()->environment, core::ConnectionEnvironment(rt.wallNow()));
    EXPECT_EQ(model->diagnosis().report()->conditions.size(), 12u);
    EXPECT_FALSE(model->diagnosis().busy());
    // The scripted runner logs the processes asked of it; an empty log shows that the demo
    // answered without one.
    EXPECT_TRUE(runner.log().empty());
}

TEST_F(AppModelDiagnosis, ARealDiagnosisGathersTheFactsAndAFailedOneKeepsTheLastChecklist) {
    writeConfiguration(realConfiguration());
    launch();
    scriptEnvironment(true);
    rt.run(model->diagnosis().diagnose(rt.op()));
    ASSERT_TRUE(model->diagnosis().report());
    // This is a copy, since the report is compared with it after two further diagnoses.
    const auto first = *model->diagnosis().report();
    EXPECT_EQ(first.environment.sessionReady, true);
    EXPECT_EQ(first.environment.bluetoothOn, true);
    EXPECT_EQ(first.environment.sidecarDiscovered, true);
    EXPECT_EQ(first.environment.sidecarConnected, false);
    EXPECT_EQ(first.environment.firewallBlocksAll, true);
    EXPECT_EQ(first.environment.usbIPadPresent, false);
    EXPECT_FALSE(model->diagnosis().busy());

    // A diagnosis while the engine works is ignored, not queued.
    runner.answer("inspect", {{replyLine(inspectReply(core::LinkState::disconnected, 0, false)), 0}, 5});
    auto engine = model->engine();
    spawn(rt.executor(), rt.op(), [engine](Op op) { return inspectHolding(engine, op); });
    rt.runReady();
    ASSERT_TRUE(engine->isBusy());
    // The log size is taken after the engine's own process has started, so an equal size later
    // means the ignored diagnosis started nothing.
    const auto runs = runner.log().size();
    rt.run(model->diagnosis().diagnose(rt.op()));
    EXPECT_EQ(runner.log().size(), runs);
    rt.advance(6);

    // The budget of the Bluetooth reading runs out: the gathering fails as a whole.
    runner.fail("/usr/sbin/system_profiler",
                std::make_exception_ptr(core::ControllerFailure(FailureCode::wakeRecoveryTimeout)));
    rt.run(model->diagnosis().diagnose(rt.op()));
    EXPECT_EQ(model->diagnosis().report(), first);
    EXPECT_FALSE(model->diagnosis().busy());
    EXPECT_EQ(model->engine()->events().back().message,
              std::string(Diagnosis::failedPrefix) +
                  core::ControllerFailure(FailureCode::wakeRecoveryTimeout).message());
}

TEST_F(AppModelDiagnosis, TheExportWritesTheStateWithoutAbsentKeysAndReplacesAnExistingFile) {
    writeConfiguration(realConfiguration());
    launch();
    const auto target = exportFolder() / "诊断.json";
    // The old content is long filler that is not JSON: if any of it survived the export, the parse
    // below would throw.
    files::writeFileAtomic(target, std::string(10000, 'x'));

    // Cancelled: nothing happens.
    rt.run(model->diagnosis().exportDiagnostics(rt.op()));
    // A panel was shown although no answer was scripted, so the untouched target comes from the
    // cancelled panel and not from an export that never got that far.
    ASSERT_EQ(presenter->shownPanels().size(), 1u);
    EXPECT_EQ(presenter->shownPanels()[0].fileName, "Orvo诊断.json");
    EXPECT_EQ(presenter->shownPanels()[0].title, "");
    EXPECT_EQ(files::readFile(target, 1 << 20), std::string(10000, 'x'));

    // Right after launch: no failure and no checklist.
    presenter->answerSavePanel(target);
    rt.run(model->diagnosis().exportDiagnostics(rt.op()));
    const auto text = files::readFile(target, 1 << 20);
    // Searching the raw text covers nested objects too: an absent value must leave its key out at
    // every depth instead of being written as null.
    EXPECT_EQ(text.find("null"), std::string::npos);
    const auto plain = json::parse(text);
    std::vector<std::string> keys;
    for (auto it = plain.begin(); it != plain.end(); ++it) keys.push_back(it.key());
    // The full list is compared, so an extra key such as failure or connectionReport fails here
    // just as a missing one does.
    EXPECT_EQ(keys, (std::vector<std::string>{"applicationVersion", "demo", "events", "generatedAt", "snapshot", "state",
                                              "system", "wakeRecovery"}));
    EXPECT_EQ(plain["applicationVersion"], "1.4");
    EXPECT_EQ(plain["system"], systemName);
    EXPECT_EQ(plain["demo"], false);
    EXPECT_EQ(plain["state"], model->engine()->phase().title());
    EXPECT_DOUBLE_EQ(plain["generatedAt"].get<double>(), rt.wallNow().sinceReference);
    EXPECT_EQ(plain["snapshot"], model->engine()->snapshot().toJson());
    EXPECT_EQ(plain["wakeRecovery"], model->recovery().status().toJson());
    EXPECT_TRUE(plain["wakeRecovery"]["attempts"].is_number_integer());
    ASSERT_EQ(plain["events"].size(), model->engine()->events().size());
    const auto& event = plain["events"].back();
    EXPECT_EQ(event, model->engine()->events().back().toJson());
    // The identifier is written with uppercase hex digits; one lowercase a to f would be found
    // here.
    EXPECT_EQ(event["id"].get<std::string>().find_first_of("abcdef"), std::string::npos);
    // One member per line, indented.
    EXPECT_NE(text.find("\n  \"applicationVersion\": \"1.4\",\n"), std::string::npos);

    // After a failed switch and a diagnosis both appear.
    scriptEnvironment(false);
    // The diagnosis must run while inspect still gives its good reply. The failing reply replaces
    // it only afterwards, so that the transition is what fails.
    rt.run(model->diagnosis().diagnose(rt.op()));
    runner.reply("inspect", failureReply("INSPECT_FAILED", "无法检查"));
    auto engine = model->engine();
    EXPECT_FALSE(rt.run(transitionHolding(engine, rt.op(), core::DriftMode::mac)));
    ASSERT_TRUE(engine->failure());
    presenter->answerSavePanel(target);
    rt.run(model->diagnosis().exportDiagnostics(rt.op()));
    const auto full = exported(target);
    EXPECT_EQ(full["failure"], engine->failure()->toJson());
    EXPECT_EQ(full["connectionReport"], model->diagnosis().report()->toJson());
    EXPECT_EQ(full["connectionReport"]["environment"]["firewallBlocksAll"], false);
    EXPECT_FALSE(full["connectionReport"]["environment"].contains("discoveryError"));
    // The eight keys of the plain export plus failure and connectionReport make ten.
    EXPECT_EQ(full.size(), 10u);
}

TEST_F(AppModelDiagnosis, AFailedWriteIsAnEventAndLeavesNoFileBehind) {
    writeConfiguration(realConfiguration());
    auto e = environment();
    // Without a short version the export falls back to "unknown", which the last step of this test
    // checks.
    e.shortVersion.reset();
    e.presenter = presenter;
    model = AppModel::make(std::move(e));
    const auto exports = exportFolder();
    // A folder stands where the file would go: the staged copy cannot take its place.
    std::filesystem::create_directories(exports / "诊断.json" / "inside");
    presenter->answerSavePanel(exports / "诊断.json");
    rt.run(model->diagnosis().exportDiagnostics(rt.op()));
    const auto last = model->engine()->events().back().message;
    // rfind with position 0 can match only at the start, so this tests for the prefix while
    // leaving the rest of the message, the error itself, open.
    EXPECT_EQ(last.rfind(std::string(Diagnosis::exportFailedPrefix), 0), 0u) << last;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(exports)) names.push_back(entry.path().filename());
    // The blocking folder is the only entry left, so the staged copy was removed after the
    // failure.
    EXPECT_EQ(names, (std::vector<std::string>{"诊断.json"}));
    EXPECT_TRUE(std::filesystem::is_directory(exports / "诊断.json"));

    // A missing folder fails the same way; a good one gets "unknown" as the version.
    presenter->answerSavePanel(exports / "missing" / "诊断.json");
    rt.run(model->diagnosis().exportDiagnostics(rt.op()));
    EXPECT_EQ(model->engine()->events().back().message.rfind(std::string(Diagnosis::exportFailedPrefix), 0), 0u);
    // The export does not create parent folders; it reports the failure and leaves the path as it
    // was.
    EXPECT_FALSE(std::filesystem::exists(exports / "missing"));
    presenter->answerSavePanel(exports / "好.json");
    rt.run(model->diagnosis().exportDiagnostics(rt.op()));
    EXPECT_EQ(exported(exports / "好.json")["applicationVersion"], "unknown");
}

}  // namespace
}  // namespace zd::controller::testing
