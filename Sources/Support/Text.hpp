#pragma once

// Unicode helpers on UTF-8 strings. Each rule that trims or shortens text builds on these, with
// its own set of characters to remove.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zd::text {

// Whether an optional text is there and not empty.
inline bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

// Decodes UTF-8, replacing every ill-formed sequence with U+FFFD (one per maximal bad subpart).
std::u32string decodeUtf8(std::string_view utf8);
std::string encodeUtf8(std::u32string_view codePoints);
std::string encodeUtf8(char32_t codePoint);
// Well-formed UTF-8 out of arbitrary bytes.
std::string lossyUtf8(std::string_view bytes);
inline std::string lossyUtf8(std::span<const unsigned char> bytes) {
    return lossyUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
bool isValidUtf8(std::string_view bytes);

// Character classes.
bool isControlOrFormat(char32_t c);  // general category Cc or Cf
bool isWhiteSpace(char32_t c);       // the White_Space property
bool isNewline(char32_t c);          // LF, VT, FF, CR, NEL, LS, PS

using CodePointTest = std::function<bool(char32_t)>;
// Removes leading and trailing code points for which the test holds.
std::string trim(std::string_view utf8, const CodePointTest& remove);
std::string trimWhiteSpace(std::string_view utf8);
// Removes every code point for which the test holds.
std::string removeAll(std::string_view utf8, const CodePointTest& remove);

// User-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view utf8);
// graphemeCount(utf8) > limit, without counting where the byte length already answers.
bool hasMoreGraphemesThan(std::string_view utf8, std::size_t limit);
// The first maxClusters clusters; a cluster is never cut.
std::string truncateGraphemes(std::string_view utf8, std::size_t maxClusters);
// The longest prefix of whole code points within maxBytes.
std::string truncateUtf8Bytes(std::string_view utf8, std::size_t maxBytes);

// Canonically equivalent texts (the same after NFC normalisation), so a name typed in composed
// and in decomposed form compares equal. Ill-formed UTF-8 is compared as it is.
bool canonicallyEquivalent(std::string_view a, std::string_view b);

// A-Z lowered, every other byte as it is (identifiers and URL schemes, not people's text).
std::string asciiLowercase(std::string_view s);

// Equal when only ASCII letters differ in case; every other byte must match exactly.
bool asciiEqualIgnoringCase(std::string_view a, std::string_view b);

// Lower case by the full Unicode case mapping, not tied to a language (people's text: "ÄPFEL"
// gives "äpfel").
std::string lowercase(std::string_view utf8);

// Whether `needle` occurs in `text` when both are case-folded ("iPad" in "Mein IPAD"); an empty
// needle occurs everywhere.
bool containsIgnoringCase(std::string_view text, std::string_view needle);

// Splits at every newline; CR LF counts as one break. "a\n" gives {"a", ""}.
std::vector<std::string> splitLines(std::string_view utf8);

}  // namespace zd::text
