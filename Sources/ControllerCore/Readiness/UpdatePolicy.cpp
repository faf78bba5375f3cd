/*
 * Decides whether update checks are allowed and turns the error of a finished check into an
 * outcome with a user message. Both decisions are ordered chains in which the first matching rule
 * wins, so moving a rule changes the result. No state is kept between calls.
 */
#include "ControllerCore/Readiness/UpdatePolicy.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "Support/Text.hpp"
#include "Support/Url.hpp"

namespace zd::core::UpdatePolicy {

namespace {

constexpr const char* notHttps = "更新源未配置为 HTTPS 地址";

// A decimal from 0 to 255 in its one canonical spelling: no sign, no leading zero, not empty.
bool isCanonicalOctet(std::string_view piece) {
    // The length limit also keeps `stoi` below from overflowing on a long run of digits.
    if (piece.empty() || piece.size() > 3) return false;
    if (!std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    // "0" passes, "01" does not.
    if (piece.size() > 1 && piece.front() == '0') return false;
    return std::stoi(std::string(piece)) <= 255;
}

// A local test host: a dotted 192.168.x.y address and nothing else.
bool isPrivateLANAddress(std::string_view host) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const auto dot = host.find('.', start);
        // Empty pieces are kept, so "192.168.1." yields four pieces and fails on the empty last
        // one, while "192.168.1.2.3" fails on the count.
        pieces.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return pieces.size() == 4 && pieces[0] == "192" && pieces[1] == "168" &&
           std::all_of(pieces.begin(), pieces.end(), isCanonicalOctet);
}

}  // namespace

Availability availability(bool isolatedDemo, const std::optional<std::string>& bundleIdentifier,
                          const std::optional<std::string>& feedURL, bool localUpdateTest) {
    if (isolatedDemo) return Availability::unavailable("设计预览不检查更新");
    // An absent identifier compares unequal to the constant, so it is refused as well.
    if (bundleIdentifier != productionBundleIdentifier)
        return Availability::unavailable("此构建不是正式应用，不检查更新");
    const auto url = feedURL ? Url::parse(*feedURL) : std::nullopt;
    if (!url || !url->host || url->host->empty() || url->scheme.empty()) return Availability::unavailable(notHttps);
    const std::string scheme = text::asciiLowercase(url->scheme);
    if (scheme == "https") return Availability::available();
    // Needs both the test flag and a literal address; a host name is refused even if it would
    // resolve to a 192.168 address.
    if (scheme == "http" && localUpdateTest && isPrivateLANAddress(*url->host)) return Availability::available();
    return Availability::unavailable(notHttps);
}

CheckOutcome classify(const std::optional<std::string>& errorDomain, std::optional<std::int64_t> errorCode,
                      const std::optional<std::string>& localizedDescription) {
    const std::string description = text::trimWhiteSpace(localizedDescription.value_or(""));
    // Codes are meaningful only within their domain: 1001 from another domain is a failure, not
    // "no update".
    const bool fromUpdater = errorDomain == updaterErrorDomain;
    if (fromUpdater && errorCode == noUpdateErrorCode) return CheckOutcome::noUpdate();
    // A text match that precedes the code table, so an updater error 2001 whose description
    // contains "404" gets this message and not the download one.
    if (description.find("404") != std::string::npos) return CheckOutcome::failed("更新服务暂不可用，请稍后重试");
    if (fromUpdater && errorCode) {
        switch (*errorCode) {
            case 1000:
            case 1002: return CheckOutcome::failed("检查失败：更新源内容无效或不可访问");
            case 2001: return CheckOutcome::failed("检查失败：无法下载更新信息或更新包");
            case 3001:
            case 3002: return CheckOutcome::failed("检查失败：更新包签名验证未通过");
            // Unlisted updater codes fall through to the generic message, which includes the
            // trimmed description.
            default: break;
        }
    }
    if (errorDomain == urlLoadingErrorDomain) return CheckOutcome::failed("检查失败：无法连接更新服务器");
    return CheckOutcome::failed("检查失败：" + (description.empty() ? std::string("未知错误") : description));
}

std::optional<std::string> failureMessage(const std::optional<std::string>& errorDomain,
                                          std::optional<std::int64_t> errorCode,
                                          const std::optional<std::string>& localizedDescription) {
    // Absent when the outcome is "no update", so the caller has nothing to show.
    return classify(errorDomain, errorCode, localizedDescription).message();
}

}  // namespace zd::core::UpdatePolicy
