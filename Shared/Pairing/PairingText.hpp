#pragma once

// Text rules shared by the pairing records: identifiers, typed names, accounts and the expiry
// window of tickets and invitations.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Support/Date.hpp"

namespace zd::shared {

// A pre-shared-key identity: exactly 16 characters of "0123456789abcdef".
bool isPairingIdentifier(std::string_view text);
// Each byte as two lower-case hexadecimal digits, in byte order.
std::string hexIdentifier(std::span<const std::uint8_t> bytes);

// The white-space-and-newline set that typed texts are trimmed of: general category Z*,
// U+000A to U+000D and U+0085. A tab is not in it (it is a control character).
bool isTypedTextSpace(char32_t c);
std::string trimTypedText(std::string_view utf8);
// Any scalar of general category Cc or Cf.
bool containsControlOrFormat(std::string_view utf8);

// A typed name or model: trimmed, then 1 to maxCharacters user-perceived characters with no
// control or format character; nothing when it is not acceptable (ill-formed UTF-8 included).
std::optional<std::string> normalizedTypedText(std::string_view text, std::size_t maxCharacters);

// A host carried by a pairing record: accepted as a connection target on the screen-sharing port.
bool isValidPairingHost(std::string_view host);
// A Mac's display name: 1 to 100 user-perceived characters.
bool isValidMacName(std::string_view macName);
// A login account on the Mac: at most 63 UTF-8 bytes without NUL; may be empty.
bool isValidMacAccount(std::string_view account);
// How a ticket or an invitation names the Mac, checked in this order: the display name, the login
// account and a valid host.
bool isValidMacDetails(std::string_view macName, std::string_view account, std::string_view host);

// A ticket or invitation is believed while it expires after now and at most 660 s ahead
// (the longest lifetime of 600 s plus a minute of clock difference).
inline constexpr double pairingExpiryWindow = 660;
bool isWithinExpiryWindow(Date expiresAt, Date now);

}  // namespace zd::shared
