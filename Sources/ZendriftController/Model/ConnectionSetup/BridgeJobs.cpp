// The relay bridges' system jobs: the service-management script run with administrator rights,
// USB discovery and the USB job, the wireless bridge's update and the revocation of every
// wireless pairing.
#include "Platform/SystemJobs.hpp"
#include "Platform/ToolTable.hpp"
#include "Support/Text.hpp"
#include "ZendriftController/Model/ConnectionSetup/ConnectionSetup.hpp"
#include "ZendriftController/Model/ConnectionSetup/SetupStatus.hpp"

namespace zd::controller {

namespace {

using Presentation = shared::PairingRegistryPresentation;

// Drives the relay helper and the service script through the injected runner and turns their exit
// status and output into published state. The public operations return early while busy is set,
// then set it themselves and hold it through a BusyScope across the suspensions of the work.
// Changes to installed services go through manage, which reports failure by throwing; the public
// operations catch that and publish the text, while a cancellation passes on to the caller.
constexpr double manageTimeout = 180;
constexpr double discoveryTimeout = 8;
constexpr double installCheckTimeout = 12;

bool listsDevice(const std::vector<shared::USBDevice>& devices, const std::string& id) {
    return std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.id == id; });
}

}  // namespace

std::vector<shared::USBDevice> ConnectionSetup::decodeUSBList(std::string_view output) {
    return json::decodeText<std::vector<shared::USBDevice>>(output);
}

// Runs manage-services.sh through the administrator script runner, passing action, user name and
// input in that order. Exit status 0 is success; otherwise the output is searched for known codes
// to choose the SetupError, with service as the fallback. An absent bundle or script throws
// resources before any authorisation is requested.
Awaitable<void> ConnectionSetup::manage(Op op, std::string action, std::string input) {
    const auto folder = resources();
    if (!folder) throw SetupError::of(SetupError::Case::resources);
    const auto script = *folder / "manage-services.sh";
    std::error_code error;
    if (!std::filesystem::exists(script, error)) throw SetupError::of(SetupError::Case::resources);
    const std::string user = system_.userName ? system_.userName() : std::string();
    auto running = system_.runner(op, std::string(tools::administratorScriptRunner),
                                  {"-e", std::string(platform::administratorScript), script.string(), action, user, input},
                                  manageTimeout);
    const auto result = co_await std::move(running);
    if (result.status == 0) co_return;
    // The first code found wins, so output holding both the cancel code and a later one is
    // reported as cancelled.
    const auto says = [&result](std::string_view code) { return result.output.find(code) != std::string::npos; };
    if (says("-128")) throw SetupError::of(SetupError::Case::cancelled);
    // Why no dialog asked, where the tool could tell.
    if (says(platform::administratorRefusedCode)) throw SetupError::of(SetupError::Case::refused);
    if (says(platform::administratorUnavailableCode)) throw SetupError::of(SetupError::Case::unavailable);
    if (says(platform::administratorMissingCode)) throw SetupError::of(SetupError::Case::missingTool);
    throw SetupError::of(SetupError::Case::service);
}

// Gives an empty result for failure and an engaged, possibly empty, list for success, so callers
// can tell no devices from no answer. Failures other than cancellation leave their reason in
// notice.
Awaitable<std::optional<std::vector<shared::USBDevice>>> ConnectionSetup::listUSB(double timeout, bool requireSuccess) {
    const auto folder = resources();
    if (!folder) {
        notice = SetupError::text(SetupError::Case::resources);
        co_return std::nullopt;
    }
    std::optional<std::string> failure;
    std::optional<std::vector<shared::USBDevice>> devices;
    try {
        auto listing = system_.runner(op(), (*folder / "zendrift-usb").string(), {"--list"}, timeout);
        const auto result = co_await std::move(listing);
        if (requireSuccess && result.status != 0) {
            failure = SetupError::text(SetupError::Case::usb);
        } else {
            // Output that is no device list throws here and becomes the notice through the handler
            // below.
            devices = decodeUSBList(result.output);
        }
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) notice = *failure;
    co_return devices;
}

Awaitable<void> ConnectionSetup::discoverUSB() {
    if (*busy) co_return;
    busy = true;
    // Declared before the scope, so busy is cleared first on the way out, while the model is still
    // held alive.
    const auto self = shared_from_this();
    const BusyScope scope(busy);
    auto listing = listUSB(discoveryTimeout, true);
    const auto listed = co_await std::move(listing);
    if (!listed) co_return;
    const auto& devices = *listed;
    usbDevices = devices;
    // A selection that is no longer connected is dropped, since installUSB accepts only an id from
    // this list.
    if (!listsDevice(devices, *selectedUSB)) selectedUSB = std::string();
    notice = devices.empty() ? std::string("未发现 USB 设备。请连接并解锁 iPad，在访达中完成信任，然后重新查找。")
                             : std::string("请选择要绑定的 iPad；不确定时只保留目标 iPad 的数据线。");
}

// Installs the USB job for the selected iPad. The id must be valid and in the last discovered
// list, then in a fresh list too, because the device may have been unplugged since; only then is
// administrator authorisation requested. Works on a copy of the id, so a new selection made during
// a suspension does not change the target.
Awaitable<void> ConnectionSetup::installUSB() {
    const std::string selected = *selectedUSB;
    if (*busy || !shared::USBMux::validID(selected) || !listsDevice(*usbDevices, selected)) {
        notice = std::string("请先查找并选择连接的 iPad。");
        co_return;
    }
    busy = true;
    const auto self = shared_from_this();
    const BusyScope scope(busy);
    // Whatever its exit status: a failing relay shows as output that is no list.
    auto listing = listUSB(installCheckTimeout, false);
    const auto listed = co_await std::move(listing);
    if (!listed) co_return;
    const auto& fresh = *listed;
    if (!listsDevice(fresh, selected)) {
        notice = SetupError::text(SetupError::Case::usb);
        co_return;
    }
    try {
        auto installing = manage(op(), "install-usb", selected);
        co_await std::move(installing);
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception& e) {
        notice = std::string(e.what());
        co_return;
    }
    auto checking = running(op(), "usb");
    usbRunning = co_await std::move(checking);
    notice = *usbRunning ? std::string("USB 服务已启动。请完成添加 Mac 并开启视频服务，然后在 iPad 选择“USB 连接”。")
                         : std::string("USB 服务未能运行，请重新安装。");
}

// Replaces an outdated wireless bridge and then starts the video service if it was left on. The
// script runs only when the installed and shipped files differ, so no authorisation is asked for
// without need.
Awaitable<void> ConnectionSetup::updatePairedWirelessService() {
    if (*busy) co_return;
    checkWirelessUpdate();
    if (!*wirelessUpdateNeeded) co_return;
    busy = true;
    const auto self = shared_from_this();
    const BusyScope scope(busy);
    wirelessUpdateError = std::string();
    try {
        auto updating = manage(op(), "update-wireless", "");
        co_await std::move(updating);
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception& e) {
        wirelessUpdateError = std::string(e.what());
        co_return;
    }
    // Success needs both: the installed file no longer differs from the shipped one, and the job
    // runs. A new file with a dead job, or an old file still running, ends as a service error.
    checkWirelessUpdate();
    auto checking = running(op(), "wireless");
    wirelessRunning = co_await std::move(checking);
    if (*wirelessUpdateNeeded || !*wirelessRunning) {
        wirelessUpdateError = SetupError::text(SetupError::Case::service);
        co_return;
    }
    auto refreshing = refreshPairedDevicesNow();
    co_await std::move(refreshing);
    checkWirelessUpdate();
    if (videoServiceEnabled()) startVideoService();
}

// Asks, then removes every wireless pairing and stops the service. Lease and ownership are read
// twice: the first reading words the question, the second feeds the removal, since both may change
// while the alert is open. busy stays clear during the question, so an unanswered alert does not
// block other operations.
Awaitable<void> ConnectionSetup::revokeWireless() {
    if (*busy) co_return;
    const auto self = shared_from_this();
    const auto first = readLeaseOwnership();
    const auto inUse = Presentation::releaseExpectation(first.lease, first.ownership, sidecarHolding(first),
                                                        shared::SidecarConnectionState::disconnected, now(), uptime())
                           .has_value();
    const auto reason = ownershipReleaseBlockedReason ? ownershipReleaseBlockedReason() : std::nullopt;
    if (!system_.presenter) co_return;
    AlertRequest alert;
    alert.message = "移除所有 iPad 并停止无线服务？";
    alert.informative = Presentation::wirelessRevocationConfirmation(inUse, reason);
    alert.buttons = {"移除所有 iPad 并停止无线服务", "取消"};
    alert.destructiveButton = 0;
    auto asking = system_.presenter->alert(alert);
    const auto answer = co_await std::move(asking);
    if (answer.button != 0) co_return;
    // Another operation may have started while the alert was up.
    if (*busy) co_return;
    busy = true;
    const BusyScope scope(busy);
    wirelessRevocationError = std::string();
    const auto second = readLeaseOwnership();
    const bool holding = sidecarHolding(second);
    const auto blocked = ownershipReleaseBlockedReason ? ownershipReleaseBlockedReason() : std::nullopt;
    std::weak_ptr<ConnectionSetup> weak = self;
    // Holds the model weakly and gives back an operation that does nothing when the model is gone.
    auto revoke = [weak]() -> Awaitable<void> {
        auto model = weak.lock();
        if (!model) return []() -> Awaitable<void> { co_return; }();
        return model->performWirelessRevocation();
    };
    Presentation::ExpectedReleaseOperation release;
    if (releaseOwnership) release = releaseOwnership;
    std::optional<Presentation::ReleaseResult> result;
    try {
        auto revoking = Presentation::WirelessServiceRevocation::perform(second.lease, second.ownership, holding,
                                                                         second.sidecarState, blocked, now(), uptime(),
                                                                         revoke, release);
        result = co_await std::move(revoking);
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception& e) {
        wirelessRevocationError = std::string(e.what());
        notice = *wirelessRevocationError;
        co_return;
    }
    notice = Presentation::wirelessRevocationNotice(result->wasInUse, result->blockedReason, result->releaseFailure);
    auto refreshing = refreshPairedDevicesNow();
    co_await std::move(refreshing);
}

// The removal itself, handed to perform by revokeWireless. The script goes first: if it throws,
// the video service, the pairing window and the flags below stay as they were. After it succeeds
// they are reset without a new query.
Awaitable<void> ConnectionSetup::performWirelessRevocation() {
    const auto self = shared_from_this();
    auto revoking = manage(op(), "revoke-wireless", "");
    co_await std::move(revoking);
    stopVideoService();
    hidePairing();
    wirelessRunning = false;
    pairingExists = false;
    pairingConfirmed = false;
    pairingConsumed = false;
    try {
        defaults().remove(receiptFingerprintKey);
    } catch (const std::exception&) {
        // A fingerprint that stays names a pairing that no longer exists, so it confirms nothing.
    }
}

}  // namespace zd::controller
