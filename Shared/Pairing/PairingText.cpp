/*
 * Decides whether text bound for a pairing record is acceptable and turns typed text into the form
 * to keep. The checks share no state and answer with a boolean or an empty optional. Typed names
 * go through encoding, trimming, content and length tests in that order, while the Mac's own
 * details are judged as they stand, without trimming.
 */
#include "Shared/Pairing/PairingText.hpp"

#include <unicode/uchar.h>

#include "Shared/Pairing/ConnectionTarget.hpp"
#include "Support/Text.hpp"

namespace zd::shared {

bool isPairingIdentifier(std::string_view text) {
    if (text.size() != 16) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string hexIdentifier(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // The high half comes first, so byte 0x0A gives "0a" and the text has exactly two
        // characters per byte.
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

bool isTypedTextSpace(char32_t c) {
    // These are control characters by general category, so the separator test below would not find
    // them.
    if ((c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

std::string trimTypedText(std::string_view utf8) { return text::trim(utf8, isTypedTextSpace); }

bool containsControlOrFormat(std::string_view utf8) {
    for (char32_t c : text::decodeUtf8(utf8))
        if (text::isControlOrFormat(c)) return true;
    return false;
}

std::optional<std::string> normalizedTypedText(std::string_view input, std::size_t maxCharacters) {
    if (!text::isValidUtf8(input)) return std::nullopt;
    std::string trimmed = trimTypedText(input);
    // Trimming has to come before this test: "Mac" followed by a newline is accepted as "Mac",
    // while "Mac" followed by a tab is refused, because the tab survives trimming.
    if (trimmed.empty() || containsControlOrFormat(trimmed)) return std::nullopt;
    if (text::hasMoreGraphemesThan(trimmed, maxCharacters)) return std::nullopt;
    return trimmed;
}

bool isValidPairingHost(std::string_view host) {
    try {
        // The target itself is discarded; what counts is whether building it throws.
        ConnectionTarget(host, "5900");
        return true;
    } catch (const ConnectionTarget::TargetError&) {
        return false;
    }
}

bool isValidMacName(std::string_view macName) {
    return !macName.empty() && text::isValidUtf8(macName) && !text::hasMoreGraphemesThan(macName, 100);
}

bool isValidMacAccount(std::string_view account) {
    // The size is in bytes, so 63 allows at most 21 characters of three bytes each.
    return account.size() <= 63 && account.find('\0') == std::string_view::npos;
}

bool isValidMacDetails(std::string_view macName, std::string_view account, std::string_view host) {
    return isValidMacName(macName) && isValidMacAccount(account) && isValidPairingHost(host);
}

bool isWithinExpiryWindow(Date expiresAt, Date now) {
    // Compared as now + window rather than a difference, so a date built as now + 660 is in.
    return expiresAt > now && expiresAt <= now.adding(pairingExpiryWindow);
}

}  // namespace zd::shared
