#pragma once

// The bundle's controller as a person meets it: started from the bundle on a private X display
// with openbox and a system tray, with private home and XDG folders and a private session bus
// whose accessibility bus the controller joins (QT_LINUX_ACCESSIBILITY_ALWAYS_ON). Controls are
// found in its accessibility tree by role and name and pressed, keys are typed with XTest, and
// after each step the whole screen is saved as
// <build>/ui-snapshots/Walkthrough/<runtime>/<NN>-<step>.png. What a step expects is what a
// person would see: a window by its title on the X server, a text in the tree, a file on disk.
//
// The same steps look another way with ZD_WALKTHROUGH_SCHEME=dark (the desktop's colour scheme
// dark, as its settings make it) and ZD_WALKTHROUGH_WINDOW=maximised (the main window maximised
// through the window manager for each picture); their pictures go to <runtime>-dark,
// <runtime>-maximised or <runtime>-dark-maximised.
//
// One session a process: the accessibility client joins the first bus it is given.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QImage>

#include <X11/keysym.h>

#include "Support/Json.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/ChildProgram.hpp"
#include "Tests/Fixtures/PrivateFolder.hpp"
#include "Tests/Fixtures/ProcessChecks.hpp"
#include "Tests/Fixtures/ProgramWindows.hpp"
#include "Tests/Fixtures/ScreenGrab.hpp"
#include "Tests/Fixtures/TrayHost.hpp"
#include "Tests/Fixtures/WindowManagerDisplay.hpp"
#include "Tests/Walkthrough/Accessibility.hpp"
#include "Tests/Fixtures/Waits.hpp"

// Opens a walkthrough's session in its test's SetUp: a machine without a piece skips the test, a
// piece that failed to start fails it. A skip after a failure does not stop the body, which would
// then run over a session half made.
#define ZD_OPEN_WALKTHROUGH(session)             \
    do {                                         \
        std::string whyNot;                      \
        if (!(session).open(whyNot)) {           \
            if (HasFailure()) FAIL() << whyNot;  \
            GTEST_SKIP() << whyNot;              \
        }                                        \
    } while (false)

namespace zd::testing {

class WalkthroughSession {
public:
    using Query = AccessibleTree::Query;
    using Element = AccessibleTree::Element;

    static constexpr const char* mainTitle = "Orvo 助手";
    // A program of the bundle's Contents/MacOS.
    static std::filesystem::path bundleProgram(const std::string& name) {
        return std::filesystem::path(ZD_BUNDLE_DIR) / "Contents" / "MacOS" / name;
    }
    static constexpr const char* whyUnavailable =
        "no walkthrough here: it needs Xvfb, openbox, trayer, XTest, dbus-daemon and at-spi2-core";

    // runtime: the snapshot folder's name ("demo", "real"); screen: the display's monitors.
    explicit WalkthroughSession(std::string runtime, WindowManagerDisplay::Options screen = {})
        : runtime_(std::move(runtime)), screen_(std::move(screen)) {
        const auto chosen = [](const char* name, const char* value) {
            const char* set = std::getenv(name);
            return set && std::string(set) == value;
        };
        dark_ = chosen("ZD_WALKTHROUGH_SCHEME", "dark");
        maximised_ = chosen("ZD_WALKTHROUGH_WINDOW", "maximised");
        look_ = std::string(dark_ ? "-dark" : "") + (maximised_ ? "-maximised" : "");
    }
    ~WalkthroughSession() {
        if (controller_ && !controller_->finished()) {
            controller_->signal(SIGTERM);
            controller_->wait(std::chrono::seconds(20));
        }
        controller_.reset();
        // The launcher's accessibility bus is a child of its own that a killed launcher leaves
        // running: it goes first.
        if (launcher_) {
            for (const pid_t child : childrenOf(launcher_->pid())) ::kill(child, SIGTERM);
        }
        launcher_.reset();
        bus_.reset();
    }

    // Display, tray and buses; false (with the reason) where this machine lacks a piece.
    bool open(std::string& why) {
        const auto launcher = std::filesystem::path("/usr/libexec/at-spi-bus-launcher");
        if (!std::filesystem::exists(launcher) || !std::filesystem::exists("/usr/bin/dbus-daemon")) {
            why = whyUnavailable;
            return false;
        }
        display_ = std::make_unique<WindowManagerDisplay>(screen_);
        if (display_->unavailable() || !display_->running()) {
            why = WindowManagerDisplay::whyUnavailable;
            return false;
        }
        tray_ = std::make_unique<TrayHost>(false);
        if (tray_->unavailable() || !tray_->start()) {
            why = TrayHost::whyUnavailable;
            return false;
        }
        windows_ = std::make_unique<ProgramWindows>();
        std::filesystem::create_directories(home());
        // A session bus of the walkthrough's own; its first line is its address.
        bus_ = std::make_unique<Program>("/usr/bin/dbus-daemon",
                                         std::vector<std::string>{"--session", "--nofork", "--print-address=1",
                                                                  "--address=unix:path=" + (home() / "bus").string()},
                                         std::map<std::string, std::string>{});
        const auto address = bus_->readLines(1, std::chrono::seconds(20));
        if (address.find('\n') == std::string::npos) {
            ADD_FAILURE() << "the session bus did not start: " << bus_->wait(std::chrono::seconds(1)).err;
            return false;
        }
        busAddress_ = address.substr(0, address.find('\n'));
        ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1);
        // Its bus's socket in the session's own runtime folder, not in the user's cache that every
        // session of this machine shares: there, sessions side by side lost their registry.
        launcher_ = std::make_unique<Program>(launcher.string(), std::vector<std::string>{"--launch-immediately"},
                                              std::map<std::string, std::string>{{"DISPLAY", display_->display()},
                                                                                 {"XDG_RUNTIME_DIR", folder_.path().string()}});
        if (!waitUntil([] { return AccessibleTree::busLaunched(); }, std::chrono::seconds(60))) {
            ADD_FAILURE() << "the accessibility bus never started";
            return false;
        }
        tree_ = std::make_unique<AccessibleTree>();
        std::filesystem::create_directories(snapshots());
        for (const auto& old : std::filesystem::directory_iterator(snapshots())) std::filesystem::remove(old.path());
        return true;
    }

    // The controller's environment: private home, XDG folders and simulation, on the display.
    std::map<std::string, std::string> environment() const {
        std::map<std::string, std::string> e{
            {"HOME", home().string()},
            {"XDG_DATA_HOME", dataHome().string()},
            {"XDG_CONFIG_HOME", (home() / ".config").string()},
            // Qt's compiled QML, kept from one session to the next as from one start to the next.
            {"XDG_CACHE_HOME", (std::filesystem::path(ZD_BINARY_DIR) / "walkthrough-cache").string()},
            {"XDG_RUNTIME_DIR", folder_.path().string()},
            {"ZENDRIFT_SIM_ROOT", (folder_.path() / "sim").string()},
            {"ZENDRIFT_SYSTEM_ROOT", (folder_.path() / "system").string()},
            {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
            {"ZENDRIFT_ALLOW_SOFTWARE_ENCODER", "1"},
            {"QT_QPA_PLATFORM", "xcb"},
            {"QT_QUICK_BACKEND", "software"},
            // No GL driver is loaded (and unloaded unseen by the leak checker).
            {"QT_XCB_GL_INTEGRATION", "none"},
            {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
            {"QT_ACCESSIBILITY", "1"},
            // The suppressions match by symbol: the leak checker needs the symbolizer.
            {"ASAN_SYMBOLIZER_PATH", "/usr/bin/llvm-symbolizer"},
            {"LSAN_OPTIONS", "suppressions=" ZD_WALKTHROUGH_DIR "/lsan.supp:print_suppressions=0"},
            {"DISPLAY", display_->display()}};
        for (const auto& [k, v] : extraEnvironment) e[k] = v;
        if (dark_) {
            // Qt takes the desktop's palette from its colour settings; the controller follows
            // the palette's window colour.
            e["QT_QPA_PLATFORMTHEME"] = "kde";
            e["KDE_SESSION_VERSION"] = "5";
        }
        return e;
    }

    // Starts the bundle's controller and waits for its main window on the screen.
    void start(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
        std::filesystem::create_directories(home());
        const auto env = environment();
        if (dark_) writeDarkColours(env.at("XDG_CONFIG_HOME"));
        controller_ = std::make_unique<Program>(program.string(), arguments, env);
        awaitMainWindow();
    }
    // Starts a program that starts the controller itself (a run script) in the environment given,
    // and waits for the main window of the controller that `findController` names once it runs;
    // controller() is then that program, pid() the controller's.
    void startThrough(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      const std::map<std::string, std::string>& env, const std::function<std::optional<pid_t>()>& findController) {
        controller_ = std::make_unique<Program>(program.string(), arguments, env);
        ASSERT_TRUE(waitUntil([&] { return (owner_ = findController()).has_value() || controller_->finished(); },
                              firstStart));
        ASSERT_TRUE(owner_) << "no controller started: " << controller_->wait(std::chrono::seconds(1)).err;
        awaitMainWindow();
    }

    Program& controller() { return *controller_; }
    bool running() const { return controller_ && !controller_->finished(); }
    pid_t pid() const { return owner_.value_or(controller_->pid()); }
    const AccessibleTree& tree() const { return *tree_; }
    WindowManagerDisplay& display() { return *display_; }
    TrayHost& tray() { return *tray_; }
    ProgramWindows& windows() { return *windows_; }
    std::filesystem::path home() const { return folder_.path() / "home"; }
    std::filesystem::path dataHome() const { return dataHome_.empty() ? home() / ".local" / "share" : dataHome_; }
    std::filesystem::path storage() const { return dataHome() / "Zendrift Controller"; }
    // Another world's data folder (its storage root under it).
    void useDataHome(std::filesystem::path folder) { dataHome_ = std::move(folder); }
    std::filesystem::path snapshots() const {
        return std::filesystem::path(ZD_BINARY_DIR) / "ui-snapshots" / "Walkthrough" / (runtime_ + look_);
    }
    std::string journal() const {
        return files::readFileIfExists(storage() / "diagnostics" / "runtime.jsonl", 1 << 22).value_or("");
    }

    // The tests' wait for the condition on the real clock, draining the controller's output between
    // looks. A look reads the accessibility tree or asks the control tool, which costs the
    // controller too: the pauses between looks grow from firstPause to lastPause, as most
    // conditions hold soon after the step that brings them or only much later, and a pause is never
    // shorter than twice the last look, so that a slower machine is not asked for more of its time.
    bool waitUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = zd::testing::waitGuard) {
        using std::chrono::milliseconds;
        std::chrono::steady_clock::duration took{};
        const auto timed = [&] {
            const auto began = std::chrono::steady_clock::now();
            const bool holds = done();
            took = std::chrono::steady_clock::now() - began;
            return holds;
        };
        milliseconds next = firstPause;
        return zd::testing::waitUntil(timed,
                                      [&] {
                                          const auto pause = std::max(next, 2 * std::chrono::duration_cast<milliseconds>(took));
                                          next = std::min(next * 3 / 2, lastPause);
                                          if (controller_ && !controller_->finished())
                                              controller_->readLines(std::size_t(-1), pause);
                                          else
                                              std::this_thread::sleep_for(pause);
                                          return true;
                                      },
                                      limit);
    }
    static constexpr std::chrono::milliseconds firstPause{50}, lastPause{400};
    // How long a scrolled control keeps its height before it counts as at rest.
    static constexpr std::chrono::milliseconds steadyFor{500};

    // The program's one managed window with the title, shown.
    std::optional<unsigned long> shownWindow(const std::string& title) const {
        const auto w = windows_->windowTitled(pid(), title);
        return w && windows_->shown(*w) ? w : std::nullopt;
    }
    bool waitForWindow(const std::string& title) {
        return waitUntil([&] { return shownWindow(title).has_value(); });
    }
    bool waitForNoWindow(const std::string& title) {
        return waitUntil([&] { return !shownWindow(title).has_value(); });
    }

    // The first shown match, waited for.
    std::optional<Element> await(const Query& query, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::optional<Element> found;
        waitUntil([&] { return (found = tree_->find(pid(), query)).has_value(); }, limit);
        if (!found)
            ADD_FAILURE() << "not shown: " << describe(query) << "\nthe windows read:\n" << tree_->allText(pid())
                          << "\nthe screen: " << snapshot("not-shown").string();
        return found;
    }
    bool gone(const Query& query) {
        const bool went = waitUntil([&] { return !tree_->find(pid(), query).has_value(); });
        if (!went) ADD_FAILURE() << "still shown: " << describe(query);
        return went;
    }
    // Waits for the control to be shown and enabled, then presses it.
    bool press(const Query& query) {
        const auto control = await(query);
        if (!control) return false;
        if (!waitUntil([&] { return tree_->enabled(*control); })) {
            ADD_FAILURE() << "not enabled: " << describe(query);
            return false;
        }
        return click(*control, describe(query));
    }
    // A click with the pointer at the element's centre, as a person presses a control (the
    // accessible press action of Qt Quick's buttons does not always reach their handlers). As a
    // person does, the pointer goes to the control first and clicks once the control has stayed
    // under it for a moment: what lies above it can still change its height after the look that
    // found it (a notice going, a section filling in), and a click at the place of that look
    // landed on the control above.
    bool click(const Element& control, const std::string& what = "the control") {
        auto at = tree_->centre(control);
        if (!at) {
            ADD_FAILURE() << "no place on the screen: " << what;
            return false;
        }
        tray_->movePointer({at->first, at->second});
        auto since = std::chrono::steady_clock::now();
        const bool still = waitUntil(
            [&] {
                // One that can no longer be read is clicked where it was last seen.
                const auto now = tree_->centre(control);
                if (!now) return true;
                if (now != at) {
                    at = now;
                    tray_->movePointer({at->first, at->second});
                    since = std::chrono::steady_clock::now();
                }
                return std::chrono::steady_clock::now() - since >= underPointerFor;
            },
            std::chrono::seconds(10));
        if (!still) {
            ADD_FAILURE() << "never came to rest under the pointer: " << what << "\nthe screen: " << snapshot("moving").string();
            return false;
        }
        tray_->click({at->first, at->second}, 1);
        return true;
    }
    static constexpr std::chrono::milliseconds underPointerFor{250};
    bool pressButton(const std::string& name, const std::string& window = {}) {
        return press({.role = "push button", .name = name, .window = window});
    }
    // Until some shown text of the program holds `needle`.
    bool waitForText(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::string last;
        const bool seen = waitUntil([&] { return (last = tree_->allText(pid())).find(needle) != std::string::npos; }, limit);
        if (!seen) ADD_FAILURE() << "never read: " << needle << "\nthe windows read:\n" << last
                                 << "\nthe screen: " << snapshot("not-read").string();
        return seen;
    }
    bool shows(const std::string& needle) const { return tree_->allText(pid()).find(needle) != std::string::npos; }

    // The main window's frame on the screen, once the tree has it.
    std::optional<AccessibleTree::Bounds> mainFrame() {
        std::optional<AccessibleTree::Bounds> frame;
        if (!waitUntil([&] {
                const auto window = tree_->window(pid(), mainTitle);
                return (frame = window ? tree_->bounds(*window) : std::nullopt).has_value();
            }))
            ADD_FAILURE() << "no main window to scroll; the windows: " << tree_->allText(pid());
        return frame;
    }
    // Right of the sidebar, in the detail column, at every size of the window.
    static TrayHost::Point overColumn(const AccessibleTree::Bounds& frame) {
        return {frame.x + frame.width * 2 / 3, frame.y + frame.height / 2};
    }

    // Turns the mouse wheel over the main window's detail column, as a person scrolls, until the
    // control shows well inside the window (down first, then back up); the control.
    std::optional<Element> scrollTo(const Query& query) {
        const auto frame = mainFrame();
        if (!frame) return std::nullopt;
        const TrayHost::Point over = overColumn(*frame);
        std::optional<Element> found;
        // In the open sheet clear of its heading and its buttons, else in the window clear of the
        // toolbar above and the window's edge below: a control scrolled under those is not one a
        // person can press.
        const auto sheet = tree_->find(pid(), {.role = "dialog", .window = mainTitle});
        const auto area = sheet ? tree_->bounds(*sheet) : std::nullopt;
        const int top = area ? area->y + 100 : frame->y + 140;
        // The sheet's bottom bar takes its last 80 pixels; a control there counts only once its
        // lower half is clear of it too (a centre 3 pixels above it was clipped, and missed).
        const int bottom = area ? area->y + area->height - 90 : frame->y + frame->height - 30;
        // The control's height on the screen, where the tree has it; once the wheel has turned,
        // inside only when looks have found it at the same height for a while, as the column may
        // still be moving under the last notches and a click would miss it. Two looks in a row
        // are not enough on a busy machine: the program may not have moved the column at all
        // between them and glide on after.
        std::optional<int> at;
        bool turned = false;
        auto since = std::chrono::steady_clock::now();
        const auto inside = [&] {
            const auto before = at;
            found = tree_->find(pid(), query);
            const auto centre = found ? tree_->centre(*found) : std::nullopt;
            at = centre ? std::optional<int>(centre->second) : std::nullopt;
            const auto now = std::chrono::steady_clock::now();
            if (at != before) since = now;
            return at && *at > top && *at < bottom && (!turned || (at == before && now - since >= steadyFor));
        };
        // A sheet that has just opened still lays its sections out (its texts wrap anew once it
        // has its width), moving what lies below: there even the first look must be confirmed.
        if (inside() && !sheet) return found;
        turned = true;
        // A notch towards a control the tree has; else down the whole column and back up, again
        // until the guard passes: what shows only after a while comes into view on a later pass.
        // One whole sweep at least, however long each look takes on a busy machine (a look at a
        // long column can take the better part of a second), within three guards. The column
        // glides on for a while after a notch, so a notch at a time, and none while the control
        // is in place but still moving.
        const auto until = std::chrono::steady_clock::now() + waitGuard;
        const auto last = std::chrono::steady_clock::now() + 3 * waitGuard;
        for (int sweep = 0;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= last || (now >= until && sweep >= 60)) break;
            if (!at)
                tray_->click(over, sweep++ % 60 < 30 ? 5 : 4);
            else if (*at <= top || *at >= bottom)
                tray_->click(over, *at >= bottom ? 5 : 4);
            // Long enough to see a control in place come to rest; a notch at a time otherwise.
            const bool settling = at && *at > top && *at < bottom;
            if (waitUntil(inside, std::chrono::milliseconds(150) + (settling ? steadyFor : std::chrono::milliseconds(0))))
                return found;
        }
        ADD_FAILURE() << "scrolled the whole column, never shown: " << describe(query) << "\nthe windows read:\n"
                      << tree_->allText(pid()) << "\nthe screen: " << snapshot("not-found").string();
        return std::nullopt;
    }
    // Turns the wheel down over the detail column, a notch at a time, until two notches in a row
    // change nothing it shows: its end is in view.
    bool scrollToEnd() {
        const auto frame = mainFrame();
        if (!frame) return false;
        std::string last;
        int unchanged = 0;
        return waitUntil([&] {
            auto now = tree_->allText(pid());
            unchanged = now == last ? unchanged + 1 : 0;
            last = std::move(now);
            if (unchanged == 2) return true;
            tray_->click(overColumn(*frame), 5);
            return false;
        });
    }
    bool scrollAndPress(const Query& query) {
        return scrollTo(query) && press(query);
    }
    // Turns the check box on as a person does: clicks it and looks for its tick, and clicks again
    // when the click did not take (the picture of the screen then is kept). The query may match
    // its label too.
    bool checkOn(const Query& query) {
        const auto ticked = [&] {
            const auto shown = tree_->findAll(pid(), query);
            return std::any_of(shown.begin(), shown.end(), [&](const Element& e) { return tree_->checked(e); });
        };
        for (int click = 0; click < 2; ++click) {
            if (!scrollAndPress(query)) return false;
            if (waitUntil(ticked, std::chrono::seconds(5)) || ticked()) return true;
            std::cerr << "[walkthrough] the click on " << describe(query) << " did not take\n";
            snapshot("not-ticked");
        }
        ADD_FAILURE() << "never ticked: " << describe(query);
        return false;
    }
    // Opens the pop-up button and chooses the entry, as a person does with the pointer, and looks
    // that the button then shows it: a click that landed outside the list closes it and chooses
    // nothing, and a person tries again.
    bool choose(const std::string& popUp, const std::string& entry) {
        const Query label{.role = "label", .name = entry};
        const Query button{.role = "combo box", .name = popUp};
        // The entry is the button's own label and no list is open.
        const auto chosen = [&] {
            const auto look = tree_->look(pid());
            const auto labels = look.findAll(label);
            const auto box = look.find(button);
            if (labels.size() != 1 || !box) return false;
            const auto at = tree_->centre(labels.front());
            const auto frame = tree_->bounds(*box);
            return at && frame && at->first >= frame->x && at->first < frame->x + frame->width &&
                   at->second >= frame->y && at->second < frame->y + frame->height;
        };
        for (int attempt = 0; attempt < 3; ++attempt) {
            // The button's own label when the entry is the chosen one.
            const auto before = tree_->findAll(pid(), label).size();
            if (!press(button)) return false;
            // The list opened over the window comes after the button's own label; it is clicked
            // once two looks find it at the same place, as the list may still be being placed.
            std::optional<std::pair<int, int>> at, last;
            if (!waitUntil([&] {
                    last = at;
                    const auto shown = tree_->findAll(pid(), label);
                    at = shown.size() > before ? tree_->centre(shown.back()) : std::nullopt;
                    return at && at == last;
                })) {
                ADD_FAILURE() << "the pop-up \"" << popUp << "\" offered no \"" << entry << "\"\nthe screen: "
                              << snapshot("no-entry").string();
                return false;
            }
            tray_->click({at->first, at->second}, 1);
            if (waitUntil(chosen, std::chrono::seconds(5))) return true;
            // A list still open is closed before the next try, or the press would only close it.
            windows_->stroke({}, XK_Escape);
            waitUntil([&] { return tree_->findAll(pid(), label).size() <= before; }, std::chrono::seconds(5));
        }
        ADD_FAILURE() << "the pop-up \"" << popUp << "\" does not show \"" << entry << "\" after three tries";
        return false;
    }
    // Opens the main window's menu by its title and chooses the item.
    bool chooseFromMenu(const std::string& menu, const std::string& item) {
        if (!press({.role = "menu bar", .name = menu, .window = mainTitle})) return false;
        return press({.role = "menu item", .name = item});
    }
    // Opens the tray icon's menu with a click and chooses with the keys the item that many enabled
    // items down from its top, or up from its bottom when negative (the menu is a pop-up, which the
    // accessibility bus does not list).
    void chooseFromTray(int itemsDown) {
        std::vector<unsigned long> keys(std::abs(itemsDown), itemsDown > 0 ? XK_Down : XK_Up);
        keys.push_back(XK_Return);
        tray_->choose(pid(), 1, keys, *windows_);
    }

    // What the control tool's "status" answers.
    Json status() { return askControlTool("status"); }
    // Until the control tool's "status" satisfies the condition (`last`: its last answer). Each
    // answer starts the tool, the opener and a second controller and waits for the controller's
    // heartbeat, so the tool is asked again only once the engine has recorded another event
    // (whatever changes the answer records one), or after statusRest without one.
    bool statusUntil(const std::function<bool(const Json&)>& holds, Json& last,
                     std::chrono::milliseconds limit = waitGuard) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (true) {
            const auto events = journalEvents();
            last = status();
            if (holds(last)) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds::zero()) return false;
            waitUntil([&] { return journalEvents() > events; }, std::min(left, statusRest));
        }
    }
    static constexpr std::chrono::milliseconds statusRest{3000};
    // How often the engine has recorded the message (the event log's lines), from the journal,
    // which keeps them all.
    int eventCount(const std::string& message) {
        readJournal();
        const auto counted = journal_.events.find(message);
        return counted == journal_.events.end() ? 0 : counted->second;
    }
    // Does the action and waits for the engine to record the message once more.
    bool recordsAfter(const std::string& message, const std::function<void()>& action,
                      std::chrono::milliseconds limit = waitGuard) {
        const int before = eventCount(message);
        action();
        return waitForEvent(message, before + 1, limit);
    }
    // The message of a verified switch to the mode ("Mac 模式", "iPad 模式").
    static std::string verified(const std::string& mode) { return "完成：" + mode + "，连接状态已核验。"; }
    bool waitForEvent(const std::string& message, int count, std::chrono::milliseconds limit = waitGuard) {
        int seen = 0;
        const bool done = waitUntil([&] { return (seen = eventCount(message)) >= count; }, limit);
        if (!done) {
            const auto text = journal();
            ADD_FAILURE() << "the event \"" << message << "\" came " << seen << " times, not " << count
                          << "; the journal's end:\n" << text.substr(text.size() > 4000 ? text.size() - 4000 : 0)
                          << "\nthe screen: " << snapshot("no-event").string();
        }
        return done;
    }
    // Until the engine and the recovery have finished what they were doing.
    bool waitForIdle() {
        Json last;
        const bool idle = statusUntil(
            [](const Json& reply) {
                // A recovery that has ended rests in one of these.
                const auto recovery = reply.value("wakeRecovery", Json::object()).value("state", std::string("idle"));
                return reply.contains("busy") && !reply.value("busy", true) &&
                       (recovery == "idle" || recovery == "stable" || recovery == "cancelled" || recovery == "failed");
            },
            last);
        if (!idle) ADD_FAILURE() << "the controller stayed busy: " << last.dump();
        return idle;
    }
    // Types the text with the keys into the window that has the focus; letters, digits and spaces.
    void type(const std::string& text) {
        for (const char c : text) {
            const unsigned long keysym = c == ' ' ? XK_space : static_cast<unsigned long>(static_cast<unsigned char>(c));
            if (std::isupper(static_cast<unsigned char>(c)))
                windows_->stroke({XK_Shift_L}, keysym);
            else
                windows_->stroke({}, keysym);
        }
    }
    // Until the connection line of the control tool's "status" holds `needle`; statusSays: and the
    // engine is idle.
    bool lineSays(const std::string& needle) {
        Json last;
        const bool said = statusUntil(
            [&](const Json& reply) { return reply.value("message", std::string()).find(needle) != std::string::npos; },
            last);
        if (!said) ADD_FAILURE() << "the status never said \"" << needle << "\": " << last.dump();
        return said;
    }
    bool statusSays(const std::string& needle) {
        Json last;
        const bool said = statusUntil(
            [&](const Json& reply) {
                return reply.value("message", std::string()).find(needle) != std::string::npos &&
                       !reply.value("busy", true);
            },
            last);
        if (!said) ADD_FAILURE() << "the status never said \"" << needle << "\": " << last.value("message", std::string());
        return said;
    }
    // What the control tool answers, as a person asks it from a terminal; empty when it is no reply.
    Json askControlTool(const std::string& command) {
        Program tool(bundleProgram("zendriftctl").string(), {command}, environment());
        const auto answer = tool.wait(std::chrono::seconds(60));
        try {
            return json::parse(answer.out);
        } catch (const std::exception&) {
            return Json::object();
        }
    }

    // Keys into the window that has the focus; the window with `title` is made active first.
    void key(const std::vector<unsigned long>& modifiers, unsigned long keysym, const std::string& title = {}) {
        if (!title.empty()) {
            const auto w = shownWindow(title);
            ASSERT_TRUE(w) << title;
            display_->activate(*w);
            ASSERT_TRUE(waitUntil([&] { return display_->activeWindow() == w && windows_->focus() != 0; }));
        }
        windows_->stroke(modifiers, keysym);
    }

    // The whole screen once it has stopped changing, saved as the next step's picture.
    // Maximised for the picture only: the steps find and press their controls in the window at
    // its default size.
    std::filesystem::path snapshot(const std::string& step) {
        const bool maximised = maximiseMainWindow(true);
        // Grabbed until two grabs a pause apart are the same.
        if (!grabber_) grabber_ = std::make_unique<ScreenGrabber>(display_->display());
        grabber_->grab();
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            if (!grabber_->grab()) break;
        }
        const QImage last = grabber_->image();
        char number[8];
        std::snprintf(number, sizeof number, "%02d-", ++steps_);
        // Where the time goes, in the test's output.
        std::cerr << "[walkthrough] " << number << step << " at "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count() << " s\n";
        const auto file = snapshots() / (number + step + ".png");
        EXPECT_TRUE(last.save(QString::fromStdString(file.string()))) << file;
        if (maximised) maximiseMainWindow(false);
        return file;
    }

    std::map<std::string, std::string> extraEnvironment;

private:
    // A first start under the sanitizers on a loaded machine, and the accessibility registry's
    // first answers, take longer than anything later.
    static constexpr auto firstStart = std::chrono::seconds(90);
    void awaitMainWindow() {
        ASSERT_TRUE(waitUntil([&] { return shownWindow(mainTitle).has_value(); }, firstStart))
            << "no main window: " << controller_->wait(std::chrono::seconds(1)).err;
        ASSERT_TRUE(waitUntil([&] { return tree_->window(pid(), mainTitle).has_value(); }, firstStart))
            << "the main window is not on the accessibility bus";
    }

    // The journal read so far: its complete lines are read once each, the event log's messages
    // counted; a new file (another storage, or the old one rotated) is read from its start.
    struct JournalRead {
        std::filesystem::path file;
        ino_t inode = 0;
        std::uintmax_t offset = 0;
        std::map<std::string, int> events;
        std::size_t eventLines = 0;
    };
    void readJournal() {
        const auto file = storage() / "diagnostics" / "runtime.jsonl";
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) return;
        if (file != journal_.file || st.st_ino != journal_.inode || std::uintmax_t(st.st_size) < journal_.offset)
            journal_ = {file, st.st_ino};
        if (std::uintmax_t(st.st_size) == journal_.offset) return;
        std::ifstream in(file, std::ios::binary);
        in.seekg(std::streamoff(journal_.offset));
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t at = 0;
        // A line still being written waits for its end.
        for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            try {
                const auto line = json::parse(text.substr(at, end - at));
                if (line.value("event", std::string()) != "event") continue;
                ++journal_.events[line.value("detail", std::string())];
                ++journal_.eventLines;
            } catch (const std::exception&) {
                // Not a line of the journal's.
            }
        }
        journal_.offset += at;
    }
    std::size_t journalEvents() {
        readJournal();
        return journal_.eventLines;
    }

    static std::string describe(const Query& q) {
        return "[" + q.role + "] \"" + (q.name.empty() ? "…" + q.nameContains + "…" : q.name) + "\"" +
               (q.window.empty() ? "" : " in \"" + q.window + "\"");
    }

    // With ZD_WALKTHROUGH_WINDOW=maximised, the main window when shown maximised or restored, as a
    // person does it from its title bar; whether the window manager did it.
    bool maximiseMainWindow(bool maximised) {
        const auto w = shownWindow(mainTitle);
        if (!maximised_ || !running() || !w) return false;
        const auto isMaximised = [&] {
            const auto state = display_->windowState(*w);
            return std::find(state.begin(), state.end(), "_NET_WM_STATE_MAXIMIZED_VERT") != state.end() &&
                   std::find(state.begin(), state.end(), "_NET_WM_STATE_MAXIMIZED_HORZ") != state.end();
        };
        // Done once the program has taken the new place too (its centre moves), not only the
        // manager's frame.
        const auto centre = [&] {
            const auto window = tree_->window(pid(), mainTitle);
            return window ? tree_->centre(*window) : std::nullopt;
        };
        const auto before = centre();
        display_->maximise(*w, maximised);
        const bool done = waitUntil([&] { return isMaximised() == maximised && centre() != before; });
        EXPECT_TRUE(done) << "the window manager did not " << (maximised ? "maximise" : "restore") << " the main window";
        return done;
    }
    // A dark colour scheme in the desktop's colour settings of the folder.
    static void writeDarkColours(const std::filesystem::path& configHome) {
        std::filesystem::create_directories(configHome);
        std::string colours;
        for (const auto* group : {"Window", "View", "Button", "Tooltip"})
            colours += std::string("[Colors:") + group +
                       "]\nBackgroundNormal=30,30,32\nBackgroundAlternate=38,38,40\nForegroundNormal=232,232,232\n"
                       "ForegroundInactive=150,150,155\n\n";
        colours += "[Colors:Selection]\nBackgroundNormal=10,100,210\nForegroundNormal=255,255,255\n";
        files::writeFileAtomic(configHome / "kdeglobals", colours);
    }

    std::string runtime_;
    WindowManagerDisplay::Options screen_;
    bool dark_ = false;
    bool maximised_ = false;
    // The snapshot folder's suffix for the scheme and the window's size.
    std::string look_;
    PrivateFolder folder_{"zdw"};
    std::unique_ptr<WindowManagerDisplay> display_;
    std::unique_ptr<TrayHost> tray_;
    std::unique_ptr<ProgramWindows> windows_;
    // On the display, made at the first picture.
    std::unique_ptr<ScreenGrabber> grabber_;
    std::unique_ptr<Program> bus_;
    std::unique_ptr<Program> launcher_;
    std::unique_ptr<AccessibleTree> tree_;
    std::unique_ptr<Program> controller_;
    // The controller, where controller_ is a program that started it.
    std::optional<pid_t> owner_;
    std::string busAddress_;
    std::filesystem::path dataHome_;
    JournalRead journal_;
    int steps_ = 0;
    std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
};

}  // namespace zd::testing
