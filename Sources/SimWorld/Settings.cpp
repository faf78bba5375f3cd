/*
 * Reads and writes the simulated settings application's state, builds its Displays window, and
 * applies row presses that take effect late. Elements form a tree that fromJson reads recursively,
 * with a per-thread depth counter bounding the recursion. A pending toggle names its row by a path
 * of indices, which find() resolves when applyDue() runs, so the order of the elements built here
 * matters to stored paths.
 */
#include "SimWorld/Settings.hpp"

#include "Support/JsonFields.hpp"

namespace zd::sim {

namespace {

// How deep the element being read lies; deeper trees are refused before they exhaust the stack.
thread_local std::size_t settingsElementDepth = 0;

// Counts one level for as long as it lives. The destructor also runs when a nested read throws, so
// a refused tree does not leave the counter raised for the thread's next read; a copy would
// decrement twice.
struct SettingsNesting {
    SettingsNesting() { ++settingsElementDepth; }
    ~SettingsNesting() { --settingsElementDepth; }
    SettingsNesting(const SettingsNesting&) = delete;
    SettingsNesting& operator=(const SettingsNesting&) = delete;
};

// An element cannot directly contain another of its own type, so the menu is held in a vector and
// this check keeps it to one. find() looks only at the first entry.
void checkSettingsMenu(const std::vector<SettingsElement>& menu) {
    if (menu.size() > 1) json::fail("一个弹出按钮至多一个菜单");
}

SettingsElement element(std::string role, std::optional<std::string> title = std::nullopt) {
    SettingsElement e;
    e.role = std::move(role);
    e.title = std::move(title);
    return e;
}

}  // namespace

// The knobs are written only where they differ from what a missing key reads as.
template <class Self, class Field>
void SettingsElement::fields(Self& self, Field&& field) {
    field("role", self.role);
    field("title", self.title);
    field("identifier", self.identifier);
    field("description", self.description);
    field("help", self.help);
    field("value", self.value);
    field("mark", self.mark);
    field("markNumber", self.markNumber);
    // These defaults must equal the member initializers: a value equal to its default is left out
    // of the file, and reading the file back has to restore it.
    field("markError", self.markError, json::byDefaultUnwritten(std::int32_t{-25212}));
    field("pressError", self.pressError, json::byDefaultUnwritten(std::int32_t{0}));
    field("toggleDelay", self.toggleDelay, json::byDefaultUnwritten(0.0));
    field("unresponsive", self.unresponsive, json::byDefaultUnwritten(false));
    field("children", self.children, json::byDefaultUnwritten(std::vector<SettingsElement>{}));
    field("menu", self.menu, json::byDefaultUnwritten(std::vector<SettingsElement>{}), checkSettingsMenu);
    field("menuOpen", self.menuOpen, json::byDefaultUnwritten(false));
}

SettingsElement SettingsElement::fromJson(const Json& j) {
    // Checked before the counter is raised. Within a UniversalControlState a window is read at
    // depth 1, so level 64 is accepted and level 65 refused; children and menus both count as
    // levels.
    if (settingsElementDepth > maximumDepth) throw DecodeError("children", "元素嵌套过深");
    const SettingsNesting nested;
    return json::readRecord<SettingsElement>(j);
}

Json SettingsElement::toJson() const {
    return json::writeFields(*this);
}

template <class Self, class Field>
void PendingToggle::fields(Self& self, Field&& field) {
    field("path", self.path);
    field("at", self.at);
    field("on", self.on);
}

PendingToggle PendingToggle::fromJson(const Json& j) {
    return json::readRecord<PendingToggle>(j);
}
Json PendingToggle::toJson() const {
    return json::writeFields(*this);
}

// A default-constructed state has no windows at all, so the starting state is built here with the
// empty Displays window.
UniversalControlState UniversalControlState::initial() {
    UniversalControlState s;
    s.windows.push_back(displaysWindow({}, {}));
    return s;
}

template <class Self, class Field>
void UniversalControlState::fields(Self& self, Field&& field) {
    field("running", self.running);
    field("pid", self.pid, json::byDefault(std::int32_t{4242}));
    field("page", self.page);
    field("windowsError", self.windowsError, json::byDefault(std::int32_t{0}));
    field("windows", self.windows, json::byDefault(std::vector<SettingsElement>{}));
    field("pending", self.pending, json::byDefault(std::vector<PendingToggle>{}));
    field("supported", self.supported);
    field("enabled", self.enabled);
    field("magicEdges", self.magicEdges);
    field("automaticReconnect", self.automaticReconnect);
}

UniversalControlState UniversalControlState::fromJson(const Json& j) {
    // The windows lie one level down.
    const SettingsNesting nested;
    return json::readRecord<UniversalControlState>(j);
}

Json UniversalControlState::toJson() const {
    return json::writeFields(*this);
}

// Resolves one index per step and gives null as soon as one is out of range. In the window from
// displaysWindow(), {0, 0, 2, -1, 0} goes through the group and the add button into its menu,
// ending at the first section header. A menu is reachable even while `menuOpen` is false. The
// pointer refers into `windows`, so changing those vectors can invalidate it.
SettingsElement* UniversalControlState::find(const std::vector<std::int32_t>& path) {
    if (path.empty() || path[0] < 0 || static_cast<std::size_t>(path[0]) >= windows.size()) return nullptr;
    SettingsElement* at = &windows[static_cast<std::size_t>(path[0])];
    for (std::size_t i = 1; i < path.size(); ++i) {
        auto& list = path[i] < 0 ? at->menu : at->children;
        const std::size_t index = path[i] < 0 ? 0 : static_cast<std::size_t>(path[i]);
        if (index >= list.size()) return nullptr;
        at = &list[index];
    }
    return at;
}

// A toggle due exactly at `now` is applied. Due toggles run in list order, so the last one for a
// row wins, and one whose path no longer leads anywhere is dropped.
void UniversalControlState::applyDue(double now) {
    std::vector<PendingToggle> later;
    for (const auto& t : pending) {
        if (t.at > now) {
            later.push_back(t);
            continue;
        }
        if (auto* row = find(t.path)) {
            row->mark = t.on ? std::optional<std::string>("✓") : std::nullopt;
            // The number is cleared too, since a row turned off must have neither kind of mark.
            row->markNumber.reset();
        }
    }
    pending = std::move(later);
}

SettingsElement menuRow(std::string title, std::optional<std::string> mark) {
    auto row = element("AXMenuItem", std::move(title));
    row.mark = std::move(mark);
    return row;
}

// Section headers have the same role as device rows, so only title and position tell them apart.
// With two mirror rows, the menu holds the mirror header at 0, the rows at 1 and 2, and the
// keyboard header at 3.
SettingsElement displaysWindow(const std::vector<SettingsElement>& mirrorRows,
                               const std::vector<SettingsElement>& keyboardRows) {
    auto menu = element("AXMenu");
    menu.children.push_back(element("AXMenuItem", "镜像或扩展至"));
    menu.children.insert(menu.children.end(), mirrorRows.begin(), mirrorRows.end());
    menu.children.push_back(element("AXMenuItem", "连接键盘和鼠标"));
    menu.children.insert(menu.children.end(), keyboardRows.begin(), keyboardRows.end());

    auto add = element("AXPopUpButton");
    add.identifier = "plus";
    add.description = "添加显示器";
    add.menu.push_back(std::move(menu));

    auto arrange = element("AXButton", "排列…");
    auto group = element("AXGroup");
    group.children = {element("AXStaticText", "显示器"), std::move(arrange), std::move(add)};
    auto window = element("AXWindow", "显示器");
    window.children.push_back(std::move(group));
    return window;
}

}  // namespace zd::sim
