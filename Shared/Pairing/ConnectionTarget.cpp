/*
 * Turns a typed host and port into a checked pair, or throws one error whose text covers both
 * fields. The host must be UTF-8, is trimmed and is then screened character by character, while
 * the port goes through a strict decimal parser. The members are assigned only after both have
 * passed.
 */
#include "Shared/Pairing/ConnectionTarget.hpp"

#include "Shared/Pairing/PairingText.hpp"
#include "Support/Text.hpp"

namespace zd::shared {

std::string_view description(TargetErrorCase) {
    return "请输入 Mac 的主机名或 IP 地址，以及 1–65535 的端口；不要填写网址或密码。";
}

namespace {

bool acceptableHost(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    if (!text::isValidUtf8(host)) return false;
    for (char32_t c : text::decodeUtf8(host)) {
        if (text::isWhiteSpace(c)) return false;
        // A NUL or another invisible character would make the address used differ from the one shown.
        if (text::isControlOrFormat(c)) return false;
        if (c == '/' || c == '@' || c == '?' || c == '#' || c == '\\') return false;
    }
    return host.find("://") == std::string_view::npos;
}

// An optional sign, then ASCII digits only; the value must fit in 16 bits.
bool parsePort(std::string_view text, std::uint16_t& out) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) return false;
    std::uint32_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so value is at most 65535 before the next step, and 65535 * 10
        // + 9 still fits in 32 bits.
        if (value > 65535) return false;
    }
    // Lets "-0" through as zero, which the constructor then refuses as a port.
    if (negative && value != 0) return false;
    out = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

ConnectionTarget::ConnectionTarget(std::string_view host, std::string_view port) {
    if (!text::isValidUtf8(host)) throw TargetError(TargetErrorCase::invalid);
    std::string trimmed = trimTypedText(host);
    std::uint16_t value = 0;
    if (!acceptableHost(trimmed) || !parsePort(port, value) || value == 0) throw TargetError(TargetErrorCase::invalid);
    host_ = std::move(trimmed);
    port_ = value;
}

}  // namespace zd::shared
