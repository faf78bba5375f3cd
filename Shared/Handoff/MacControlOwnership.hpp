#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Shared/Pairing/CaseError.hpp"
#include "Support/Date.hpp"
#include "Support/Json.hpp"

namespace zd::shared {

enum class MacControlOwnershipFailureCase { invalid, stale };
std::string_view description(MacControlOwnershipFailureCase c);

// Whether this Mac holds the paired iPad or has released it. Every release moves to a new
// generation, so whatever was set up under an older one is recognisably stale.
struct MacControlOwnership {
    using Failure = CaseError<MacControlOwnershipFailureCase>;

    static constexpr std::int64_t currentVersion = 1;
    static constexpr std::string_view initialGeneration = "initial";

    std::int64_t version = currentVersion;
    std::string generation{initialGeneration};
    bool released = false;
    std::optional<std::string> releasedFromGeneration;
    Date updatedAt;

    // Held, generation "initial": what a missing file reads as.
    static MacControlOwnership initial(Date now);

    // "initial" exactly, or UUID text in either letter case.
    static bool validGeneration(std::string_view text);
    // Throws Failure(invalid).
    void validate() const;

    // The released record under a new generation, or the record unchanged when the release is a
    // repeat with the generation it was first given. Throws Failure(stale).
    MacControlOwnership releasing(const std::optional<std::string>& expected, Date now) const;
    // The held record; the generation is kept. Throws Failure(stale).
    MacControlOwnership claiming(const std::optional<std::string>& expected, Date now) const;

    // Decoding alone checks no validity.
    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static MacControlOwnership fromJson(const Json& j);
    // Throws EncodeError for a non-finite date.
    Json toJson() const;
    friend bool operator==(const MacControlOwnership&, const MacControlOwnership&) = default;
};

// The controller writes the record; the video service and the wireless bridge only read it.
class MacControlOwnershipStore {
public:
    static constexpr std::string_view fileName = "mac-control-ownership.json";
    // The file in the controller's storage root inside the given application support folder.
    static std::filesystem::path defaultURL(const std::filesystem::path& applicationSupport);

    explicit MacControlOwnershipStore(std::filesystem::path url) : url_(std::move(url)) {}
    const std::filesystem::path& url() const { return url_; }

    // The stored record, or the initial one (dated now) when there is no file; nothing is written.
    // Throws Failure(invalid) for a link, a non-regular, empty or too large file or an invalid record;
    // FileError or DecodeError when the file cannot be read or decoded.
    MacControlOwnership load(Date now) const;
    // Throws Failure(invalid) with nothing touched, EncodeError, or FileError.
    void save(const MacControlOwnership& record) const;

    // The whole reading of the file's bytes: decode and validate.
    static MacControlOwnership decode(std::string_view bytes);

private:
    std::filesystem::path url_;
};

}  // namespace zd::shared
