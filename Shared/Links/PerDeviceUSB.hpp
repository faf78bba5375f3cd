#pragma once

// Which of the registry's credentials the video service offers, in what order, when it dials an
// iPad over USB without knowing which paired identity that iPad holds; what to do after each
// attempt; and when an exhausted round is worth logging again. Pure values.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Links/PerDeviceWire.hpp"
#include "Shared/Net/NetError.hpp"
#include "Shared/Pairing/PairingRegistry.hpp"
#include "Support/Date.hpp"
#include "Support/Json.hpp"

namespace zd::shared {

// One round of attempts over USB.
class PerDeviceUSBTrial {
public:
    struct Credential {
        std::string identity;
        Data key;
        // Only the shared pairing's credential; it is dialled through its own pipe.
        bool legacy = false;

        std::uint16_t pipe() const { return legacy ? PerDeviceWire::legacyUSBPipe : PerDeviceWire::usbPipe; }
        friend bool operator==(const Credential&, const Credential&) = default;
    };

    enum class Segment { modern, legacy };
    // connected: the TLS connection became ready; unknownIdentity: the iPad did not know the
    // offered identity; failed: anything else.
    enum class Outcome { connected, unknownIdentity, failed };

    struct Decision {
        enum class Kind { tryNext, tryLegacy, stop, exhausted };
        Kind kind = Kind::stop;
        // The credential to dial next (tryNext and tryLegacy only).
        std::optional<Credential> credential;

        static Decision tryNext(Credential c) { return {Kind::tryNext, std::move(c)}; }
        static Decision tryLegacy(Credential c) { return {Kind::tryLegacy, std::move(c)}; }
        static Decision stop() { return {Kind::stop, std::nullopt}; }
        static Decision exhausted() { return {Kind::exhausted, std::nullopt}; }
        friend bool operator==(const Decision&, const Decision&) = default;
    };

    PerDeviceUSBTrial(const std::vector<CredentialPair>& modern, const std::optional<CredentialPair>& legacy);
    explicit PerDeviceUSBTrial(const std::vector<CredentialPair>& credentials)
        : PerDeviceUSBTrial(credentials, std::nullopt) {}
    explicit PerDeviceUSBTrial(const PerDeviceWire::CredentialSegments& segments)
        : PerDeviceUSBTrial(segments.modern, segments.legacy) {}

    // The credential to try now.
    std::optional<Credential> current() const;
    // Modern credentials, plus one for the legacy credential.
    std::int64_t count() const;
    Segment segment() const { return segment_; }
    std::int64_t index() const { return index_; }
    // Advances the trial by one attempt's outcome.
    Decision record(Outcome outcome);

    // The outcome of a TLS dial: none means it became ready; the TLS failure of an identity the
    // iPad does not know is unknownIdentity; anything else failed.
    static Outcome outcome(const std::optional<net::NetError>& failure);

private:
    std::vector<Credential> modern_;
    std::optional<Credential> legacy_;
    std::int64_t index_ = 0;
    Segment segment_ = Segment::modern;
};

// Remembers the last exhausted round that was logged, so the same one is logged once.
class USBExhaustionLog {
public:
    // True the first time a binding and credential set are reported exhausted in a row.
    bool shouldLog(std::string_view binding, std::string_view credentials);
    // After an accepted USB connection, the same exhausted set is logged again once.
    void reset() { lastKey_.reset(); }
    // An in-memory comparison key of a credential set, independent of order. It holds the keys
    // themselves: compare it, never print, log or store it.
    static std::string fingerprint(const std::vector<CredentialPair>& modern,
                                   const std::optional<CredentialPair>& legacy);

private:
    std::optional<std::string> lastKey_;
};

namespace PerDeviceUSB {

inline constexpr std::string_view exhaustedEvent = "usb_credentials_exhausted";

// The registry with each device's lastSeenAt moved forward to a later sighting; never back. An
// invalid registry comes back unchanged.
PairingRegistry mergedRegistry(const PairingRegistry& registry, const std::map<std::string, Date>& seen);
PerDeviceWire::CredentialSegments credentialSegments(const PairingRegistry& registry,
                                                     const std::map<std::string, Date>& seen);
std::vector<CredentialPair> credentialOrder(const PairingRegistry& registry, const std::map<std::string, Date>& seen);

// Whether a USB connection that came up with this credential still belongs to the current binding
// and registry: the first record of that identity has the same key and legacy flag.
bool isStillCurrent(std::string_view identity, const Data& key, bool legacy, std::string_view binding,
                    const std::optional<std::string>& currentBinding, const std::optional<PairingRegistry>& registry);

// Dials once with a credential and tells how it went.
using Attempt = std::function<PerDeviceUSBTrial::Outcome(const PerDeviceUSBTrial::Credential&)>;
// Receives a program event with its fields.
using EventSink = std::function<void(std::string_view event, const Json& fields)>;

// One round of USB dialling: offers the credentials in trial order until one connects or the trial
// ends, and reports an exhausted round (with its credential count, never a credential) once per
// binding and credential set. Returns the credential that connected; the caller checks it with
// isStillCurrent and resets the log once it accepts the connection.
std::optional<PerDeviceUSBTrial::Credential> dialRound(const PerDeviceWire::CredentialSegments& segments,
                                                       std::string_view binding, USBExhaustionLog& log,
                                                       const Attempt& attempt, const EventSink& report);

}  // namespace PerDeviceUSB

}  // namespace zd::shared
