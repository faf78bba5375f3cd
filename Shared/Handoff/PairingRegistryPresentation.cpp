/*
 * Turns the pairing registry and its state into what the user sees: sorted rows with badges, a
 * banner when the registry cannot be used, and the wording of confirmations and notices. The
 * registry state steers the list: a usable one yields rows or the empty message, an unusable one
 * yields no rows and leaves the explaining to the banner. The same state also selects how a new
 * pairing is exchanged. The text builders share one pattern, a base sentence to which a blocking
 * reason, a failure or an in-use warning is added.
 */
#include "Shared/Handoff/PairingRegistryPresentation.hpp"
#include "Support/Text.hpp"

#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace zd::shared {

namespace {

using Presentation = PairingRegistryPresentation;

using text::present;

std::string joined(std::string_view base, std::string_view tail) {
    return std::string(base) + std::string(tail);
}

constexpr std::string_view releaseFailurePrefix = "自动释放未完成：";

}  // namespace

std::vector<PairedDeviceRow> Presentation::rows(const std::vector<DeviceSummary>& devices, const RegistryState& state,
                                                const std::optional<std::string>& activeDeviceID,
                                                bool activeIsLegacy) const {
    // Devices passed along with an unusable state are not shown, as the list could not be relied
    // on.
    if (!state.usable()) return {};
    std::vector<DeviceSummary> ordered = devices;
    // Sorts a copy, so the caller's list keeps its order.
    std::stable_sort(ordered.begin(), ordered.end(), displayOrder);
    std::vector<PairedDeviceRow> out;
    out.reserve(ordered.size());
    for (const auto& device : ordered) {
        out.push_back(PairedDeviceRow{
            .deviceID = device.deviceID,
            .name = device.name,
            .model = device.model,
            .addedText = "添加于 " + timeText(device.addedAt),
            .lastSeenText =
                device.lastSeenAt ? "最近连接 " + timeText(*device.lastSeenAt) : std::string(noConnectionText),
            .badges = badges(device, activeDeviceID, activeIsLegacy),
            .previousDeviceIDs = device.previousDeviceIDs,
        });
    }
    return out;
}

std::optional<PairedDeviceBanner> Presentation::banner(const RegistryState& state, bool wirelessUpdateNeeded) const {
    using Case = RegistryState::Case;
    using Action = PairedDeviceBanner::Action;
    switch (state.kind) {
        case Case::ready:
        case Case::empty: return std::nullopt;
        case Case::unavailable: return PairedDeviceBanner{"无法读取已配对 iPad 列表：" + state.text, Action::recover};
        case Case::macMismatch: return PairedDeviceBanner{std::string(macMismatchText), Action::recover};
        case Case::lost: return PairedDeviceBanner{std::string(lostText), Action::recover};
        case Case::absent:
        case Case::directoryMissing:
            // The text is the same either way; the button appears only when an update is really
            // needed.
            return PairedDeviceBanner{std::string(updateWirelessText),
                                      wirelessUpdateNeeded ? std::optional(Action::updateWireless) : std::nullopt};
    }
    return std::nullopt;
}

std::optional<std::string> Presentation::emptyMessage(const std::vector<DeviceSummary>& devices,
                                                      const RegistryState& state) const {
    // An empty list under an unusable state does not mean that no iPad is paired, so the message
    // is held back and the banner speaks instead.
    if (!state.usable() || !devices.empty()) return std::nullopt;
    return std::string(emptyListText);
}

std::vector<PairedDeviceBadge> Presentation::badges(const DeviceSummary& device,
                                                    const std::optional<std::string>& activeDeviceID,
                                                    bool activeIsLegacy) {
    std::vector<PairedDeviceBadge> out;
    bool inUse = false;
    // A legacy device is matched by the legacy flag alone, never by id. Other devices need a
    // present active id and no legacy session, and an earlier id counts too: with A active, a
    // device now called B that lists A as previous is in use.
    if (device.legacy) {
        inUse = activeIsLegacy;
    } else if (!activeIsLegacy && present(activeDeviceID)) {
        inUse = device.deviceID == *activeDeviceID ||
                std::find(device.previousDeviceIDs.begin(), device.previousDeviceIDs.end(), *activeDeviceID) !=
                    device.previousDeviceIDs.end();
    }
    // The order of these tests is the order of the badges, and one device can carry several: an
    // unconfirmed legacy iPad in use gets inUse, legacy, unconfirmed.
    if (inUse) out.push_back(PairedDeviceBadge::inUse);
    if (device.legacy) out.push_back(PairedDeviceBadge::legacy);
    if (!device.confirmed) out.push_back(PairedDeviceBadge::unconfirmed);
    if (present(device.replaces)) out.push_back(PairedDeviceBadge::replacing);
    return out;
}

bool Presentation::displayOrder(const DeviceSummary& a, const DeviceSummary& b) {
    // Legacy devices go last whatever their date, so one added today still follows an ordinary one
    // added last year. Within each group the newest comes first.
    if (a.legacy != b.legacy) return !a.legacy;
    if (a.addedAt != b.addedAt) return a.addedAt > b.addedAt;
    // Breaks ties between equal dates, so the rows do not depend on the order in which the devices
    // arrive.
    return a.deviceID < b.deviceID;
}

PairingExchangeMode Presentation::exchangeMode(const RegistryState& state) {
    using Case = RegistryState::Case;
    switch (state.kind) {
        case Case::ready:
        case Case::empty: return PairingExchangeMode::perDevice();
        // Without a registry there is nowhere to keep per-device records, so pairing uses the
        // legacy exchange. The cases below, where a registry may exist but cannot be used, block
        // pairing instead of falling back to it.
        case Case::absent:
        case Case::directoryMissing: return PairingExchangeMode::legacy();
        case Case::unavailable:
        case Case::macMismatch:
        case Case::lost: break;
    }
    return PairingExchangeMode::blocked(std::string(registryUnavailableText));
}

std::string Presentation::timeText(Date date) const {
    // A NaN or infinite date has no calendar form, so the row shows its label with no time after
    // it.
    if (!std::isfinite(date.unix())) return {};
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale icuLocale(locale.c_str());
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
    icu::SimpleDateFormat format(icu::UnicodeString::fromUTF8("yyyy-MM-dd HH:mm"), icuLocale, status);
    // Gregorian whatever the locale's own calendar, in the same zone.
    auto calendar = std::make_unique<icu::GregorianCalendar>(*zone, icuLocale, status);
    // ICU carries an earlier failure along in status, so this one check covers both the format and
    // the calendar. The ISO text still gives the user a time.
    if (U_FAILURE(status)) return date.iso8601();
    // The format takes ownership of the calendar, hence the release from the unique_ptr.
    format.adoptCalendar(calendar.release());
    // Sets the zone on the format's current calendar, so it has to follow the adoption.
    format.setTimeZone(*zone);
    icu::UnicodeString out;
    // ICU counts in milliseconds since the Unix epoch: 1.5 seconds becomes 1500.
    format.format(date.unix() * 1000.0, out);
    std::string text;
    out.toUTF8String(text);
    return text;
}

std::string Presentation::removalConfirmation(bool legacy, bool inUse,
                                              const std::optional<std::string>& releaseBlockedReason) {
    const std::string_view base = legacy ? legacyRemovalConfirmationText : removalConfirmationText;
    if (!inUse) return std::string(base);
    // A blocking reason takes the place of the in-use sentence, which would otherwise announce a
    // release that cannot happen.
    return present(releaseBlockedReason) ? joined(base, *releaseBlockedReason)
                                         : joined(base, inUseRemovalConfirmationText);
}

std::string Presentation::removalNotice(bool legacy, const std::optional<std::string>& releaseBlockedReason,
                                        const std::optional<std::string>& releaseFailure) {
    const std::string_view base = legacy ? legacyRemovalNoticeText : removalNoticeText;
    // The blocking reason wins over a failure, and only a failure gets the prefix, since a blocked
    // release was not tried.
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
    // For an iPad that was not in use, both reasons are ignored, even if given.
    if (!wasInUse) return std::string(wirelessRevocationNoticeText);
    if (present(releaseBlockedReason)) return joined(wirelessRevocationNoticeText, *releaseBlockedReason);
    if (present(releaseFailure))
        return joined(joined(wirelessRevocationNoticeText, releaseFailurePrefix), *releaseFailure);
    // No obstacle was reported for an iPad in use, so its own full sentence replaces the base text
    // instead of being joined to it.
    return std::string(wirelessRevocationInUseNoticeText);
}

}  // namespace zd::shared
