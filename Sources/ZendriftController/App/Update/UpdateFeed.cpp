#include "ZendriftController/App/Update/UpdateFeed.hpp"

#include "Support/Json.hpp"
#include "Support/Url.hpp"
#include "ZendriftController/App/Update/UpdateFailure.hpp"

namespace zd::controller::update {

namespace {

[[noreturn]] void feedUnreadable(const std::string& why) {
    throw UpdateFailure::updater(code::feedUnreadable, "更新源内容无法读取：" + why);
}

bool feedSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<std::string> normalizedBuild(std::string_view text) {
    while (!text.empty() && feedSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && feedSpace(text.back())) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    for (const char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    const auto first = text.find_first_not_of('0');
    return first == std::string_view::npos ? std::string("0") : std::string(text.substr(first));
}

bool buildIsNewer(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() > b.size();
    return a > b;
}

UpdateFeed UpdateFeed::parse(std::string_view bytes) {
    if (bytes.size() > maximumBytes) feedUnreadable("内容过大");
    UpdateFeed feed;
    try {
        const Json root = json::parse(bytes);
        json::requireObject(root);
        const Json& items = root.at("items");
        if (!items.is_array()) feedUnreadable("items 不是列表");
        if (items.size() > maximumItems) feedUnreadable("条目过多");
        for (const Json& entry : items) {
            json::requireObject(entry);
            FeedItem item;
            item.displayVersion = json::req<std::string>(entry, "displayVersion");
            const auto build = normalizedBuild(json::req<std::string>(entry, "build"));
            if (!build) feedUnreadable("build 不是十进制数字");
            item.build = *build;
            item.url = json::req<std::string>(entry, "url");
            const auto url = Url::parse(item.url);
            if (!url || !url->host || url->host->empty()) feedUnreadable("url 无效");
            item.length = json::req<std::uint64_t>(entry, "length");
            if (item.length == 0 || item.length > maximumArchiveBytes) feedUnreadable("length 超出范围");
            item.signature = json::req<std::string>(entry, "signature");
            item.critical = json::opt<bool>(entry, "critical").value_or(false);
            item.informationOnly = json::opt<bool>(entry, "informationOnly").value_or(false);
            feed.items.push_back(std::move(item));
        }
    } catch (const UpdateFailure&) {
        throw;
    } catch (const std::exception& e) {
        feedUnreadable(e.what());
    }
    return feed;
}

const FeedItem& UpdateFeed::newest(std::string_view installedBuild) const {
    const std::string installed = normalizedBuild(installedBuild).value_or("0");
    const FeedItem* best = nullptr;
    for (const auto& item : items)
        if (buildIsNewer(item.build, installed) && (!best || buildIsNewer(item.build, best->build))) best = &item;
    if (!best) throw UpdateFailure::updater(code::noUpdate, "已是最新版本");
    return *best;
}

}  // namespace zd::controller::update
