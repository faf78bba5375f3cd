// Universal Control scripting over the simulated settings application, in virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ControllerCore/Model/Failure.hpp"
#include "SimWorld/Accessibility.hpp"
#include "SimWorld/Settings.hpp"
#include "SimWorld/SimStore.hpp"
#include "Support/SafeFile.hpp"
#include "Support/VirtualRuntime.hpp"
#include "Platform/Workspace.hpp"
#include "Tests/ControllerCore/AsyncOutcome.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"
#include "Tests/ZendriftController/Harness.hpp"
#include "UCPreferencesBridge/UCPreferencesBridge.hpp"
#include "ZendriftController/Model/UniversalControl/UniversalControl.hpp"

namespace zd::controller {
namespace {

using core::LinkState;
using core::test::failureOf;
using core::test::outcome;
using sim::SettingsElement;
using testing::Lines;

const std::string ipad = "书房的 iPad";
// The part of a lookup line that describes the simulated window: one window of five elements, one
// of them a pop-up that is recognised by name. The expected texts depend on that shape and change
// with it.
const std::string entryDetail = "pid=4242; windowRead=0; allWindows=1; windows=1; nodes=5; popups=1; named=1; ids=AXPopUpButton:plus";

SettingsElement row(const std::string& title, std::optional<std::string> mark = std::nullopt) {
    return sim::menuRow(title, std::move(mark));
}

class UniversalControlTest : public ::testing::Test {
protected:
    UniversalControlTest() {
        sim::registerBuiltInServices();
        store.put(sim::AccessibilityState{true, 0});
    }

    // The settings application running with the Displays window and these device rows.
    void settings(std::vector<SettingsElement> mirror, std::vector<SettingsElement> keyboard) {
        // Builds the state anew, so errors, delays and pending toggles from an earlier arrangement
        // do not carry over.
        auto s = sim::UniversalControlState::initial();
        s.running = true;
        s.windows = {sim::displaysWindow(mirror, keyboard)};
        store.put(s);
    }
    void edit(const std::function<void(sim::UniversalControlState&)>& change) {
        store.modify<sim::UniversalControlState>(change);
    }
    // The keyboard section's row for the iPad.
    SettingsElement* keyboardRow(sim::UniversalControlState& s) {
        auto& rows = s.windows[0].children[0].children[2].menu[0].children;
        // Searches from the end because the keyboard rows come after the mirror rows; with the
        // same name in both sections the last match is the keyboard one. The pointer leads into
        // the given state, and callers use it without a check, so the row has to be there.
        for (std::size_t i = rows.size(); i-- > 0;)
            if (rows[i].title == ipad) return &rows[i];
        return nullptr;
    }
    std::optional<std::string> mark() {
        auto s = store.get<sim::UniversalControlState>();
        // Applies just the toggles due by the virtual time, on a copy, so a press whose delay has
        // not passed is not visible yet.
        s.applyDue(rt.now());
        return keyboardRow(s)->mark;
    }

    UniversalControlSystem system() {
        auto s = UniversalControlSystem::standard(rt.executor(), rt.clock());
        s.journal = journal.sink();
        // Reads the fixture's member at each call, so a test can change the preferences without
        // making a new object.
        s.readPreferences = [this] { return preferences; };
        s.openURL = [this](std::string_view url) {
            opened.emplace_back(url);
            // The address is recorded even when the settings are kept closed. In that case nothing
            // is opened and the caller is told that it failed.
            return !keepSettingsClosed && platform::openURL(url, rt.executor());
        };
        return s;
    }

    zd::test::VirtualRuntime rt;
    files::TemporaryDirectory folder = files::TemporaryDirectory::create("zd-uc-test-");
    // Set before the store and the tested object are made, and pointing at the same folder as the
    // store, so the simulated services and the test share one world.
    zd::testing::ScopedEnv simEnv{"ZENDRIFT_SIM_ROOT", (folder.path() / "sim").c_str()};
    sim::SimStore store{folder.path() / "sim"};
    testing::JournalLines journal;
    std::vector<std::string> opened;
    bool keepSettingsClosed = false;
    Json preferences = {{"supported", true}, {"enabled", true}};
    // Stays the last member: system() already uses the runtime and the journal while this one is
    // being built, and members are built in the order they are declared.
    UniversalControl uc{system()};
};

TEST_F(UniversalControlTest, ReadsTheMarkOfTheRowInTheKeyboardSection) {
    settings({row(ipad)}, {row(ipad, "✓")});
    const double start = rt.now();
    EXPECT_EQ(rt.run(uc.state(rt.op(), ipad, std::nullopt)), LinkState::connected);
    EXPECT_NEAR(rt.now() - start, 0.45, 1e-6);  // one attempt: 250 ms, the press, 200 ms
    EXPECT_EQ(opened, std::vector<std::string>{std::string(UniversalControl::displaysPage)});
    // A reading made on request is also kept as the current observation, which passiveState
    // answers from without opening the settings.
    EXPECT_EQ(uc.observation.current(rt.wallNow()), LinkState::connected);
    const std::string found = "target-found; menus=2; rows=4; " + entryDetail;
    EXPECT_EQ(journal.named("uc.lookup"), (Lines{{"uc.lookup", found}, {"uc.lookup.result", "found=true; " + found}}));
    EXPECT_EQ(journal.named("uc.mark.read"), (Lines{{"uc.mark.read", "result=0; hasValue=true; stringValue=true"}}));
    // The menu was closed again.
    EXPECT_FALSE(store.get<sim::UniversalControlState>().windows[0].children[0].children[2].menuOpen);

    // Spaces only, or no mark, read as not linked.
    edit([&](auto& s) { keyboardRow(s)->mark = "  \n"; });
    EXPECT_EQ(rt.run(uc.state(rt.op(), ipad, std::nullopt)), LinkState::disconnected);
    edit([&](auto& s) { keyboardRow(s)->mark.reset(); });
    EXPECT_EQ(rt.run(uc.state(rt.op(), ipad, std::nullopt)), LinkState::disconnected);
    // A missing value is an answer and not a failure: the row was read and has no mark, so it
    // counts as not linked.
    EXPECT_EQ(journal.named("uc.mark.read").back().second, "result=-25212; hasValue=false; stringValue=false");
    // A mark that is a number and not text cannot be interpreted, so the state is unknown and not
    // guessed. The earlier reading stops being current too.
    edit([&](auto& s) { keyboardRow(s)->markNumber = 1; });
    EXPECT_EQ(rt.run(uc.state(rt.op(), ipad, std::nullopt)), LinkState::unknown);
    EXPECT_EQ(uc.observation.current(rt.wallNow()), LinkState::unknown);
}

TEST_F(UniversalControlTest, LookupsThatFindNoTargetFailWithWhatTheySaw) {
    // One arrangement of the settings application with the failure it leads to. The last field is
    // the full journal text, so each case also fixes what a person can learn from the log.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* code;
        const char* message;
        std::string lastDetail;
    };
    // The counts tell the cases apart. One matching row counts twice here: the name only in the
    // mirror section gives exact=2 with scoped=0, and two keyboard rows of that name give exact=4
    // and scoped=4. Neither has a single target, so no row is chosen.
    const Case cases[] = {
        {"settings not running",
         [&] { keepSettingsClosed = true; },
         "UC_UNREADABLE", "暂时无法读取系统显示器窗口", "settings-process-missing"},
        {"a window titled in a third language",
         [&] {
             settings({}, {row(ipad)});
             // The window is still listed, but its title is not one the lookup knows, hence
             // allWindows=1 beside windows=0.
             edit([](auto& s) { s.windows[0].title = "Bildschirme"; });
         },
         "UC_UNREADABLE", "暂时无法读取系统显示器窗口",
         "entry-unresolved; pid=4242; windowRead=0; allWindows=1; windows=0; nodes=0; popups=0; named=0; ids="},
        {"two pop-ups, neither named",
         [&] {
             settings({}, {row(ipad)});
             edit([](auto& s) {
                 auto& group = s.windows[0].children[0];
                 group.children[2].identifier = "displays";
                 group.children[2].description.reset();
                 // The copy is one more element, so the detail has 6 nodes and 2 pop-ups in place
                 // of 5 and 1. With neither of them named, the lookup cannot pick one.
                 group.children.push_back(group.children[2]);
             });
         },
         "UC_UNREADABLE", "暂时无法读取键鼠连接菜单",
         "entry-unresolved; pid=4242; windowRead=0; allWindows=1; windows=1; nodes=6; popups=2; named=0; "
         "ids=AXPopUpButton:displays,AXPopUpButton:displays"},
        {"a pop-up without a menu",
         [&] {
             settings({}, {row(ipad)});
             edit([](auto& s) { s.windows[0].children[0].children[2].menu.clear(); });
         },
         "UC_UNREADABLE", "暂时无法读取键鼠连接菜单",
         "target-unresolved; menus=0; rows=0; keyboard=0; exact=0; scoped=0; " + entryDetail},
        {"the iPad only in the mirror section",
         [&] { settings({row(ipad)}, {row("客厅的 iPad")}); },
         "UC_TARGET_NOT_FOUND", "未能在“连接键盘和鼠标”区域找到目标 iPad",
         "target-unresolved; menus=2; rows=8; keyboard=2; exact=2; scoped=0; " + entryDetail},
        {"one name twice in the keyboard section",
         [&] { settings({}, {row(ipad), row(ipad, "✓")}); },
         "UC_TARGET_NOT_FOUND", "未能在“连接键盘和鼠标”区域找到目标 iPad",
         "target-unresolved; menus=2; rows=8; keyboard=2; exact=4; scoped=4; " + entryDetail},
        {"a press of the pop-up that fails",
         [&] {
             settings({}, {row(ipad)});
             // The pop-up itself refuses the press, so the menu is never opened and the detail
             // ends at that step with the error it returned.
             edit([](auto& s) { s.windows[0].children[0].children[2].pressError = -25200; });
         },
         "UC_UNREADABLE", "暂时无法读取键鼠连接菜单", "entry-press=-25200; " + entryDetail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the simulated settings back to their initial state, so no title, menu or error from
        // the case before remains. The arrangement runs after all the resets because it may set
        // them again.
        store.write(sim::UniversalControlState::service, sim::UniversalControlState::initial().toJson());
        keepSettingsClosed = false;
        journal.clear();
        c.arrange();
        const double start = rt.now();
        const auto failure = failureOf(rt, uc.state(rt.op(), ipad, std::nullopt));
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->codeText(), c.code);
        EXPECT_EQ(failure->message(), c.message);
        // The lookup keeps trying for 12 s of virtual time before it gives up; the margin leaves
        // room for the last attempt.
        EXPECT_NEAR(rt.now() - start, 12, 0.5);
        // The same detail every attempt: one line, then the result.
        EXPECT_EQ(journal.named("uc.lookup"),
                  (Lines{{"uc.lookup", c.lastDetail}, {"uc.lookup.result", "found=false; " + c.lastDetail}}));
    }
}

TEST_F(UniversalControlTest, ARefusedWindowReadEndsTheLookupAtOnce) {
    settings({}, {row(ipad)});
    edit([](auto& s) { s.windowsError = -25211; });
    // An earlier good reading is put in place first, so the check below shows that the refusal
    // takes it away.
    uc.observation.record(LinkState::connected, rt.wallNow());
    const auto failure = failureOf(rt, uc.state(rt.op(), ipad, std::nullopt));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->codeText(), "ACCESSIBILITY_REQUIRED");
    EXPECT_EQ(uc.observation.current(rt.wallNow()), LinkState::unknown);
    const std::string detail = "window-access-denied; pid=4242; windowRead=-25211";
    // One attempt and then the result. A refused read is not tried again, unlike a window that is
    // merely not there yet.
    EXPECT_EQ(journal.named("uc.lookup"), (Lines{{"uc.lookup", detail}, {"uc.lookup.result", "found=false; " + detail}}));
}

TEST_F(UniversalControlTest, LookupLinesComeOnlyOnChangeAndAtMostEightOfThem) {
    keepSettingsClosed = true;
    // The lookup runs as a task of its own, so the test can change the window between its attempts
    // while the virtual clock is moved by hand.
    auto task = spawn(rt.executor(), rt.op(), [&](Op op) { return uc.state(op, ipad, std::nullopt); });
    // Every other attempt the window shows a different number of elements.
    for (int i = 0; i < 40; ++i) {
        rt.advance(0.25);
        if (i % 2 == 0) {
            // Sets up the window afresh before adding rows, so step i leaves exactly i extra
            // elements and each arrangement differs from the one before.
            settings({}, {});
            edit([i](auto& s) {
                for (int k = 0; k < i; ++k) s.windows[0].children.push_back(sim::menuRow("x"));
            });
        }
    }
    // The loop covers 40 × 0.25 = 10 s and this adds 5, which goes past the 12 s of the lookup.
    rt.advance(5);
    ASSERT_TRUE(task.isDone());
    const auto lines = journal.named("uc.lookup");
    // The window changes 20 times, but only eight detail lines are written, and the result line
    // makes nine.
    EXPECT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines.back().first, "uc.lookup.result");
    // Stops before the last entry, which is the result line and has a different form.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_NE(lines[i].second, lines[i - 1].second);
}

TEST_F(UniversalControlTest, TheAccessibilityTraceIsJournaledOnlyWhenItChanges) {
    settings({}, {row(ipad)});
    (void)uc.readAccessibility();
    (void)uc.readAccessibility();
    // The cached trust and the window probe both refuse now; the journal text below shows both
    // values.
    store.put(sim::AccessibilityState{false, -25211});
    EXPECT_EQ(uc.readAccessibility(), core::AccessibilityReadiness::permissionRequired);
    const auto lines = journal.named("uc.accessibility");
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines.back().second, "windowProbe=-25211; pid=4242; cachedTrust=false");
    // Three readings with one change between them give at most two lines, since an unchanged trace
    // is not written again.
    EXPECT_LE(lines.size(), 2u);
    // Without accessibility the lookup does not start, and the reading is no longer current.
    uc.observation.record(LinkState::connected, rt.wallNow());
    EXPECT_EQ(outcome(rt, uc.state(rt.op(), ipad, std::nullopt)), "ACCESSIBILITY_REQUIRED");
    EXPECT_EQ(uc.passiveState(), LinkState::unknown);
    // Accessibility is checked before the settings are opened, so nobody sees a window come up for
    // a lookup that cannot work.
    EXPECT_TRUE(opened.empty());
}

TEST_F(UniversalControlTest, SetPressesTheRowAndWaitsForTheMarkInBothDirections) {
    settings({row(ipad)}, {row(ipad)});
    // The press succeeds at once but the mark follows two seconds later, so set has to sample the
    // row until it sees the change.
    edit([&](auto& s) { keyboardRow(s)->toggleDelay = 2; });
    const double start = rt.now();
    rt.run(uc.set(rt.op(), true, ipad));
    EXPECT_EQ(mark(), "✓");
    EXPECT_GE(rt.now() - start, 2.0);
    EXPECT_LT(rt.now() - start, 5.0);
    EXPECT_EQ(journal.named("uc.set.begin"), (Lines{{"uc.set.begin", "expected=connected; initial=disconnected"}}));
    // At least one sample falls before the mark changes and one after it, hence two or more lines.
    const auto observed = journal.named("uc.set.observed");
    ASSERT_GE(observed.size(), 2u);
    // The first 30 characters are exactly the sample number and the state; what follows depends on
    // timing and is left out.
    EXPECT_EQ(observed.front().second.substr(0, 30), "sample=1; state=disconnected; ");
    EXPECT_EQ(observed.back().second.substr(0, observed.back().second.find("; elapsed")),
              "sample=" + std::to_string(observed.size()) + "; state=connected");
    const auto end = journal.named("uc.set.end");
    ASSERT_EQ(end.size(), 1u);
    // The number in the end line has to agree with the observation lines written before it.
    EXPECT_EQ(end[0].second.substr(0, end[0].second.find("; elapsed=")),
              "expected=connected; samples=" + std::to_string(observed.size()));
    EXPECT_EQ(uc.passiveState(), LinkState::connected);
    // The mirror section's row was never touched.
    EXPECT_EQ(store.get<sim::UniversalControlState>().windows[0].children[0].children[2].menu[0].children[1].mark,
              std::nullopt);

    journal.clear();
    // Unsupported preferences would stop an enabling call, so a success here shows that switching
    // off does not consult them.
    preferences = {{"supported", false}};  // disabling does not ask
    rt.run(uc.set(rt.op(), false, ipad));
    EXPECT_EQ(mark(), std::nullopt);
    EXPECT_EQ(journal.named("uc.set.begin"), (Lines{{"uc.set.begin", "expected=disconnected; initial=connected"}}));
    EXPECT_EQ(uc.passiveState(), LinkState::disconnected);
}

TEST_F(UniversalControlTest, SetFailsUnverifiedWhenTheMarkComesTooLate) {
    settings({}, {row(ipad)});
    // The mark would come after 30 s, later than set is willing to wait. The press has been made,
    // so the failure says not verified rather than not clicked.
    edit([&](auto& s) { keyboardRow(s)->toggleDelay = 30; });
    EXPECT_EQ(outcome(rt, uc.set(rt.op(), true, ipad)), "UC_NOT_VERIFIED");
    EXPECT_EQ(journal.named("uc.set.end").size(), 1u);
    // The last sample is what stays recorded, not the state that was asked for.
    EXPECT_EQ(uc.observation.last()->state, LinkState::disconnected);
}

TEST_F(UniversalControlTest, SetNeverPressesBlindAndSkipsAStateAlreadyInPlace) {
    settings({}, {row(ipad)});
    // The mark cannot be read, so the current state is unknown. A press flips the mark, and
    // pressing now could just as well turn an existing link off.
    edit([&](auto& s) { keyboardRow(s)->markError = -25204; });
    const auto failure = failureOf(rt, uc.set(rt.op(), true, ipad));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->codeText(), "UC_UNREADABLE");
    EXPECT_EQ(failure->message(), "系统没有提供可识别的通用控制勾选状态");
    const auto s = store.get<sim::UniversalControlState>();
    // A press would have left a pending toggle, so an empty list proves that the row was not
    // pressed.
    EXPECT_TRUE(s.pending.empty());
    // The menu was opened for the reading and has to be closed again on the failing path too.
    EXPECT_FALSE(s.windows[0].children[0].children[2].menuOpen);

    // Already linked: no press, the reading is recorded, and no end line.
    journal.clear();
    edit([&](auto& st) {
        keyboardRow(st)->markError = -25212;
        keyboardRow(st)->mark = "✓";
    });
    rt.run(uc.set(rt.op(), true, ipad));
    EXPECT_TRUE(store.get<sim::UniversalControlState>().pending.empty());
    EXPECT_EQ(uc.passiveState(), LinkState::connected);
    EXPECT_TRUE(journal.named("uc.set.end").empty());

    // A row whose press fails.
    edit([&](auto& st) {
        keyboardRow(st)->mark.reset();
        keyboardRow(st)->pressError = -25200;
    });
    // A failing press of the row has a code of its own, while a failing press of the pop-up counts
    // as unreadable, as in the lookup cases.
    EXPECT_EQ(outcome(rt, uc.set(rt.op(), true, ipad)), "UC_CLICK_FAILED");
}

TEST_F(UniversalControlTest, EnablingWhileThePreferencesForbidItFailsBeforeTheSettingsOpen) {
    settings({}, {row(ipad)});
    // The first entry is enabled and still refused, so support is judged by itself. The last has
    // no values at all, only the reason why they could not be read.
    const std::pair<Json, const char*> cases[] = {
        {{{"supported", false}, {"enabled", true}}, "UC_UNSUPPORTED"},
        {{{"supported", true}, {"enabled", false}}, "UC_DISABLED"},
        {{{"readError", "系统框架无法加载"}}, "UC_BASICS_UNAVAILABLE"},
    };
    for (const auto& [dictionary, code] : cases) {
        preferences = dictionary;
        EXPECT_EQ(outcome(rt, uc.set(rt.op(), true, ipad)), code);
    }
    // Checked once after all the cases: none of the refusals got as far as opening the settings
    // page.
    EXPECT_TRUE(opened.empty());
}

TEST_F(UniversalControlTest, ThePassiveStateHoldsFifteenSecondsAndNoReadingFromTheFuture) {
    EXPECT_EQ(uc.passiveState(), LinkState::unknown);
    uc.observation.record(LinkState::connected, rt.wallNow());
    // At 14.9 s the reading still holds; the next step makes it 15.0, which is already too old, so
    // the limit itself is excluded.
    rt.advance(14.9);
    EXPECT_EQ(uc.passiveState(), LinkState::connected);
    rt.advance(0.1);
    EXPECT_EQ(uc.passiveState(), LinkState::unknown);
    // A time ahead of the clock, as after the clock was set back, would otherwise keep the reading
    // alive for longer than its 15 s.
    uc.observation.record(LinkState::disconnected, rt.wallNow().adding(1));
    EXPECT_EQ(uc.passiveState(), LinkState::unknown);
}

TEST_F(UniversalControlTest, BasicsMapTheReadersDictionary) {
    struct Case {
        Json dictionary;
        std::optional<bool> supported, enabled, magicEdges, automaticReconnect;
        std::optional<std::string> readError;
    };
    // Absent keys and values of the wrong type become empty and never false: the number 1 and the
    // text "true" are not taken as booleans, and an array in place of a dictionary yields nothing
    // at all.
    const Case cases[] = {
        {{{"supported", true}, {"enabled", false}, {"magicEdges", true}, {"automaticReconnect", false}},
         true, false, true, false, std::nullopt},
        {{{"supported", true}, {"magicEdges", false}, {"readError", "系统基础检查接口发生变化"}},
         true, std::nullopt, false, std::nullopt, "系统基础检查接口发生变化"},
        {{{"readError", "系统框架无法加载"}}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "系统框架无法加载"},
        {{{"readError", "系统基础检查接口不可用"}}, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         "系统基础检查接口不可用"},
        {{{"supported", 1}, {"enabled", "true"}, {"readError", 5}}, std::nullopt, std::nullopt, std::nullopt,
         std::nullopt, std::nullopt},
        {Json::array(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        preferences = c.dictionary;
        const auto b = uc.basics();
        EXPECT_EQ(b.supported, c.supported) << c.dictionary;
        EXPECT_EQ(b.enabled, c.enabled) << c.dictionary;
        EXPECT_EQ(b.magicEdges, c.magicEdges) << c.dictionary;
        EXPECT_EQ(b.automaticReconnect, c.automaticReconnect) << c.dictionary;
        EXPECT_EQ(b.readError, c.readError) << c.dictionary;
        // The time is set even when nothing could be read, and it matches exactly because the
        // virtual clock stands still.
        EXPECT_EQ(b.checkedAt, rt.wallNow());
    }
    // Without a reader nothing is known.
    UniversalControlSystem bare = system();
    bare.readPreferences = nullptr;
    UniversalControl unread(bare);
    EXPECT_EQ(unread.basics().supported, std::nullopt);
    EXPECT_EQ(unread.basics().readError, std::nullopt);
}

TEST_F(UniversalControlTest, BasicsOverTheSimulatedFrameworkFollowTheSimulatedState) {
    const auto framework = folder.path() / "root" / ucprefs::frameworkRelativePath;
    std::filesystem::create_directories(framework.parent_path());
    std::filesystem::copy_file(ZD_UC_SIM_FRAMEWORK, framework);
    auto s = system();
    // The framework is held by a shared pointer inside the function, so it lives as long as any
    // copy of the system and the function itself stays copyable.
    s.readPreferences = [reader = std::make_shared<ucprefs::PreferencesFramework>(framework)] { return reader->read(); };
    UniversalControl simulated(s);

    edit([](auto& state) {
        state.supported = true;
        state.enabled = false;
        state.magicEdges.reset();
        state.automaticReconnect.reset();
    });
    auto b = simulated.basics();
    // The two missing optional values cause no read error here, because support and the enabled
    // state were both read.
    EXPECT_EQ(b, core::UniversalControlBasics(rt.wallNow(), true, false));
    // The next read sees the change; a value the system does not offer is absent, never false.
    edit([](auto& state) {
        state.supported.reset();
        state.enabled = true;
        state.magicEdges = false;
    });
    // Support is missing this time, and that does count as an error, although the other values
    // that are offered are still passed on.
    b = simulated.basics();
    EXPECT_EQ(b, core::UniversalControlBasics(rt.wallNow(), std::nullopt, true, false, std::nullopt,
                                              "系统基础检查接口发生变化"));
    try {
        // The enabled value is true, yet the connection is refused: an unread support value must
        // not count as a yes.
        b.requireConnectionEnabled();
        ADD_FAILURE() << "an unread value let the connection go on";
    } catch (const core::ControllerFailure& failure) {
        EXPECT_EQ(failure.codeText(), "UC_BASICS_UNAVAILABLE");
    }
    // A state the framework cannot read raises inside it, and the reading says why.
    files::writeFileAtomic(folder.path() / "sim" / "universal-control.json", "{");
    b = simulated.basics();
    EXPECT_EQ(b.supported, std::nullopt);
    EXPECT_EQ(b.enabled, std::nullopt);
    ASSERT_TRUE(b.readError);
    EXPECT_FALSE(b.readError->empty());
}

TEST_F(UniversalControlTest, TheDeadlineEndsTheLookupEarly) {
    keepSettingsClosed = true;
    const double start = rt.now();
    // A deadline passed to state only shortens the search, which then ends with the ordinary
    // failure for settings that could not be found. The operation's own deadline below gives a
    // different code.
    EXPECT_EQ(outcome(rt, uc.state(rt.op(), ipad, rt.wallNow().adding(1))), "UC_UNREADABLE");
    EXPECT_NEAR(rt.now() - start, 1, 0.3);
    // The operation's budget clips the 12 s too, and ends the lookup with its own failure.
    const double budgeted = rt.now();
    EXPECT_EQ(outcome(rt, uc.state(rt.op().withDeadline(rt.now() + 2), ipad, std::nullopt)), "WAKE_RECOVERY_TIMEOUT");
    EXPECT_NEAR(rt.now() - budgeted, 2, 0.01);
    // A budget that is already used up at the start gives the same failure as one that runs out on
    // the way.
    EXPECT_EQ(outcome(rt, uc.state(rt.op().withDeadline(rt.now()), ipad, std::nullopt)), "WAKE_RECOVERY_TIMEOUT");
}

}  // namespace
}  // namespace zd::controller
