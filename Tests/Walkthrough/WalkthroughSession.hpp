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

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QImage>

#include "Support/Json.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/ChildProgram.hpp"
#include "Tests/Fixtures/PrivateFolder.hpp"
#include "Tests/Fixtures/ProgramWindows.hpp"
#include "Tests/Fixtures/ScreenGrab.hpp"
#include "Tests/Fixtures/TrayHost.hpp"
#include "Tests/Fixtures/WindowManagerDisplay.hpp"
#include "Tests/Walkthrough/Accessibility.hpp"
#include "Tests/Fixtures/Waits.hpp"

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

    // runtime: the snapshot folder's name ("demo", "real").
    explicit WalkthroughSession(std::string runtime) : runtime_(std::move(runtime)) {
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
        display_ = std::make_unique<WindowManagerDisplay>();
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
        launcher_ = std::make_unique<Program>(launcher.string(), std::vector<std::string>{"--launch-immediately"},
                                              std::map<std::string, std::string>{{"DISPLAY", display_->display()}});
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
        ASSERT_TRUE(waitForWindow(mainTitle)) << "no main window: " << controller_->wait(std::chrono::seconds(1)).err;
        ASSERT_TRUE(waitUntil([&] { return tree_->window(controller_->pid(), mainTitle).has_value(); }))
            << "the main window is not on the accessibility bus";
    }

    Program& controller() { return *controller_; }
    bool running() const { return controller_ && !controller_->finished(); }
    pid_t pid() const { return controller_->pid(); }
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

    // The tests' wait for the condition on the real clock, draining the controller's output meanwhile.
    bool waitUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = zd::testing::waitGuard) {
        return zd::testing::waitUntil(done,
                                      [this] {
                                          if (!controller_ || controller_->finished()) return false;
                                          controller_->readLines(std::size_t(-1), std::chrono::milliseconds(1));
                                          return true;
                                      },
                                      limit);
    }

    // The program's one managed window with the title, shown.
    std::optional<unsigned long> shownWindow(const std::string& title) const {
        const auto w = windows_->windowTitled(controller_->pid(), title);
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
        if (!found) ADD_FAILURE() << "not shown: " << describe(query) << "\nthe windows read:\n" << tree_->allText(pid());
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
    // accessible press action of Qt Quick's buttons does not always reach their handlers).
    bool click(const Element& control, const std::string& what = "the control") {
        const auto at = tree_->centre(control);
        if (!at) {
            ADD_FAILURE() << "no place on the screen: " << what;
            return false;
        }
        tray_->click({at->first, at->second}, 1);
        return true;
    }
    // Presses until what it opens shows, up to three times: a click while the engine briefly
    // re-reads the links (which disables the dashboard's navigation) does nothing, and a person
    // clicks again.
    bool pressUntil(const Query& query, const std::function<bool()>& shown) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!press(query)) return false;
            if (waitUntil(shown, std::chrono::seconds(10))) return true;
        }
        ADD_FAILURE() << "pressed three times, nothing opened: " << describe(query);
        return false;
    }
    bool pressButton(const std::string& name, const std::string& window = {}) {
        return press({.role = "push button", .name = name, .window = window});
    }
    // Until some shown text of the program holds `needle`.
    bool waitForText(const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::string last;
        const bool seen = waitUntil([&] { return (last = tree_->allText(pid())).find(needle) != std::string::npos; }, limit);
        if (!seen) ADD_FAILURE() << "never read: " << needle << "\nthe windows read:\n" << last;
        return seen;
    }
    bool shows(const std::string& needle) const { return tree_->allText(pid()).find(needle) != std::string::npos; }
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

    // Opens the tray icon's menu with a click and chooses with the keys.
    void chooseFromTray(const std::vector<unsigned long>& keys) {
        ASSERT_TRUE(waitUntil([&] { return tray_->icons().size() == 1; })) << "no icon in the tray";
        const auto at = tray_->centre(tray_->icons().front());
        ASSERT_TRUE(at);
        tray_->click(*at, 1);
        ASSERT_TRUE(waitUntil([&] { return !tray_->popupsOf(pid()).empty(); })) << "no menu opened";
        tray_->movePointer({20, 780});
        for (const auto k : keys) windows_->stroke({}, k);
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
        QImage last = grabScreen(display_->display());
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            const QImage next = grabScreen(display_->display());
            if (next == last) break;
            last = next;
        }
        char number[8];
        std::snprintf(number, sizeof number, "%02d-", ++steps_);
        const auto file = snapshots() / (number + step + ".png");
        EXPECT_TRUE(last.save(QString::fromStdString(file.string()))) << file;
        if (maximised) maximiseMainWindow(false);
        return file;
    }

    std::map<std::string, std::string> extraEnvironment;

private:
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
    bool dark_ = false;
    bool maximised_ = false;
    // The snapshot folder's suffix for the scheme and the window's size.
    std::string look_;
    PrivateFolder folder_{"zdw"};
    std::unique_ptr<WindowManagerDisplay> display_;
    std::unique_ptr<TrayHost> tray_;
    std::unique_ptr<ProgramWindows> windows_;
    std::unique_ptr<Program> bus_;
    std::unique_ptr<Program> launcher_;
    std::unique_ptr<AccessibleTree> tree_;
    std::unique_ptr<Program> controller_;
    std::string busAddress_;
    std::filesystem::path dataHome_;
    int steps_ = 0;
};

}  // namespace zd::testing
