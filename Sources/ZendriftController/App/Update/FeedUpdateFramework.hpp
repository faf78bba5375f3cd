#pragma once

// The update framework on this system: the feed (JSON over HTTPS) read on the main executor's
// schedule and on the user's request, the standard windows (found, downloading, ready), the
// archive downloaded and verified as a whole against the bundle's Ed25519 key, installed by one
// exchange of the bundle's tree, and the relaunch of the new tree just before the explicit quit.
// The feed's location and the key are keys of the bundle's Info.plist; a bundle without them has
// no framework to start (the updater reports itself unavailable and never connects).

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Support/Async.hpp"
#include "Support/Clock.hpp"
#include "Support/JoinedThreads.hpp"
#include "ZendriftController/App/Update/UpdateDownload.hpp"
#include "ZendriftController/App/Update/UpdateFeed.hpp"
#include "ZendriftController/App/UpdateFramework.hpp"

namespace zd::controller::update {

// The information-dictionary key of the archive signatures' public key (base64 of 32 bytes).
inline constexpr std::string_view publicKeyKey = "ZendriftUpdatePublicKey";

// The standard update windows; the application draws them, tests script them.
class UpdateWindows {
public:
    virtual ~UpdateWindows() = default;
    // A found update: install, skip this version or later (dismiss).
    virtual void showFound(const FeedItem& item, const std::string& installedVersion,
                           std::function<void(UpdateChoice)> choose) = 0;
    virtual void showDownloading(const FeedItem& item, std::uint64_t received, std::uint64_t total,
                                 std::function<void()> cancel) = 0;
    // Downloaded and verified: true installs and relaunches now, false leaves it for later.
    virtual void showReady(const FeedItem& item, std::function<void(bool)> answer) = 0;
    virtual void close() = 0;
};

struct FeedUpdateSettings {
    asio::any_io_executor executor;
    std::shared_ptr<Clock> clock = systemClock();
    std::optional<std::string> feedURL;
    std::optional<std::string> publicKey;
    // Plain HTTP for the local feed test only.
    bool allowPlainHTTP = false;
    std::string installedBuild;
    std::string installedVersion;
    std::filesystem::path bundle;
    double checkInterval = core::UpdatePolicy::automaticCheckInterval;
    // The first scheduled check, after the start.
    double firstCheckDelay = 60;
    double timeoutSeconds = 30;
    // One GET; the default runs download() on a thread of its own, which the framework's
    // controller ends and joins when it goes.
    std::function<Awaitable<DownloadResult>(std::string url, DownloadOptions options)> fetch;
    std::shared_ptr<UpdateWindows> windows;
    // After the exchange: starts the new tree's controller, then the application quits.
    std::function<void()> relaunch;
    std::function<void()> terminate;

    // The bundle's feed location, key and versions, with the standard fetch and relaunch.
    static FeedUpdateSettings fromBundle(const std::filesystem::path& bundle, asio::any_io_executor executor);
};

// download() on a thread of its own among `threads`, resuming on the caller's executor; stopping
// the threads cancels it.
Awaitable<DownloadResult> downloadOnThread(std::shared_ptr<JoinedThreads> threads, std::string url,
                                           DownloadOptions options);

class FeedUpdateFramework final : public UpdateFramework {
public:
    explicit FeedUpdateFramework(FeedUpdateSettings settings) : settings_(std::move(settings)) {}
    std::unique_ptr<UpdateController> makeController(UpdaterDelegate& updater, UpdateUserDriverDelegate& userDriver) override;

private:
    FeedUpdateSettings settings_;
};

}  // namespace zd::controller::update
