/*
 * Builds the setup model with its system hooks and finds out what state the Mac is in. refresh
 * runs the checks one after another: relay jobs, wireless bridge file, pairing record,
 * screen-sharing probe, disk encryption and paired iPads. The checks here reach external tools
 * through the injected runner, and a tool that fails yields a negative or unknown answer instead
 * of an error. The raw bytes of the pairing record give a fingerprint that ties a stored receipt
 * to one exact record.
 */
#include "ZendriftController/Model/ConnectionSetup/ConnectionSetup.hpp"

#include <pwd.h>
#include <unistd.h>

#include <openssl/sha.h>

#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Platform/HostNames.hpp"
#include "Platform/Paths.hpp"
#include "Platform/ProcessInfo.hpp"
#include "Platform/ToolTable.hpp"
#include "Shared/Pairing/WirelessPairing.hpp"
#include "Support/SafeFile.hpp"
#include "ZendriftController/Model/ConnectionSetup/SetupStatus.hpp"

namespace zd::controller {

namespace {

// The passwd entry of this process's user: the login name and the first GECOS field.
std::pair<std::string, std::string> setupUserNames() {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // A user without an entry gives status 0 with found still null, so both are tested. The
    // entry's pointers lead into buffer, which is why the names are copied into strings before
    // returning.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
    std::string login = entry.pw_name ? entry.pw_name : "";
    std::string gecos = entry.pw_gecos ? entry.pw_gecos : "";
    // Without a comma find gives npos and substr takes the whole field; "Studio Mac,Room 4" gives
    // "Studio Mac".
    return {login, gecos.substr(0, gecos.find(','))};
}

}  // namespace

std::string SetupError::text(Case c) {
    switch (c) {
        // Empty because this case gets its text from the registryUnavailable factory.
        case Case::registryUnavailable: return "";
        case Case::resources: return "应用缺少连接服务组件，请使用完整的Orvo 助手安装包。";
        case Case::usb: return "未找到选中的 iPad，请检查数据线和信任后重新查找。";
        case Case::random: return "无法生成配对码，请稍后重试。";
        case Case::service: return "服务未能安装或启动。请重新检查；修复已有服务失败时会尝试恢复原安装。";
        case Case::cancelled: return "已取消系统授权，服务设置未完成。";
        case Case::refused: return "系统拒绝了授权，服务设置未完成。请使用管理员账户授权后重试。";
        case Case::unavailable:
            return "没有运行的身份验证代理或系统授权服务（polkit），无法请求系统授权，服务设置未完成。"
                   "请在运行身份验证代理的桌面会话中重试。";
        case Case::missingTool:
            return "缺少系统授权程序 pkexec，服务设置未完成。请安装 pkexec 软件包（sudo apt install pkexec）后重试。";
        case Case::host: return "无法读取 Mac 主机名，请在系统共享设置中检查名称。";
        case Case::account: return "请填写屏幕共享允许访问的 Mac 登录名。";
    }
    return {};
}

SetupError SetupError::of(Case c) { return SetupError(c, text(c)); }

ConnectionSetupSystem ConnectionSetupSystem::standard(const Executors& executors) {
    ConnectionSetupSystem s;
    s.clock = executors.clock;
    s.registryQueue = executors.makeBlockingQueue(std::string(ConnectionSetup::registryQueueLabel));
    s.pairingQueue = executors.makeQueue(std::string(ConnectionSetup::pairingQueueLabel));
    s.bundle = [] { return bundleRoot(); };
    s.storageRoot = [] { return core::ControllerStorage::root(); };
    s.applicationSupport = [] { return userApplicationSupportDirectory(); };
    s.pairingURL = systemApplicationSupportDirectory() / "Zendrift Wireless" / "pairing.json";
    // The empty deleter lets a shared_ptr refer to the process-wide defaults without ever deleting
    // them.
    s.defaults = std::shared_ptr<UserDefaults>(&UserDefaults::standard(), [](UserDefaults*) {});
    s.launch = [main = executors.main, network = executors.network](const SpawnOptions& options,
                                                                    platform::ProcessHandle::EndHandler onEnd) {
        return platform::ProcessHandle::launch(options, main, network, std::move(onEnd));
    };
    s.userName = [] { return setupUserNames().first; };
    s.accountName = [] {
        const auto [login, full] = setupUserNames();
        return full.empty() ? login : full;
    };
    s.buildNumber = [] { return bundleInfoString("CFBundleVersion"); };
    s.macName = [] { return platform::localizedHostName(); };
    return s;
}

std::shared_ptr<ConnectionSetup> ConnectionSetup::make(asio::any_io_executor main, ConnectionSetupSystem system) {
    std::shared_ptr<ConnectionSetup> setup(new ConnectionSetup(std::move(main), std::move(system)));
    // Must follow the shared_ptr's creation: weak_from_this is empty inside the constructor, so
    // the tick would find no model and end.
    setup->scheduleSeenTick();
    return setup;
}

ConnectionSetup::ConnectionSetup(asio::any_io_executor main, ConnectionSetupSystem system)
    : main_(std::move(main)), system_(std::move(system)) {
    if (!system_.defaults) system_.defaults = std::shared_ptr<UserDefaults>(&UserDefaults::standard(), [](UserDefaults*) {});
    if (!system_.clock) system_.clock = systemClock();
    if (!system_.journal) system_.journal = [](std::string_view, std::string_view) {};
    ZD_PRECONDITION(system_.registryQueue && system_.pairingQueue, "the connection setup needs its queues");
    account = system_.accountName ? system_.accountName() : std::string();
    auto journal = system_.journal;
    pairingRegistry_ = std::make_shared<shared::PairingRegistryManager>(
        system_.pairingURL.parent_path() / "devices", system_.pairingURL, system_.registryQueue,
        [journal](const std::string& text) { journal("pairing.registry", text); });
}

ConnectionSetup::~ConnectionSetup() {
    seenTimer_.cancel();
    lifetime_.request_stop();
    videoRetry_.cancel();
    if (videoProcess_) videoProcess_->signal(SIGTERM);
    if (pairingIssuer_) pairingIssuer_->stop();
}

// Each tick starts a commit and then schedules the next tick, so the chain runs about every 60
// seconds. The weak reference keeps the timer from holding the model alive; once the model is gone
// the chain ends.
void ConnectionSetup::scheduleSeenTick() {
    std::weak_ptr<ConnectionSetup> weak = weak_from_this();
    seenTimer_ = system_.clock->schedule(main_, durationFromSeconds(seenInterval), [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->commitSeenInBackground();
        self->scheduleSeenTick();
    });
}

std::optional<std::filesystem::path> ConnectionSetup::resources() const {
    const auto bundle = system_.bundle ? system_.bundle() : std::nullopt;
    if (!bundle) return std::nullopt;
    return *bundle / "Contents" / "Resources" / "ConnectionServices";
}

// Gives the SHA-256 of the record file as 64 lowercase hex digits, or nothing when the file is
// absent, unreadable or no valid record. Decoding serves only as validation; the hash covers the
// raw bytes, so even a change in formatting gives another fingerprint.
std::optional<std::string> ConnectionSetup::pairingFingerprint() const {
    std::optional<std::string> bytes;
    try {
        bytes = files::readFileIfExists(system_.pairingURL, shared::WirelessPairing::maximumBytes);
        if (!bytes) return std::nullopt;
        (void)shared::WirelessPairing::decode(*bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        // High half first: byte 0x3f adds '3', then 'f'.
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// An update is wanted only if a valid pairing record exists and the installed bridge differs from
// the shipped one. No bundle, no record and a comparison without an answer count as no update.
void ConnectionSetup::checkWirelessUpdate() {
    const auto folder = resources();
    if (!folder) {
        wirelessUpdateNeeded = false;
        return;
    }
    const auto installed = system_.pairingURL.parent_path() / "zendrift-wireless";
    const auto shipped = *folder / "zendrift-wireless";
    bool needed = false;
    if (pairingFingerprint()) needed = setupStatus::filesDiffer(installed, shipped).value_or(false);
    wirelessUpdateNeeded = needed;
}

// Asks the job service about one relay; "usb" becomes system/studio.halvek.zendrift.usb-bridge.
// The exit status and the printed state must both agree, and a query that fails counts as not
// running.
Awaitable<bool> ConnectionSetup::running(Op op, std::string name) {
    std::optional<core::ProcessResult> result;
    try {
        auto listing = system_.runner(op, std::string(tools::jobService),
                                      {"print", std::string(jobPrefix) + name + "-bridge"}, jobQueryTimeout);
        result = co_await std::move(listing);
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception&) {
        co_return false;
    }
    co_return result->status == 0 && setupStatus::jobRunning(result->output);
}

// Allows one probe at a time. A caller that finds one running polls every 0.05 s, then runs a
// probe of its own; after 3 s of waiting it returns unknown and leaves the published readiness
// alone. An empty result means cancelled.
Awaitable<std::optional<core::ScreenSharingReadiness>> ConnectionSetup::performSharingProbe(Op op) {
    using core::ScreenSharingReadiness;
    const double start = uptime();
    while (*sharingProbeInFlight) {
        if (op.isCancelled()) co_return std::nullopt;
        if (uptime() - start >= probeWaitLimit) co_return ScreenSharingReadiness::unknown;
        try {
            co_await zd::sleep(op, probeWaitInterval);
        } catch (const Cancelled&) {
            co_return std::nullopt;
        }
    }
    if (op.isCancelled()) co_return std::nullopt;
    // No suspension lies between the loop's end and setting the flag, so on the main executor two
    // waiters cannot both claim the probe.
    sharingProbeInFlight = true;
    // An earlier answer stays visible during a new probe; only an unknown one turns into checking.
    if (*sharingReadiness == ScreenSharingReadiness::unknown) sharingReadiness = ScreenSharingReadiness::checking;
    bool cancelled = false;
    try {
        auto probing = system_.runner(op, std::string(core::ScreenSharingProbe::tool),
                                      core::ScreenSharingProbe::arguments(), core::ScreenSharingProbe::processTimeout);
        const auto result = co_await std::move(probing);
        sharingReadiness = core::ScreenSharingProbe::readiness(result.status);
    } catch (const std::exception&) {
        cancelled = op.isCancelled();
        if (!cancelled) sharingReadiness = ScreenSharingReadiness::unknown;
    }
    if (cancelled) {
        // Takes back the checking set above, so that views do not wait on a probe that ended; an
        // earlier answer is kept.
        if (*sharingReadiness == ScreenSharingReadiness::checking) sharingReadiness = ScreenSharingReadiness::unknown;
        sharingProbeInFlight = false;
        co_return std::nullopt;
    }
    sharingReady = *sharingReadiness == ScreenSharingReadiness::responsive;
    sharingProbeInFlight = false;
    co_return *sharingReadiness;
}

Awaitable<void> ConnectionSetup::readDiskEncryption(Op op) {
    std::optional<core::ProcessResult> result;
    try {
        auto query = system_.runner(op, std::string(tools::diskEncryption), {"status"}, diskQueryTimeout);
        result = co_await std::move(query);
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception&) {
        // No answer: the note says the disk's state is not known.
    }
    // The exit status is not looked at: whatever output came back is handed on to choose the note.
    fileVaultNote = setupStatus::fileVaultNote(result ? std::optional<std::string>(result->output) : std::nullopt);
}

Awaitable<void> ConnectionSetup::refresh() {
    if (*busy) co_return;
    busy = true;
    const auto self = shared_from_this();
    const BusyScope scope(busy);
    const Op op = this->op().withStopSource(lifetime_).child();
    auto usb = running(op, "usb");
    usbRunning = co_await std::move(usb);
    auto wireless = running(op, "wireless");
    wirelessRunning = co_await std::move(wireless);
    checkWirelessUpdate();
    const auto fingerprint = pairingFingerprint();
    pairingExists = fingerprint.has_value();
    // While a listener exists pairingConfirmed is left alone, so a refresh does not overwrite the
    // state of a pairing in progress. Otherwise it is true only when the stored receipt equals the
    // current record's fingerprint, so a replaced record loses its confirmation.
    if (!pairingIssuer_) {
        const auto stored = defaults().string(receiptFingerprintKey);
        pairingConfirmed = fingerprint && stored && *stored == *fingerprint;
    }
    auto probe = performSharingProbe(op);
    (void)co_await std::move(probe);
    auto disk = readDiskEncryption(op);
    co_await std::move(disk);
    // Written only after the probe has set sharingReadiness; earlier it would describe the
    // previous answer.
    notice = setupStatus::sharingNotice(*sharingReadiness);
    auto paired = refreshPairedDevicesNow();
    co_await std::move(paired);
}

}  // namespace zd::controller
