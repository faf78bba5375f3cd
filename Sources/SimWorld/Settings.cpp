#include "SimWorld/Settings.hpp"

namespace zd::sim {

namespace {

std::vector<SettingsElement> elementList(const Json& j, std::string_view key, std::size_t depth);

SettingsElement elementFromJson(const Json& j, std::size_t depth) {
    if (depth > SettingsElement::maximumDepth) throw DecodeError("children", "元素嵌套过深");
    SettingsElement e;
    e.role = json::req<std::string>(j, "role");
    e.title = json::opt<std::string>(j, "title");
    e.identifier = json::opt<std::string>(j, "identifier");
    e.description = json::opt<std::string>(j, "description");
    e.help = json::opt<std::string>(j, "help");
    e.value = json::opt<std::string>(j, "value");
    e.mark = json::opt<std::string>(j, "mark");
    e.markNumber = json::opt<double>(j, "markNumber");
    e.markError = json::opt<std::int32_t>(j, "markError").value_or(-25212);
    e.pressError = json::opt<std::int32_t>(j, "pressError").value_or(0);
    e.toggleDelay = json::opt<double>(j, "toggleDelay").value_or(0);
    e.unresponsive = json::opt<bool>(j, "unresponsive").value_or(false);
    e.children = elementList(j, "children", depth);
    e.menu = elementList(j, "menu", depth);
    if (e.menu.size() > 1) throw DecodeError("menu", "一个弹出按钮至多一个菜单");
    e.menuOpen = json::opt<bool>(j, "menuOpen").value_or(false);
    return e;
}

std::vector<SettingsElement> elementList(const Json& j, std::string_view key, std::size_t depth) {
    std::vector<SettingsElement> out;
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return out;
    if (!it->is_array()) throw DecodeError(std::string(key), "应为数组");
    for (const auto& item : *it) {
        try {
            out.push_back(elementFromJson(item, depth + 1));
        } catch (const DecodeError& e) {
            throw e.prefixed(key);
        }
    }
    return out;
}

Json listToJson(const std::vector<SettingsElement>& list) {
    Json a = Json::array();
    for (const auto& e : list) a.push_back(e.toJson());
    return a;
}

SettingsElement element(std::string role, std::optional<std::string> title = std::nullopt) {
    SettingsElement e;
    e.role = std::move(role);
    e.title = std::move(title);
    return e;
}

}  // namespace

SettingsElement SettingsElement::fromJson(const Json& j) { return elementFromJson(j, 0); }

Json SettingsElement::toJson() const {
    Json o = Json::object();
    json::put(o, "role", role);
    json::put(o, "title", title);
    json::put(o, "identifier", identifier);
    json::put(o, "description", description);
    json::put(o, "help", help);
    json::put(o, "value", value);
    json::put(o, "mark", mark);
    json::put(o, "markNumber", markNumber);
    if (markError != -25212) json::put(o, "markError", markError);
    if (pressError != 0) json::put(o, "pressError", pressError);
    if (toggleDelay != 0) json::put(o, "toggleDelay", toggleDelay);
    if (unresponsive) json::put(o, "unresponsive", unresponsive);
    if (!children.empty()) o["children"] = listToJson(children);
    if (!menu.empty()) o["menu"] = listToJson(menu);
    if (menuOpen) json::put(o, "menuOpen", menuOpen);
    return o;
}

PendingToggle PendingToggle::fromJson(const Json& j) {
    return PendingToggle{json::req<std::vector<std::int32_t>>(j, "path"), json::req<double>(j, "at"),
                         json::req<bool>(j, "on")};
}

Json PendingToggle::toJson() const {
    Json o = Json::object();
    json::put(o, "path", path);
    json::put(o, "at", at);
    json::put(o, "on", on);
    return o;
}

UniversalControlState UniversalControlState::initial() {
    UniversalControlState s;
    s.windows.push_back(displaysWindow({}, {}));
    return s;
}

UniversalControlState UniversalControlState::fromJson(const Json& j) {
    UniversalControlState s;
    s.running = json::req<bool>(j, "running");
    s.pid = json::opt<std::int32_t>(j, "pid").value_or(4242);
    s.page = json::opt<std::string>(j, "page");
    s.windowsError = json::opt<std::int32_t>(j, "windowsError").value_or(0);
    s.windows = elementList(j, "windows", 0);
    s.pending = json::opt<std::vector<PendingToggle>>(j, "pending").value_or(std::vector<PendingToggle>{});
    s.supported = json::opt<bool>(j, "supported");
    s.enabled = json::opt<bool>(j, "enabled");
    s.magicEdges = json::opt<bool>(j, "magicEdges");
    s.automaticReconnect = json::opt<bool>(j, "automaticReconnect");
    return s;
}

Json UniversalControlState::toJson() const {
    Json o = Json::object();
    json::put(o, "running", running);
    json::put(o, "pid", pid);
    json::put(o, "page", page);
    json::put(o, "windowsError", windowsError);
    o["windows"] = listToJson(windows);
    Json p = Json::array();
    for (const auto& t : pending) p.push_back(t.toJson());
    o["pending"] = std::move(p);
    json::put(o, "supported", supported);
    json::put(o, "enabled", enabled);
    json::put(o, "magicEdges", magicEdges);
    json::put(o, "automaticReconnect", automaticReconnect);
    return o;
}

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

void UniversalControlState::applyDue(double now) {
    std::vector<PendingToggle> later;
    for (const auto& t : pending) {
        if (t.at > now) {
            later.push_back(t);
            continue;
        }
        if (auto* row = find(t.path)) {
            row->mark = t.on ? std::optional<std::string>("✓") : std::nullopt;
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
