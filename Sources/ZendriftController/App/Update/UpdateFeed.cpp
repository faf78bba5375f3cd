/*
 * Reads the JSON feed into items and picks the one to offer. Parsing is all or nothing: one bad
 * entry makes the whole feed unreadable. It stores each build in the normalised form that newest()
 * compares.
 */
#include "ZendriftController/App/Update/UpdateFeed.hpp"

#include "Support/Json.hpp"
#include "Support/Url.hpp"
#include "ZendriftController/App/MenuUpdateReminder.hpp"
#include "ZendriftController/App/Update/UpdateFailure.hpp"

namespace zd::controller::update {

namespace {

[[noreturn]] void unreadableFeed(const std::string& why) {
    throw UpdateFailure::updater(code::feedUnreadable, "更新源内容无法读取：" + why);
}

}  // namespace

UpdateFeed UpdateFeed::parse(std::string_view bytes) {
    if (bytes.size() > maximumBytes) unreadableFeed("内容过大");
    UpdateFeed feed;
    try {
        const Json root = json::parse(bytes);
        json::requireObject(root);
        const Json& items = root.at("items");
        if (!items.is_array()) unreadableFeed("items 不是列表");
        if (items.size() > maximumItems) unreadableFeed("条目过多");
        for (const Json& entry : items) {
            json::requireObject(entry);
            FeedItem item;
            item.displayVersion = json::req<std::string>(entry, "displayVersion");
            const auto build = MenuUpdateReminder::normalizedBuild(json::req<std::string>(entry, "build"));
            if (!build) unreadableFeed("build 不是十进制数字");
            item.build = *build;
            item.url = json::req<std::string>(entry, "url");
            const auto url = Url::parse(item.url);
            // Checks only that the address parses and names a host; the scheme is left to
            // download().
            if (!url || !url->host || url->host->empty()) unreadableFeed("url 无效");
            item.length = json::req<std::uint64_t>(entry, "length");
            // A zero length is refused too, so later code can count on a size between 1 and the
            // maximum.
            if (item.length == 0 || item.length > maximumArchiveBytes) unreadableFeed("length 超出范围");
            item.signature = json::req<std::string>(entry, "signature");
            item.critical = json::opt<bool>(entry, "critical").value_or(false);
            item.informationOnly = json::opt<bool>(entry, "informationOnly").value_or(false);
            feed.items.push_back(std::move(item));
        }
    } catch (const UpdateFailure&) {
        // Passes on failures already worded above; the next handler would put its prefix before
        // their text again.
        throw;
    } catch (const std::exception& e) {
        unreadableFeed(e.what());
    }
    return feed;
}

// An installed build that cannot be normalised counts as "0". With 100 installed and builds 99,
// 120 and 110 listed, 120 is chosen; an empty list ends as noUpdate. The reference points into
// items, so the feed must outlive it.
const FeedItem& UpdateFeed::newest(std::string_view installedBuild) const {
    const std::string installed = MenuUpdateReminder::normalizedBuild(installedBuild).value_or("0");
    const FeedItem* best = nullptr;
    for (const auto& item : items)
        if (MenuUpdateReminder::isNewer(item.build, installed) && (!best || MenuUpdateReminder::isNewer(item.build, best->build)))
            best = &item;
    if (!best) throw UpdateFailure::updater(code::noUpdate, "已是最新版本");
    return *best;
}

}  // namespace zd::controller::update
