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
#include "Support/Executors.hpp"
#include "Support/Op.hpp"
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
    // Where the framework's state lives and its delegates are called: the main executor.
    asio::any_io_executor executor;
    // The program's pool for blocking work, where the standard fetch runs its transfers.
    asio::any_io_executor blocking;
    // The program's operation: its clock times the checks, and its cancellation ends every check
    // and transfer that is still running.
    Op op;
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
    // One GET, cancelled through the operation; the default is downloadOnPool() on `blocking`.
    std::function<Awaitable<DownloadResult>(Op op, std::string url, DownloadOptions options)> fetch;
    std::shared_ptr<UpdateWindows> windows;
    // After the exchange: starts the new tree's controller, then the application quits.
    std::function<void()> relaunch;
    std::function<void()> terminate;

    // The bundle's feed location, key and versions, with the standard fetch and relaunch, on the
    // program's executors and under its operation.
    static FeedUpdateSettings fromBundle(const std::filesystem::path& bundle, const Executors& executors, Op op);
};

// download() on `pool`, resuming on the awaiting coroutine's executor. The operation's
// cancellation ends the wait with Cancelled at once and stops the transfer as the options' own
// stop does; the transfer's thread then lets go within about a second.
Awaitable<DownloadResult> downloadOnPool(Op op, asio::any_io_executor pool, std::string url, DownloadOptions options);

class FeedUpdateFramework final : public UpdateFramework {
public:
    explicit FeedUpdateFramework(FeedUpdateSettings settings) : settings_(std::move(settings)) {}
    std::unique_ptr<UpdateController> makeController(UpdaterDelegate& updater, UpdateUserDriverDelegate& userDriver) override;

private:
    FeedUpdateSettings settings_;
};

}  // namespace zd::controller::update
