#include "Support/Text.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>

#include "Support/Error.hpp"

namespace zd::text {

namespace {

// Decodes one code point at i; returns U+FFFD and advances past the maximal ill-formed subpart.
char32_t next(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int length = 0;
    char32_t cp = 0;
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
            i = j;
            return 0xFFFD;
        }
        cp = cp << 6 | (b & 0x3F);
    }
    i = j;
    return cp;
}

struct BreakIteratorDeleter {
    void operator()(icu::BreakIterator* b) const { delete b; }
};

// Byte offsets of every grapheme-cluster boundary (including 0 and the end).
std::vector<std::size_t> graphemeBoundaries(std::string_view utf8) {
    std::vector<std::size_t> out;
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    std::unique_ptr<icu::BreakIterator, BreakIteratorDeleter> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    ZD_PRECONDITION(U_SUCCESS(status) && it, "ICU character break iterator unavailable");
    it->setText(ut, status);
    for (int32_t p = it->first(); p != icu::BreakIterator::DONE; p = it->next()) out.push_back(static_cast<std::size_t>(p));
    utext_close(ut);
    return out;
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
        if (c == 0xFFFD) {
            // A genuine U+FFFD is three bytes EF BF BD.
            if (!(i - start == 3 && static_cast<unsigned char>(bytes[start]) == 0xEF)) return false;
        }
    }
    return true;
}

bool isControlOrFormat(char32_t c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool isWhiteSpace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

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
        begin = i;
    }
    // Trailing: walk forward from begin remembering the end of the last kept code point.
    end = begin;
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

std::size_t graphemeCount(std::string_view utf8) {
    if (utf8.empty()) return 0;
    return graphemeBoundaries(utf8).size() - 1;
}

std::string truncateGraphemes(std::string_view utf8, std::size_t maxClusters) {
    if (utf8.empty()) return {};
    const auto bounds = graphemeBoundaries(utf8);
    if (bounds.size() - 1 <= maxClusters) return std::string(utf8);
    return std::string(utf8.substr(0, bounds[maxClusters]));
}

std::string truncateUtf8Bytes(std::string_view utf8, std::size_t maxBytes) {
    if (utf8.size() <= maxBytes) return std::string(utf8);
    std::size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
    return std::string(utf8.substr(0, cut));
}

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (!isValidUtf8(a) || !isValidUtf8(b)) return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    ZD_PRECONDITION(U_SUCCESS(status), "ICU has no NFC normaliser");
    const auto normal = [&](std::string_view s) {
        return nfc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))),
                              status);
    };
    const icu::UnicodeString left = normal(a);
    const icu::UnicodeString right = normal(b);
    ZD_PRECONDITION(U_SUCCESS(status), "NFC normalisation failed");
    return left == right;
}

std::string asciiLowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool asciiEqualIgnoringCase(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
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
    out.push_back(std::move(current));
    return out;
}

std::string lowercase(std::string_view utf8) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    std::string out;
    u.toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

bool containsIgnoringCase(std::string_view text, std::string_view needle) {
    auto fold = [](std::string_view s) {
        auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
        std::string out;
        u.foldCase().toUTF8String(out);
        return out;
    };
    return fold(text).find(fold(needle)) != std::string::npos;
}

}  // namespace zd::text
