// The text helpers that need the Unicode character database (ICU), kept apart from the plain UTF-8
// ones so that a program using only those does not load ICU.
#include "Support/Text.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <memory>

#include "Support/Error.hpp"

namespace zd::text {

namespace {

struct BreakIteratorDeleter {
    void operator()(icu::BreakIterator* b) const { delete b; }
};

// Byte offsets of every grapheme-cluster boundary (including 0 and the end).
std::vector<std::size_t> graphemeBoundaries(std::string_view utf8) {
    std::vector<std::size_t> out;
    UErrorCode status = U_ZERO_ERROR;
    // Making an iterator costs far more than running one over a short text: one per thread.
    thread_local const std::unique_ptr<icu::BreakIterator, BreakIteratorDeleter> it = [] {
        UErrorCode made = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator, BreakIteratorDeleter> iterator(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), made));
        ZD_PRECONDITION(U_SUCCESS(made) && iterator, "ICU character break iterator unavailable");
        return iterator;
    }();
    UText* ut = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    it->setText(ut, status);
    ZD_PRECONDITION(U_SUCCESS(status), "ICU could not take the text");
    for (int32_t p = it->first(); p != icu::BreakIterator::DONE; p = it->next()) out.push_back(static_cast<std::size_t>(p));
    // The iterator keeps a shallow clone of the text, which is gone once this returns.
    UText* none = utext_openUTF8(nullptr, "", 0, &status);
    it->setText(none, status);
    utext_close(none);
    utext_close(ut);
    return out;
}

}  // namespace

bool isControlOrFormat(char32_t c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

std::size_t graphemeCount(std::string_view utf8) {
    if (utf8.empty()) return 0;
    return graphemeBoundaries(utf8).size() - 1;
}

bool hasMoreGraphemesThan(std::string_view utf8, std::size_t limit) {
    // Every cluster takes at least one byte.
    return utf8.size() > limit && graphemeCount(utf8) > limit;
}

std::string truncateGraphemes(std::string_view utf8, std::size_t maxClusters) {
    // Every cluster takes at least one byte, so a text this short needs no break iterator.
    if (utf8.size() <= maxClusters) return std::string(utf8);
    const auto bounds = graphemeBoundaries(utf8);
    if (bounds.size() - 1 <= maxClusters) return std::string(utf8);
    return std::string(utf8.substr(0, bounds[maxClusters]));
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
