#pragma once

// What the Mac knows at one moment about its links to the iPad (the body of every status reply),
// and the nine-state summary the iPad side derives from it. Plain values with pure operations.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Support/Json.hpp"

namespace zd::shared {

struct ConnectionObservation {
    enum class Link { connected, disconnected, unknown };
    enum class MacPreparation { needsSetup, working, configured };

    // An observation is believed while its age plus the time since receipt stays below this.
    static constexpr double freshnessLimit = 15;
    static constexpr std::size_t maximumConnectedTargets = 12;

    std::optional<MacPreparation> macPreparation;
    std::optional<Link> universal;                 // Universal Control as the Mac sees it
    std::optional<std::string> universalTargetID;  // the iPad that reading concerns (UUID text)
    std::optional<double> universalAge;            // seconds since the Universal Control reading
    Link sidecar = Link::unknown;
    bool layoutReady = false;                    // the display layout that goes with Sidecar is in place
    std::optional<std::string> sidecarTargetID;  // the iPad the Sidecar reading and layout concern
    std::optional<std::vector<std::string>> connectedTargetIDs;  // devices on Sidecar right now
    double age = 0;                                              // seconds since the Mac took its readings

    // Every optional field absent.
    static ConnectionObservation make(Link sidecar, bool layoutReady, double age) {
        ConnectionObservation o;
        o.sidecar = sidecar;
        o.layoutReady = layoutReady;
        o.age = age;
        return o;
    }

    // The observation as it concerns one iPad: only universal, sidecar and layoutReady change, and
    // Sidecar is judged from the connected target list alone.
    ConnectionObservation scoped(const std::optional<std::string>& targetID) const;
    // Finite, non-negative age and elapsed whose sum is below the freshness limit.
    bool fresh(double elapsed) const;
    // Sidecar reported connected, or some device listed as connected through it.
    bool macSidecarActive() const;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static ConnectionObservation fromJson(const Json& j);
    // Throws EncodeError for an age that is not finite: a stand-in value would read as fresh.
    Json toJson() const;

    friend bool operator==(const ConnectionObservation&, const ConnectionObservation&) = default;
};

}  // namespace zd::shared

template <>
struct zd::json::EnumRaw<zd::shared::ConnectionObservation::Link> {
    using L = zd::shared::ConnectionObservation::Link;
    static constexpr std::array table{
        std::pair{L::connected, std::string_view("connected")},
        std::pair{L::disconnected, std::string_view("disconnected")},
        std::pair{L::unknown, std::string_view("unknown")},
    };
};

template <>
struct zd::json::EnumRaw<zd::shared::ConnectionObservation::MacPreparation> {
    using P = zd::shared::ConnectionObservation::MacPreparation;
    static constexpr std::array table{
        std::pair{P::needsSetup, std::string_view("needsSetup")},
        std::pair{P::working, std::string_view("working")},
        std::pair{P::configured, std::string_view("configured")},
    };
};

namespace zd::shared {

std::string_view rawValue(ConnectionObservation::Link link);
std::optional<ConnectionObservation::Link> connectionLinkFromRaw(std::string_view raw);
std::string_view rawValue(ConnectionObservation::MacPreparation preparation);
std::optional<ConnectionObservation::MacPreparation> macPreparationFromRaw(std::string_view raw);

enum class ObservedConnection {
    checking,  // nothing classified yet; the classification never yields it
    unknown,
    disconnected,
    sidecar,
    incomplete,
    needsMacSetup,
    macWorking,
    iPadControl,
    iPadControlUnconfirmed,
};

// The summary of an observation received elapsed seconds ago; narrow it with scoped() first.
ObservedConnection observedConnection(const std::optional<ConnectionObservation>& observation, double elapsed);
std::string_view title(ObservedConnection summary);
// Sidecar counts as connected, with or without its layout.
bool connected(ObservedConnection summary);

}  // namespace zd::shared
