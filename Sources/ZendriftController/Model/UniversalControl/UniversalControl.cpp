/*
 * Finds the target's row by opening the settings application's Displays page, walking its
 * accessibility tree and pressing the add-display pop-up, then reads the row's check mark or
 * presses the row. Reading and switching share one lookup, which hands back the menu still open
 * together with the row, so the caller has to close the menu or press the row. After a press, the
 * switch runs the whole lookup again for each sample until the mark agrees. The public observation
 * carries the last reading between calls: it is invalidated when access is missing, cleared by a
 * press and rewritten by each completed reading.
 */
#include "ZendriftController/Model/UniversalControl/UniversalControl.hpp"

#include <array>
#include <cstdio>
#include <mutex>

#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Readiness/OperationBudget.hpp"
#include "Support/Text.hpp"
#include "UCPreferencesBridge/UCPreferencesBridge.hpp"

namespace zd::controller {

namespace {

using core::ControllerFailure;
using core::LinkState;
namespace OperationBudget = core::OperationBudget;
namespace ax = platform::ax;

// Compared whole and case-sensitively with a window's title, so a window that merely mentions
// displays is not walked.
constexpr std::array<std::string_view, 2> windowTitles{"显示器", "Displays"};
// Searched for inside lowercased row text, so entries here must be in lower case themselves.
constexpr std::array<std::string_view, 3> keyboardHeaders{"连接键盘和鼠标", "link keyboard and mouse",
                                                          "link keyboard & mouse"};
// Set on each element the walk visits, so that one unresponsive element cannot use up the walk's
// whole time allowance.
constexpr double walkMessagingTimeout = 0.15;
constexpr double applicationMessagingTimeout = 0.2;
// This and the next limit only shorten the journal line; the search itself still considers each
// pop-up found.
constexpr std::size_t listedPopUps = 8;
constexpr std::size_t identifierCharacters = 48;

// The lookup's three final failures tell how far it got: no Displays window seen, a window but no
// menu, or both but no usable row.
ControllerFailure windowUnreadable() {
    return ControllerFailure(
        FailureCode::ucUnreadable, "暂时无法读取系统显示器窗口",
        "请打开系统设置的“显示器”页面后重试；若刚修改过权限，请重新打开助手。当前无法确认目标 iPad "
        "是否可用。");
}
ControllerFailure menuUnreadable() {
    return ControllerFailure(FailureCode::ucUnreadable, "暂时无法读取键鼠连接菜单",
                             "请在系统设置的“显示器”页面检查添加显示器菜单。当前无法确认目标 iPad "
                             "是否可用，系统界面可能需要适配。");
}
ControllerFailure targetNotFound() {
    return ControllerFailure(FailureCode::ucTargetNotFound);
}
// Raised before any press: pressing toggles the link, so an unknown mark leaves the outcome of a
// press unknown too.
ControllerFailure markUnreadable() {
    return ControllerFailure(FailureCode::ucUnreadable, "系统没有提供可识别的通用控制勾选状态",
                             "请在显示器设置中检查键鼠连接；本版本不会盲目点击可能已连接的设备。");
}
ControllerFailure clickFailed() {
    return ControllerFailure(FailureCode::ucClickFailed);
}

// Journal details: "key=value" pairs joined by "; ".
std::string pairs(std::initializer_list<std::pair<std::string_view, std::string>> items) {
    std::string out;
    for (const auto& [key, value] : items) {
        if (!out.empty()) out += "; ";
        out.append(key).append("=").append(value);
    }
    return out;
}
std::string yesNo(bool b) { return b ? "true" : "false"; }
std::string number(std::int64_t n) { return std::to_string(n); }
std::string linkText(LinkState s) { return std::string(core::rawValue(s)); }
// Fixed to milliseconds: 1.5 is written as "1.500". snprintf keeps the text within the buffer.
std::string seconds(double s) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.3f", s);
    return buffer;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Guards the trace below, which is shared by all instances in the process because the
// accessibility reading is also available as a static function.
std::mutex traceMutex;
std::string& lastTrace() {
    static std::string trace;
    return trace;
}

}  // namespace

// The same clock goes to the system and to the elements it creates, so both follow one time when a
// test clock is passed in. Members not assigned here keep their defaults from the declaration.
UniversalControlSystem UniversalControlSystem::standard(asio::any_io_executor watcher, std::shared_ptr<Clock> clock) {
    UniversalControlSystem s;
    s.clock = clock;
    s.openURL = [watcher](std::string_view url) { return platform::openURL(url, watcher); };
    s.readPreferences = OVReadUniversalControlPreferences;
    s.applicationElement = [clock](std::int32_t pid) { return platform::applicationElement(pid, clock); };
    return s;
}

// One lookup's running account; its result line is written however the lookup ends.
struct UniversalControl::Lookup {
    // A reference, so the lookup must not outlive the journal of the object that runs it.
    const JournalSink& journal;
    // Stays in the result line when time runs out before the first attempt has noted anything.
    std::string lastDetail = "not-started";
    std::size_t lines = 0;
    bool found = false;
    bool menuSeen = false;
    bool windowSeen = false;

    explicit Lookup(const JournalSink& j) : journal(j) {}
    // Being in the destructor, the line is also written when an exception leaves the lookup, with
    // "found=false" unless a target was set.
    ~Lookup() { journal("uc.lookup.result", pairs({{"found", yesNo(found)}}) + "; " + lastDetail); }
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

    // Journals a changed detail, a few per lookup.
    void note(std::string detail) {
        // Only consecutive repeats are dropped: details A, A, B, A give three lines, and each of
        // them counts towards the limit.
        if (detail != lastDetail && lines < lookupJournalLimit) {
            journal("uc.lookup", detail);
            ++lines;
        }
        // Updated even after the line limit is reached, so the result line carries the latest
        // detail and not the last one journaled.
        lastDetail = std::move(detail);
    }
};

UniversalControl::UniversalControl(UniversalControlSystem system) : system_(std::move(system)) {}

// A key that is absent or not a Boolean becomes "no value" and not false, so callers can tell an
// unknown preference from one that is switched off. Without a reader, the empty object makes each
// of them unknown.
core::UniversalControlBasics UniversalControl::basics() const {
    const Json dictionary = system_.readPreferences ? system_.readPreferences() : Json::object();
    auto boolean = [&](const char* key) -> std::optional<bool> {
        if (!dictionary.is_object()) return std::nullopt;
        const auto it = dictionary.find(key);
        if (it == dictionary.end() || !it->is_boolean()) return std::nullopt;
        return it->get<bool>();
    };
    std::optional<std::string> readError;
    if (dictionary.is_object()) {
        if (const auto it = dictionary.find("readError"); it != dictionary.end() && it->is_string())
            readError = it->get<std::string>();
    }
    return core::UniversalControlBasics(system_.clock->wall(), boolean("supported"), boolean("enabled"),
                                        boolean("magicEdges"), boolean("automaticReconnect"), std::move(readError));
}

LinkState UniversalControl::passiveState() const { return observation.current(system_.clock->wall()); }

core::AccessibilityReadiness UniversalControl::readAccessibility() const { return readAccessibility(system_); }

// The readiness is derived from the trust flag and a live window probe together; the process
// identifier serves the trace alone, as 0 when the settings application is not running.
core::AccessibilityReadiness UniversalControl::readAccessibility(const UniversalControlSystem& system) {
    const bool trusted = system.isTrusted();
    const std::int32_t pid = system.runningApplication(settingsBundle).value_or(0);
    const std::int32_t probe = system.probeWindows();
    const auto trace = pairs({{"windowProbe", number(probe)}, {"pid", number(pid)}, {"cachedTrust", yesNo(trusted)}});
    bool changed = false;
    {
        // The lock covers just the comparison and the update. The journal is called after it is
        // released, so a slow sink does not hold up other readers.
        std::lock_guard lock(traceMutex);
        if (trace != lastTrace()) {
            lastTrace() = trace;
            changed = true;
        }
    }
    if (changed) system.journal("uc.accessibility", trace);
    return core::accessibility::readiness(trusted, probe);
}

// A failed read and an element without children both give an empty list, so a walk simply passes
// over elements that vanish or do not answer.
std::vector<platform::AccessibilityElement> UniversalControl::children(const Element& element,
                                                                      std::string_view attribute) {
    auto read = element.attribute(attribute);
    if (read.error != ax::success || read.value.kind != platform::AccessibilityValue::Kind::elements) return {};
    return std::move(read.value.elements);
}

std::string UniversalControl::string(const Element& element, std::string_view attribute) {
    auto read = element.attribute(attribute);
    if (read.error != ax::success || read.value.kind != platform::AccessibilityValue::Kind::text) return "";
    return std::move(read.value.text);
}

// One vector serves as both the work list and the result: entries before the index have been
// visited, those after it are waiting. The time limit is looked at between elements, so a read in
// progress can run past it.
std::vector<platform::AccessibilityElement> UniversalControl::descendants(const Element& root,
                                                                         const std::function<double()>& uptime) {
    std::vector<Element> queue{root};
    const double stop = uptime() + walkSeconds;
    std::size_t index = 0;
    while (index < walkLimit && index < queue.size() && uptime() < stop) {
        queue[index].setMessagingTimeout(walkMessagingTimeout);
        // Read into a separate vector first, because inserting can reallocate the queue and leave
        // a reference to the current element dangling.
        auto next = children(queue[index], "AXChildren");
        queue.insert(queue.end(), std::make_move_iterator(next.begin()), std::make_move_iterator(next.end()));
        ++index;
    }
    // Drops elements that were queued but not visited. A root with 500 childless children, walked
    // in time, gives 400 elements: the root and the first 399 children.
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(index), queue.end());
    return queue;
}

// Tries the identifier first, since it does not depend on the display language. A bare "Add" must
// be the whole title, because as a mere part it would also match unrelated buttons; "Add Display…"
// is accepted by the phrase search over title, description and help text.
bool UniversalControl::looksLikeAddDisplay(const Element& popUp) {
    if (string(popUp, "AXIdentifier") == "plus") return true;
    const auto title = string(popUp, "AXTitle");
    const auto lowerTitle = text::lowercase(title);
    if (lowerTitle == "添加" || lowerTitle == "add") return true;
    const auto words = text::lowercase(title + " " + string(popUp, "AXDescription") + " " + string(popUp, "AXHelp"));
    return contains(words, "添加显示器") || contains(words, "add display");
}

// The device may be listed once for the keyboard and again for mirroring, so only rows under a
// keyboard header qualify. For the rows "Link keyboard and mouse", "iPad", "Mirror or extend to",
// "iPad", the counts are keyboard 1, exact 2, scoped 1, and the first "iPad" is the target.
UniversalControl::MenuScan UniversalControl::scanMenus(const std::vector<Element>& menus, std::string_view device) {
    MenuScan scan;
    scan.menus = menus.size();
    for (const auto& menu : menus) {
        // Starts afresh for each menu, so a header in one menu never opens a section in the next.
        bool inSection = false;
        std::vector<Element> candidates;
        for (const auto& row : children(menu, "AXChildren")) {
            ++scan.rows;
            auto text = string(row, "AXTitle");
            // Some rows may carry their text as a value and not as a title.
            if (text.empty()) text = string(row, "AXValue");
            const auto lower = text::lowercase(text);
            // Counts the name in any section, for the journal only; exact above 0 with scoped 0
            // shows that the device was listed, but outside a keyboard section.
            if (text == device) ++scan.exact;
            bool header = false;
            for (auto h : keyboardHeaders) header = header || contains(lower, h);
            if (header) {
                ++scan.keyboard;
                inSection = true;
            } else if (contains(text, "镜像") || contains(text, "扩展") || contains(lower, "mirror or extend")) {
                inSection = false;
            } else if (inSection && text == device) {
                candidates.push_back(row);
            }
        }
        scan.scoped += candidates.size();
        // Two rows with the same name in one section are ambiguous, so that menu yields no target.
        // The first menu with a single candidate ends the scan, and the row counts then leave out
        // later menus.
        if (candidates.size() == 1) {
            scan.target = std::make_pair(menu, candidates.front());
            return scan;
        }
    }
    return scan;
}

// On success the menu is left open, because the row can be read or pressed only while it is
// showing. Failed attempts are retried until the limit; which failure is thrown then depends on
// what was seen in any attempt.
Awaitable<std::pair<platform::AccessibilityElement, platform::AccessibilityElement>> UniversalControl::targetItem(
    Op op, std::string device, std::optional<Date> deadline) {
    OperationBudget::check(op);
    const auto accessibility = readAccessibility();
    // Without access an earlier reading can no longer be confirmed, so it is invalidated before
    // the failure goes out.
    if (accessibility != core::AccessibilityReadiness::available) observation.invalidateCurrent();
    core::accessibility::requireAvailable(accessibility);

    // The result is not needed: whether the page came up shows in the window search below.
    if (system_.openURL) system_.openURL(displaysPage);
    // The earliest limit wins: with 12 s for a lookup, ample budget and a deadline 5 s away, the
    // search ends after 5 s.
    Date limit = op.wall().adding(OperationBudget::timeout(op, lookupSeconds));
    if (deadline && *deadline < limit) limit = *deadline;
    const auto uptime = [&op] { return op.uptime(); };

    Lookup lookup(system_.journal);
    while (op.wall() < limit) {
        // The pause comes first so that each "continue" below is paced, and the page has a moment
        // to appear before the first look. Budget and limit are checked again because time has
        // passed.
        co_await zd::sleep(op, attemptPause);
        OperationBudget::check(op);
        if (op.wall() >= limit) break;

        const auto pid = system_.runningApplication(settingsBundle);
        if (!pid) {
            lookup.note("settings-process-missing");
            continue;
        }
        const auto app = system_.applicationElement(*pid);
        app.setMessagingTimeout(applicationMessagingTimeout);
        auto windowsRead = app.attribute("AXWindows");
        const std::int32_t windowRead = windowsRead.error;
        // Denied access will not be cured by another attempt, so this does not wait for the limit.
        // Other read errors leave the window list empty and lead to a retry.
        if (windowRead == ax::apiDisabled) {
            observation.invalidateCurrent();
            lookup.note("window-access-denied; " + pairs({{"pid", number(*pid)}, {"windowRead", number(windowRead)}}));
            core::accessibility::requireAvailable(core::AccessibilityReadiness::permissionRequired);
        }
        std::vector<Element> windows;
        if (windowRead == ax::success && windowsRead.value.kind == platform::AccessibilityValue::Kind::elements)
            windows = std::move(windowsRead.value.elements);
        std::vector<Element> titled;
        for (const auto& w : windows) {
            const auto title = string(w, "AXTitle");
            for (auto accepted : windowTitles)
                if (title == accepted) titled.push_back(w);
        }
        // Never reset between attempts: a window seen once still counts when the final failure is
        // chosen.
        if (windowRead == ax::success && !titled.empty()) lookup.windowSeen = true;

        std::vector<Element> nodes;
        for (const auto& w : titled) {
            auto below = descendants(w, uptime);
            nodes.insert(nodes.end(), below.begin(), below.end());
        }
        std::vector<Element> popUps, named;
        for (const auto& n : nodes) {
            const auto role = string(n, "AXRole");
            if (role == "AXPopUpButton" || role == "AXMenuButton") popUps.push_back(n);
        }
        for (const auto& p : popUps)
            if (looksLikeAddDisplay(p)) named.push_back(p);
        // Lists role and identifier, such as "AXPopUpButton:plus", to show what the page offered
        // when no entry could be chosen.
        std::string ids;
        for (std::size_t i = 0; i < popUps.size() && i < listedPopUps; ++i) {
            if (i > 0) ids += ",";
            ids += string(popUps[i], "AXRole") + ":" +
                   text::truncateGraphemes(string(popUps[i], "AXIdentifier"), identifierCharacters);
        }
        const auto attempt = pairs({{"pid", number(*pid)},
                                    {"windowRead", number(windowRead)},
                                    {"allWindows", number(static_cast<std::int64_t>(windows.size()))},
                                    {"windows", number(static_cast<std::int64_t>(titled.size()))},
                                    {"nodes", number(static_cast<std::int64_t>(nodes.size()))},
                                    {"popups", number(static_cast<std::int64_t>(popUps.size()))},
                                    {"named", number(static_cast<std::int64_t>(named.size()))},
                                    {"ids", ids}});

        // A single recognised button wins, and otherwise a pop-up that is the only one on the
        // page. With none recognised among three, or two recognised, nothing is pressed and the
        // next attempt looks again.
        std::optional<Element> entry;
        if (named.size() == 1) {
            entry = named.front();
        } else if (popUps.size() == 1) {
            entry = popUps.front();
        } else {
            lookup.note("entry-unresolved; " + attempt);
            continue;
        }
        // The walks above block without pausing, so the budget may have run out since the last
        // check; this stops the lookup before it touches the page.
        OperationBudget::check(op);
        if (const auto pressed = entry->perform("AXPress"); pressed != ax::success) {
            lookup.note("entry-press=" + number(pressed) + "; " + attempt);
            continue;
        }
        // Gives the menu time to appear in the accessibility tree before it is searched for.
        co_await zd::sleep(op, menuPause);

        // The menu may hang below the application or below the button, so both are walked. One
        // found by both walks is listed twice, which alters counts but not the chosen row.
        std::vector<Element> menus;
        for (const auto& root : {app, *entry})
            for (const auto& n : descendants(root, uptime))
                if (string(n, "AXRole") == "AXMenu") menus.push_back(n);
        if (!menus.empty()) lookup.menuSeen = true;
        auto scan = scanMenus(menus, device);
        if (scan.target) {
            lookup.found = true;
            lookup.note("target-found; menus=" + number(static_cast<std::int64_t>(scan.menus)) + "; " +
                        pairs({{"rows", number(static_cast<std::int64_t>(scan.rows))}}) + "; " + attempt);
            co_return std::move(*scan.target);
        }
        lookup.note("target-unresolved; menus=" + number(static_cast<std::int64_t>(scan.menus)) + "; " +
                    pairs({{"rows", number(static_cast<std::int64_t>(scan.rows))},
                           {"keyboard", number(static_cast<std::int64_t>(scan.keyboard))},
                           {"exact", number(static_cast<std::int64_t>(scan.exact))},
                           {"scoped", number(static_cast<std::int64_t>(scan.scoped))}}) +
                    "; " + attempt);
        // Closes what this attempt opened, so the next one does not press the button with a menu
        // still showing.
        for (const auto& menu : menus) menu.perform("AXCancel");
    }
    // "Not found" is claimed only when both a window and a menu were seen; anything less means the
    // page could not be read, which says nothing about the device.
    if (lookup.windowSeen && lookup.menuSeen) throw targetNotFound();
    if (lookup.windowSeen) throw menuUnreadable();
    throw windowUnreadable();
}

// No value, an empty value and blank text mean unlinked; text such as "✓" means linked. Any other
// read error, or a value that is not text, is unknown and not unlinked, so that callers do not act
// on a guess.
LinkState UniversalControl::checked(const Element& row) const {
    const auto read = row.attribute("AXMenuItemMarkChar");
    using Kind = platform::AccessibilityValue::Kind;
    const bool hasValue = read.error == ax::success && read.value.kind != Kind::nothing;
    const bool stringValue = read.error == ax::success && read.value.kind == Kind::text;
    LinkState state = LinkState::unknown;
    if (read.error == ax::noValue) {
        state = LinkState::disconnected;
    } else if (read.error != ax::success) {
        state = LinkState::unknown;
    } else if (!hasValue) {
        state = LinkState::disconnected;
    } else if (stringValue) {
        state = text::trimWhiteSpace(read.value.text).empty() ? LinkState::disconnected : LinkState::connected;
    }
    system_.journal("uc.mark.read", pairs({{"result", number(read.error)},
                                           {"hasValue", yesNo(hasValue)},
                                           {"stringValue", yesNo(stringValue)}}));
    return state;
}

Awaitable<LinkState> UniversalControl::state(Op op, std::string device, std::optional<Date> deadline) {
    auto lookup = targetItem(op, std::move(device), deadline);
    const auto item = co_await std::move(lookup);
    const LinkState s = checked(item.second);
    // An unknown result is recorded too, replacing an older definite reading.
    observation.record(s, op.wall());
    // Cancelling closes the menu without choosing the row, so a reading leaves the link as it was.
    item.first.perform("AXCancel");
    co_return s;
}

// The parameters are held by value in the coroutine's own frame, so the reading does not depend on
// the lambda that started it. Only the object itself must outlive it.
Awaitable<LinkState> UniversalControl::sample(UniversalControl* self, Op op, std::string device, Date windowEnd,
                                              std::shared_ptr<std::size_t> samples, double start) {
    // Counted before the lookup, so a sample that fails is still in the total although it gets no
    // "uc.set.observed" line.
    ++*samples;
    auto reading = self->state(op, device, windowEnd);
    const LinkState s = co_await std::move(reading);
    self->system_.journal("uc.set.observed", pairs({{"sample", number(static_cast<std::int64_t>(*samples))},
                                                    {"state", linkText(s)},
                                                    {"elapsed", seconds(OperationBudget::now(op) - start)}}));
    co_return s;
}

Awaitable<void> UniversalControl::set(Op op, bool enabled, std::string device) {
    OperationBudget::check(op);
    const LinkState expected = enabled ? LinkState::connected : LinkState::disconnected;
    // Checked before the settings page is opened. Unlinking skips it, so a link can still be
    // removed when the preferences forbid or do not reveal it.
    if (enabled) basics().requireConnectionEnabled();

    auto lookup = targetItem(op, device, std::nullopt);
    const auto item = co_await std::move(lookup);
    const LinkState initial = checked(item.second);
    system_.journal("uc.set.begin", pairs({{"expected", linkText(expected)}, {"initial", linkText(initial)}}));
    if (initial == LinkState::unknown) {
        item.first.perform("AXCancel");
        throw markUnreadable();
    }
    // Pressing toggles, so pressing a row already in the wanted state would undo it. The menu is
    // closed and the reading kept, with no verification needed.
    if (initial == expected) {
        item.first.perform("AXCancel");
        observation.record(initial, op.wall());
        co_return;
    }
    // The last point at which a spent budget stops the operation with the link unchanged.
    OperationBudget::check(op);
    if (item.second.perform("AXPress") != ax::success) throw clickFailed();

    // The old reading describes the state before the press and must not be served as current while
    // the change is being verified.
    observation.clear();
    const double start = OperationBudget::now(op);
    // Shared between the samples and the closing journal entry, so the entry reports the count
    // reached by the time it is written.
    auto samples = std::make_shared<std::size_t>(0);
    const JournalAtExit end(system_.journal, "uc.set.end", [op, expected, samples, start] {
        return pairs({{"expected", linkText(expected)},
                      {"samples", number(static_cast<std::int64_t>(*samples))},
                      {"elapsed", seconds(OperationBudget::now(op) - start)}});
    });
    // An accepted press does not prove that the link changed, so the mark is read back, with an
    // interval of 0.8 s. Each sample gets the end of the poll's window as its deadline, which
    // keeps a slow lookup from running its full 12 s past it.
    auto poll = core::UniversalControlVerification::poll(
        op, expected, verificationIntervalNanoseconds, {},
        [this, op, device, samples, start](Date windowEnd) { return sample(this, op, device, windowEnd, samples, start); });
    co_await std::move(poll);
}

}  // namespace zd::controller
