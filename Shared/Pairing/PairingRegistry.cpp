/*
 * Holds the registry's rules, its JSON form and its read-only views. Text from disk is decoded and
 * must then pass validate(), which checks the version, the Mac's identifier and the record counts
 * before it walks the records, and throws at the first broken rule. The credential lists run the
 * same check before they hand out a key, so one bad record withholds them all. Names and models
 * are kept in normalized form, and validation compares each with its own normalization.
 */
#include "Shared/Pairing/PairingRegistry.hpp"

#include <algorithm>

#include "Shared/Pairing/PairingText.hpp"
#include "Support/JsonFields.hpp"
#include "Support/Text.hpp"

namespace zd::shared {

std::string_view description(RegistryFailureCase c) {
    using C = RegistryFailureCase;
    // There is no default branch, so a compiler can warn when a new case has no text. A value
    // outside the enumeration gives empty text.
    switch (c) {
        case C::invalid: return "iPad 配对记录无效，无法保存。原有记录未被覆盖。";
        case C::invalidMacID: return "这台 Mac 的配对编号无效，请在 Mac 上重新配对。";
        case C::invalidDeviceID: return "这台 iPad 的配对编号无效，请在 Mac 上重新配对。";
        case C::invalidKey: return "这台 iPad 的配对密钥无效，请在 Mac 上重新配对。";
        case C::invalidLegacy: return "升级前的旧配对记录无效，无法保存。已有记录未被覆盖。";
        case C::invalidName: return "iPad 名称需为 1—40 个字符，且不能包含控制字符。";
        case C::invalidModel: return "设备型号最多 60 个字符，且不能包含控制字符。";
        case C::invalidReplaces: return "iPad 替换记录无效，无法保存。已有记录未被覆盖。";
        case C::duplicateDeviceID: return "生成 iPad 配对编号时发生重复，请重试。";
        case C::duplicateKey: return "生成 iPad 配对密钥时发生重复，请重试。";
        case C::full: return "最多只能配对 16 台 iPad，请先移除不再使用的设备。";
        case C::missing: return "找不到这台 iPad 的配对记录，可能已被移除。";
        case C::cannotReplaceLegacy: return "升级前的旧配对不能这样替换，请先移除旧配对。";
        case C::randomUnavailable: return "无法生成安全的配对凭据，请重试。";
        case C::replacementPending: return "另一台 iPad 正在重新配对，请等它连接一次后再试。";
    }
    return {};
}

// The same list drives reading and writing, so a field added here takes part in both. The strings
// are the keys of the stored file, and changing one makes existing files read differently.
template <class Self, class Field>
void PairedDevice::fields(Self& self, Field&& field) {
    field("deviceID", self.deviceID);
    field("key", self.key);
    field("name", self.name);
    field("model", self.model);
    field("addedAt", self.addedAt);
    field("lastSeenAt", self.lastSeenAt);
    field("legacy", self.legacy);
    field("confirmed", self.confirmed);
    field("replaces", self.replaces);
    field("previousDeviceIDs", self.previousDeviceIDs);
}

PairedDevice PairedDevice::fromJson(const Json& j) {
    return json::readRecord<PairedDevice>(j);
}
Json PairedDevice::toJson() const {
    return json::writeFields(*this);
}

template <class Self, class Field>
void PairingRegistry::fields(Self& self, Field&& field) {
    field("macID", self.macID);
    field("devices", self.devices);
    field("version", self.version);
}

PairingRegistry PairingRegistry::fromJson(const Json& j) {
    return json::readRecord<PairingRegistry>(j);
}
Json PairingRegistry::toJson() const {
    return json::writeFields(*this);
}

// The JSON object keeps its keys sorted, which is the order the file is written in.
std::string PairingRegistry::encoded() const { return json::dumpCompact(toJson()); }

PairingRegistry PairingRegistry::load(std::string_view data) {
    PairingRegistry registry;
    try {
        registry = json::decodeText<PairingRegistry>(data);
    } catch (const DecodeError&) {
        // Callers get the registry's own failure type whether the text could not be decoded or
        // broke a rule later.
        throw Failure(RegistryFailureCase::invalid);
    }
    registry.validate();
    return registry;
}

bool PairingRegistry::isValidDeviceID(std::string_view text) { return isPairingIdentifier(text); }

std::optional<std::string> PairingRegistry::normalizedName(std::string_view text) {
    return normalizedTypedText(text, maximumNameCharacters);
}

std::optional<std::string> PairingRegistry::normalizedModel(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // Only valid UTF-8 is tested for being blank. Other text goes on to normalizedTypedText, whose
    // refusal becomes invalidModel.
    if (text::isValidUtf8(*text) && trimTypedText(*text).empty()) return std::nullopt;
    auto normal = normalizedTypedText(*text, maximumModelCharacters);
    if (!normal) throw Failure(RegistryFailureCase::invalidModel);
    return normal;
}

// add() draws new identifiers against this set, so one that was retired by a replacement is not
// issued again while a record still lists it.
std::set<std::string> PairingRegistry::knownDeviceIDs(const std::vector<PairedDevice>& records) {
    std::set<std::string> ids;
    for (const auto& d : records) {
        ids.insert(d.deviceID);
        if (d.previousDeviceIDs) ids.insert(d.previousDeviceIDs->begin(), d.previousDeviceIDs->end());
    }
    return ids;
}

void PairingRegistry::validate() const {
    using C = RegistryFailureCase;
    const auto fail = [](C c) { throw Failure(c); };

    if (version != 1) fail(C::invalid);
    if (!isValidDeviceID(macID)) fail(C::invalidMacID);
    // The outer limit is 17 records: the 16 allowed plus one pending replacement, which the check
    // further down must find.
    if (devices.size() > maximumDevices + 1) fail(C::full);
    const auto pending = std::count_if(devices.begin(), devices.end(), [](const auto& d) { return d.replaces.has_value(); });
    // With at most one replacement waiting, the search below may stop at the first match.
    if (pending >= 2) fail(C::invalidReplaces);
    // One record over the limit only while a replacement waits and its target is still there.
    if (devices.size() == maximumDevices + 1) {
        const auto p = std::find_if(devices.begin(), devices.end(), [](const auto& d) { return d.replaces.has_value(); });
        if (p == devices.end() || !indexOf(*p->replaces)) fail(C::full);
    }
    for (const auto& d : devices)
        if (!isValidDeviceID(d.deviceID)) fail(C::invalidDeviceID);

    // The current identifiers are gathered before the walk, so a previous identifier is also
    // caught when it belongs to a record later in the list.
    std::set<std::string> current;
    for (const auto& d : devices) current.insert(d.deviceID);
    bool legacyMet = false;
    std::set<std::string> metIDs, metPrevious;
    std::set<Data> metKeys;
    for (const auto& d : devices) {
        if (d.key.size() != WirelessPairing::keyBytes) fail(C::invalidKey);
        // normalizedName gives nothing for unacceptable text, and an empty optional differs from
        // every string, so this one comparison refuses both bad names and names that were stored
        // without being normalized.
        if (normalizedName(d.name) != d.name) fail(C::invalidName);
        if (d.model) {
            std::optional<std::string> normal;
            try {
                normal = normalizedModel(d.model);
            } catch (const Failure&) {
                fail(C::invalidModel);
            }
            if (normal != d.model) fail(C::invalidModel);  // also a blank stored model
        }
        if (d.legacy) {
            // The legacy record is marked by carrying the macID as its own identifier, and there
            // can be only one.
            if (legacyMet || d.deviceID != macID) fail(C::invalidLegacy);
            legacyMet = true;
            if (d.replaces) fail(C::invalidReplaces);
        } else {
            if (d.deviceID == macID) fail(C::invalidDeviceID);
            if (d.replaces) {
                if (!isValidDeviceID(*d.replaces) || *d.replaces == macID) fail(C::invalidReplaces);
                // A target that is no longer in the list passes here, as long as the list is not
                // over its normal limit. A legacy target is refused, as add() does too.
                const auto target = indexOf(*d.replaces);
                if (target && devices[*target].legacy) fail(C::invalidReplaces);
            }
        }
        if (!metIDs.insert(d.deviceID).second) fail(C::duplicateDeviceID);
        if (d.previousDeviceIDs) {
            const auto& previous = *d.previousDeviceIDs;
            if (previous.size() > maximumPreviousDeviceIDs) fail(C::invalidDeviceID);
            for (const auto& p : previous) {
                if (!isValidDeviceID(p) || p == d.deviceID) fail(C::invalidDeviceID);
                // A previous identifier may occur once in the whole registry: not as the current
                // one of some record, and not in two trails or twice in one.
                if (current.contains(p) || !metPrevious.insert(p).second) fail(C::duplicateDeviceID);
            }
        }
        if (!metKeys.insert(d.key).second) fail(C::duplicateKey);
    }
}

std::optional<std::size_t> PairingRegistry::indexOf(std::string_view deviceID) const {
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (devices[i].deviceID == deviceID) return i;
    return std::nullopt;
}

// The returned position holds only until a record is inserted or erased.
std::size_t PairingRegistry::existingIndexOf(std::string_view deviceID) const {
    const auto i = indexOf(deviceID);
    if (!i) throw Failure(RegistryFailureCase::missing);
    return *i;
}

std::vector<CredentialPair> PairingRegistry::validatedCredentials() const {
    validate();
    std::vector<CredentialPair> out;
    // After validate() a legacy record's deviceID equals macID, so either branch gives the
    // identifier stored in the record.
    for (const auto& d : devices) out.push_back({d.legacy ? macID : d.deviceID, d.key});
    return out;
}

bool PairingRegistry::isValid() const {
    try {
        validate();
        return true;
    } catch (const Failure&) {
        return false;
    }
}

std::vector<CredentialPair> PairingRegistry::serverCredentials() const {
    // An invalid registry gives an empty list here, where validatedCredentials() would throw.
    if (!isValid()) return {};
    return validatedCredentials();
}

std::optional<CredentialPair> PairingRegistry::legacyCredential() const {
    if (!isValid()) return std::nullopt;
    for (const auto& d : devices)
        if (d.legacy) return CredentialPair{macID, d.key};
    return std::nullopt;
}

std::vector<CredentialPair> PairingRegistry::deviceCredentials() const {
    if (!isValid()) return {};
    std::vector<CredentialPair> out;
    for (const auto& d : devices)
        if (!d.legacy) out.push_back({d.deviceID, d.key});
    return out;
}

}  // namespace zd::shared
