/*
 * Converts between UTF-8 bytes and code points and, on top of that, trims, filters, shortens and
 * splits text without a Unicode database. The functions that look at code points walk the bytes
 * through one strict decoder, next, which turns bad input into U+FFFD and moves on past it.
 * Results built through encodeUtf8 or lossyUtf8 are therefore well-formed, whereas
 * truncateUtf8Bytes and the ASCII functions work on raw bytes and do not repair them. No state is
 * kept between calls.
 */
#include "Support/Text.hpp"

#include <algorithm>

#include "Support/Error.hpp"

namespace zd::text {

namespace {

// Decodes one code point at i; returns U+FFFD and advances past the maximal ill-formed subpart.
char32_t next(std::string_view s, std::size_t& i) {
    // The caller must keep i below s.size(). Every path moves i forward by at least one byte,
    // which is what ends the callers' loops.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int length = 0;
    char32_t cp = 0;
    // These bounds hold for the second byte only. E0 and F0 raise lo to refuse overlong forms, ED
    // lowers hi to refuse surrogates, and F4 lowers it to refuse values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++i;
        return 0xFFFD;
    }
    std::size_t j = i + 1;
    for (int k = 1; k < length; ++k, ++j) {
        if (j >= s.size()) {
            i = j;
            return 0xFFFD;
        }
        const auto b = static_cast<unsigned char>(s[j]);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            // The offending byte is left unread because it may start a character itself: E2 82 41
            // gives U+FFFD, then "A".
            i = j;
            return 0xFFFD;
        }
        // For E2 82 AC, cp goes from 0x02 to 0x82 to 0x20AC.
        cp = cp << 6 | (b & 0x3F);
    }
    i = j;
    return cp;
}

}  // namespace

std::u32string decodeUtf8(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) out.push_back(next(utf8, i));
    return out;
}

std::string encodeUtf8(char32_t c) {
    std::string out;
    // Surrogates and values past the last code point have no UTF-8 form, so they are replaced
    // before a length is chosen.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

std::string encodeUtf8(std::u32string_view cps) {
    std::string out;
    out.reserve(cps.size());
    for (char32_t c : cps) out += encodeUtf8(c);
    return out;
}

std::string lossyUtf8(std::string_view bytes) {
    if (isValidUtf8(bytes)) return std::string(bytes);
    return encodeUtf8(decodeUtf8(bytes));
}

bool isValidUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t start = i;
        const char32_t c = next(bytes, i);
        // A bad sequence also comes back as U+FFFD, so its bytes must decide. One that starts with
        // EF stops after two bytes at most, and a three-byte one such as a cut-off F0 90 80 has
        // another first byte.
        if (c == 0xFFFD) {
            // A genuine U+FFFD is three bytes EF BF BD.
            if (!(i - start == 3 && static_cast<unsigned char>(bytes[start]) == 0xEF)) return false;
        }
    }
    return true;
}

// Unicode's White_Space property, a set fixed since Unicode 6.3; written out so that trimming,
// which nearly every program does, needs no character database.
bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isNewline(char32_t c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::string trim(std::string_view utf8, const CodePointTest& remove) {
    std::size_t begin = 0, end = utf8.size();
    // Leading.
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t at = i;
        if (!remove(next(utf8, i))) {
            begin = at;
            break;
        }
        // When every code point is removed, begin reaches the size and the result is empty.
        begin = i;
    }
    // Trailing: walk forward from begin remembering the end of the last kept code point.
    end = begin;
    // For " a b ", begin is 1 and end moves to 2 at "a", stays there at the inner space and moves
    // to 4 at "b", giving "a b".
    for (std::size_t i = begin; i < utf8.size();) {
        const char32_t c = next(utf8, i);
        if (!remove(c)) end = i;
    }
    return lossyUtf8(utf8.substr(begin, end - begin));
}

std::string trimWhiteSpace(std::string_view utf8) { return trim(utf8, isWhiteSpace); }

std::string removeAll(std::string_view utf8, const CodePointTest& remove) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const char32_t c = next(utf8, i);
        if (!remove(c)) out += encodeUtf8(c);
    }
    return out;
}

std::string truncateUtf8Bytes(std::string_view utf8, std::size_t maxBytes) {
    if (utf8.size() <= maxBytes) return std::string(utf8);
    // utf8[cut] is in range because the text is longer than maxBytes. With "aé" (61 C3 A9) and a
    // limit of 2, byte 2 is a continuation byte, so cut drops to 1 and "a" is left.
    std::size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
    return std::string(utf8.substr(0, cut));
}

std::string asciiLowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool asciiEqualIgnoringCase(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The sizes are compared first because std::equal reads as many bytes of b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
               return lower(x) == lower(y);
           });
}

std::vector<std::string> splitLines(std::string_view utf8) {
    std::vector<std::string> out;
    std::string current;
    for (std::size_t i = 0; i < utf8.size();) {
        const char32_t c = next(utf8, i);
        if (isNewline(c)) {
            out.push_back(std::move(current));
            current.clear();
            if (c == 0x0D && i < utf8.size() && utf8[i] == '\n') ++i;
        } else {
            current += encodeUtf8(c);
        }
    }
    // The text after the last break is added even when empty, so an empty input gives one empty
    // line.
    out.push_back(std::move(current));
    return out;
}

}  // namespace zd::text
