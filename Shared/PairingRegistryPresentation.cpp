/*
 * Builds the texts for confirming and reporting a removal or a wireless revocation, and formats
 * dates for display. Each message starts from a fixed text and gains at most one addition, chosen
 * from the use state, the reason a release is blocked and the release failure. Confirmations take
 * no failure, whereas notices can report one. Reasons and failures are appended as the caller
 * worded them.
 */
#include "Shared/PairingRegistryPresentation.hpp"

#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <cmath>
#include <memory>

namespace zd::shared {

namespace {

using Presentation = PairingRegistryPresentation;

// Empty text counts as absent, so a message does not end in a blank reason or a bare failure
// prefix.
bool present(const std::optional<std::string>& text) {
    return text && !text->empty();
}

std::string joined(std::string_view base, std::string_view tail) {
    return std::string(base) + std::string(tail);
}

constexpr std::string_view releaseFailurePrefix = "自动释放未完成：";

}  // namespace

std::string Presentation::timeText(Date date) const {
    // A NaN or infinite time has no calendar date and gives an empty text.
    if (!std::isfinite(date.unix())) return {};
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale icuLocale(locale.c_str());
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
    icu::SimpleDateFormat format(icu::UnicodeString::fromUTF8("yyyy-MM-dd HH:mm"), icuLocale, status);
    // Gregorian whatever the locale's own calendar, in the same zone.
    auto calendar = std::make_unique<icu::GregorianCalendar>(*zone, icuLocale, status);
    // One status covers both the format and the calendar, as ICU keeps an earlier failure in it.
    // Checking before either is used lets the ISO 8601 text stand in.
    if (U_FAILURE(status)) return date.iso8601();
    // The format takes ownership of the calendar, hence release(). The zone is set after the swap
    // because setTimeZone acts on the calendar the format holds at that moment.
    format.adoptCalendar(calendar.release());
    format.setTimeZone(*zone);
    icu::UnicodeString out;
    // ICU counts in milliseconds since 1970, so 1.5 seconds is passed as 1500.
    format.format(date.unix() * 1000.0, out);
    std::string text;
    out.toUTF8String(text);
    return text;
}

std::string Presentation::removalConfirmation(bool legacy, bool inUse,
                                              const std::optional<std::string>& releaseBlockedReason) {
    const std::string_view base = legacy ? legacyRemovalConfirmationText : removalConfirmationText;
    // A blocked reason is ignored when nothing is in use; otherwise it replaces the general in-use
    // text instead of joining it.
    if (!inUse) return std::string(base);
    return present(releaseBlockedReason) ? joined(base, *releaseBlockedReason)
                                         : joined(base, inUseRemovalConfirmationText);
}

std::string Presentation::removalNotice(bool legacy, const std::optional<std::string>& releaseBlockedReason,
                                        const std::optional<std::string>& releaseFailure) {
    const std::string_view base = legacy ? legacyRemovalNoticeText : removalNoticeText;
    // A blocked release outranks a failed one: given both, only the reason is appended, without
    // the failure prefix.
    if (present(releaseBlockedReason)) return joined(base, *releaseBlockedReason);
    if (present(releaseFailure)) return joined(joined(base, releaseFailurePrefix), *releaseFailure);
    return std::string(base);
}

std::string Presentation::wirelessRevocationConfirmation(bool inUse,
                                                         const std::optional<std::string>& releaseBlockedReason) {
    if (!inUse) return std::string(wirelessRevocationConfirmationText);
    return present(releaseBlockedReason)
               ? joined(wirelessRevocationConfirmationText, *releaseBlockedReason)
               : joined(wirelessRevocationConfirmationText, inUseWirelessRevocationConfirmationText);
}

std::string Presentation::wirelessRevocationNotice(bool wasInUse,
                                                   const std::optional<std::string>& releaseBlockedReason,
                                                   const std::optional<std::string>& releaseFailure) {
    // Out of use, both optional texts are ignored. In use with neither present, the last line
    // returns a separate notice, not the base one.
    if (!wasInUse) return std::string(wirelessRevocationNoticeText);
    if (present(releaseBlockedReason)) return joined(wirelessRevocationNoticeText, *releaseBlockedReason);
    if (present(releaseFailure))
        return joined(joined(wirelessRevocationNoticeText, releaseFailurePrefix), *releaseFailure);
    return std::string(wirelessRevocationInUseNoticeText);
}

}  // namespace zd::shared
