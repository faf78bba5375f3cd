#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Shared/Pairing/CaseError.hpp"
#include "Support/Base64.hpp"
#include "Support/Json.hpp"

namespace zd::shared {

enum class RedemptionFailureCase { invalid, invalidName, invalidModel, invalidReplacesDeviceID, invalidReplacementProof, tooLarge };
std::string_view description(RedemptionFailureCase c);

// The body an iPad sends to redeem a ticket for its own credential: its name and model, and
// optionally the earlier registration it replaces with a proof that it holds that key. Both ends
// check it with the same rules.
class PairingRedemptionRequest {
public:
    using Failure = CaseError<RedemptionFailureCase>;

    static constexpr std::size_t maximumBytes = 1024;
    static constexpr std::size_t maximumNameCharacters = 40;
    static constexpr std::size_t maximumModelCharacters = 60;
    static constexpr std::size_t proofBytes = 32;

    // Normalises name and model (a blank model becomes none) and throws the specific Failure.
    explicit PairingRedemptionRequest(std::string_view name, std::optional<std::string_view> model = std::nullopt,
                                      std::optional<std::string> replacesDeviceID = std::nullopt,
                                      std::optional<Data> replacementProof = std::nullopt);

    const std::string& name() const { return name_; }
    const std::optional<std::string>& model() const { return model_; }
    const std::optional<std::string>& replacesDeviceID() const { return replacesDeviceID_; }
    const std::optional<Data>& replacementProof() const { return replacementProof_; }

    // Throws `invalid` or `tooLarge`.
    std::string encoded() const;
    // Throws `tooLarge` (before parsing) or `invalid`; the request is returned as received.
    static PairingRedemptionRequest decode(std::string_view data);

    static std::optional<std::string> normalizedName(std::string_view text);
    static std::optional<std::string> normalizedModel(std::string_view text);
    static bool isValidDeviceID(std::string_view text);
    static bool isValid(const PairingRedemptionRequest& request);

    friend bool operator==(const PairingRedemptionRequest&, const PairingRedemptionRequest&) = default;

private:
    friend struct json::FieldAccess;
    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    struct Raw {};
    PairingRedemptionRequest(Raw, std::string name, std::optional<std::string> model,
                             std::optional<std::string> replacesDeviceID, std::optional<Data> replacementProof);

    std::string name_;
    std::optional<std::string> model_;
    std::optional<std::string> replacesDeviceID_;
    std::optional<Data> replacementProof_;
};

}  // namespace zd::shared
