/*
 * Turns raw tool output, probe results and files into the values and texts that the setup screens
 * and the video service act on. The functions keep no state and don't call each other, so they can
 * run in any order. File trouble comes back as an absent value, which callers must tell apart from
 * a real answer.
 */
#include "ZendriftController/Model/ConnectionSetup/SetupStatus.hpp"

#include <fstream>

#include "Support/SafeFile.hpp"

namespace zd::controller::setupStatus {

bool jobRunning(std::string_view listing) {
    return listing.find("state = running") != std::string_view::npos && listing.find("pid = ") != std::string_view::npos;
}

std::string fileVaultNote(const std::optional<std::string>& output) {
    if (output && output->find("FileVault is On") != std::string::npos)
        return "FileVault 已开启：新版 iPad 可通过同一路由器 Wi-Fi 解锁开机磁盘。需开启远程登录，并连接一次保存开机身份；离网启动仍待验证。";
    if (output && output->find("FileVault is Off") != std::string::npos)
        return "FileVault 未开启。首次登录画面仍需屏幕共享及连接服务就绪。";
    return "无法确认 FileVault 状态；重启前请保留 Mac 的解锁方式。";
}

std::string sharingNotice(core::ScreenSharingReadiness readiness) {
    if (readiness == core::ScreenSharingReadiness::responsive) return "";
    return core::screenSharing::detail(readiness);
}

// Reads both files in step and stops at the first block that differs in length or bytes. Two equal
// files of 70000 bytes compare as blocks of 65536 and 4464, then two empty reads give false.
std::optional<bool> filesDiffer(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code error;
    // The error-code overloads report a failed lookup as false where the others would throw.
    if (!std::filesystem::is_regular_file(a, error) || !std::filesystem::is_regular_file(b, error)) return std::nullopt;
    std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
    if (!first || !second) return std::nullopt;
    char x[65536], y[65536];
    for (;;) {
        first.read(x, sizeof x);
        second.read(y, sizeof y);
        const auto n = first.gcount(), m = second.gcount();
        if (n != m || std::string_view(x, static_cast<std::size_t>(n)) != std::string_view(y, static_cast<std::size_t>(m)))
            return true;
        if (n == 0) return false;
        if (first.bad() || second.bad()) return std::nullopt;
    }
}

std::optional<shared::WirelessPairing> sharedPairingRecord(const std::filesystem::path& url) {
    // A std::exception from the read or from decoding counts as no record.
    try {
        const auto bytes = files::readFileIfExists(url, shared::WirelessPairing::maximumBytes);
        if (!bytes) return std::nullopt;
        return shared::WirelessPairing::decode(*bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace zd::controller::setupStatus
