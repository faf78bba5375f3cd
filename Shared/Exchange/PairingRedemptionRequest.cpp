/*
 * Checks, writes and reads the request with which an iPad redeems its ticket. The public
 * constructor repairs typed text and names the exact fault, whereas decode() fills an unchecked
 * object and then accepts it only if isValid() finds it already in normal form. encoded() runs the
 * same test before writing, so both directions apply one set of rules and one size limit.
 */
#include "Shared/Exchange/PairingRedemptionRequest.hpp"

#include "Shared/Pairing/PairingText.hpp"
#include "Support/JsonFields.hpp"
#include "Support/Text.hpp"

namespace zd::shared {

std::string_view description(RedemptionFailureCase c) {
    switch (c) {
        case RedemptionFailureCase::invalid: return "iPad 配对请求无效，请重新扫码配对。已有配对会保留。";
        case RedemptionFailureCase::invalidName: return "iPad 名称需为 1—40 个字符，且不能包含控制字符。";
        case RedemptionFailureCase::invalidModel: return "设备型号最多 60 个字符，且不能包含控制字符。";
        case RedemptionFailureCase::invalidReplacesDeviceID: return "要替换的 iPad 配对编号无效，请重新扫码配对。";
        case RedemptionFailureCase::invalidReplacementProof: return "替换旧配对的持有证明无效，将按新增配对处理。旧配对会保留。";
        case RedemptionFailureCase::tooLarge: return "iPad 配对请求过长，请重新扫码配对。";
    }
    return {};
}

PairingRedemptionRequest::PairingRedemptionRequest(std::string_view name, std::optional<std::string_view> model,
                                                   std::optional<std::string> replacesDeviceID,
                                                   std::optional<Data> replacementProof) {
    auto normalName = normalizedName(name);
    if (!normalName) throw Failure(RedemptionFailureCase::invalidName);
    std::optional<std::string> normalModel;
    // A blank model falls through and stays empty. Text that is not valid UTF-8 is not treated as
    // blank but goes on to normalizedModel(), so it is not silently dropped.
    if (model && !(text::isValidUtf8(*model) && trimTypedText(*model).empty())) {
        normalModel = normalizedModel(*model);
        if (!normalModel) throw Failure(RedemptionFailureCase::invalidModel);
    }
    if (replacesDeviceID && !isValidDeviceID(*replacesDeviceID)) throw Failure(RedemptionFailureCase::invalidReplacesDeviceID);
    // A proof needs an id to refer to and must be exactly 32 bytes long. An id without a proof is
    // accepted.
    if (replacementProof && (!replacesDeviceID || replacementProof->size() != proofBytes))
        throw Failure(RedemptionFailureCase::invalidReplacementProof);
    name_ = std::move(*normalName);
    model_ = std::move(normalModel);
    replacesDeviceID_ = std::move(replacesDeviceID);
    replacementProof_ = std::move(replacementProof);
}

// Checks nothing. It gives decode() an object to read fields into, and such an object must pass
// isValid() before it is handed out.
PairingRedemptionRequest::PairingRedemptionRequest(Raw, std::string name, std::optional<std::string> model,
                                                   std::optional<std::string> replacesDeviceID,
                                                   std::optional<Data> replacementProof)
    : name_(std::move(name)),
      model_(std::move(model)),
      replacesDeviceID_(std::move(replacesDeviceID)),
      replacementProof_(std::move(replacementProof)) {}

std::optional<std::string> PairingRedemptionRequest::normalizedName(std::string_view text) {
    return normalizedTypedText(text, maximumNameCharacters);
}

std::optional<std::string> PairingRedemptionRequest::normalizedModel(std::string_view text) {
    return normalizedTypedText(text, maximumModelCharacters);
}

bool PairingRedemptionRequest::isValidDeviceID(std::string_view text) { return isPairingIdentifier(text); }

bool PairingRedemptionRequest::isValid(const PairingRedemptionRequest& r) {
    // The name must equal its own normal form. When normalisation fails, the empty optional
    // compares unequal to any string, so that case is refused by the same line.
    if (normalizedName(r.name_) != r.name_) return false;
    if (r.model_ && normalizedModel(*r.model_) != r.model_) return false;
    if (r.replacesDeviceID_) {
        // An id alone passes, an id with a 32-byte proof passes, and an id with a 31-byte proof
        // fails. A proof without an id is refused in the branch below.
        if (!isValidDeviceID(*r.replacesDeviceID_)) return false;
        if (r.replacementProof_ && r.replacementProof_->size() != proofBytes) return false;
    } else if (r.replacementProof_) {
        return false;
    }
    return true;
}

template <class Self, class Field>
void PairingRedemptionRequest::fields(Self& self, Field&& field) {
    // These keys are the ones both encoded() and decode() use, so renaming one changes the format
    // for both ends.
    field("name", self.name_);
    field("model", self.model_);
    field("replacesDeviceID", self.replacesDeviceID_);
    field("replacementProof", self.replacementProof_);
}

std::string PairingRedemptionRequest::encoded() const {
    if (!isValid(*this)) throw Failure(RedemptionFailureCase::invalid);
    auto out = json::dumpCompact(json::writeFields(*this));
    // The limit applies to the finished JSON, so key names, quotes and escapes count towards the
    // 1024 bytes as well as the values.
    if (out.size() > maximumBytes) throw Failure(RedemptionFailureCase::tooLarge);
    return out;
}

PairingRedemptionRequest PairingRedemptionRequest::decode(std::string_view data) {
    // The sender holds only the ticket's temporary key, so nothing larger is parsed.
    if (data.size() > maximumBytes) throw Failure(RedemptionFailureCase::tooLarge);
    PairingRedemptionRequest request(Raw{}, "", std::nullopt, std::nullopt, std::nullopt);
    try {
        json::readFields(json::parse(data), request);
    } catch (const DecodeError&) {
        throw Failure(RedemptionFailureCase::invalid);
    }
    // The public constructor is not used here because it would quietly tidy the text. A name that
    // is not in normal form is refused instead.
    if (!isValid(request)) throw Failure(RedemptionFailureCase::invalid);
    return request;
}

}  // namespace zd::shared
