#pragma once

// The shared state of the simulated platform services: one JSON file per service in the
// simulation folder, replaced atomically, with an flock around every read-modify-write, so the
// programs, the tests and zendrift-sim agree on one state.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Support/Json.hpp"

namespace zd::sim {

// $ZENDRIFT_SIM_ROOT when it is an absolute path, else "zendrift-sim" in the user's data folder.
std::filesystem::path simulationRoot();

// A known service: its state when nothing was written, and the strict check of a new state
// (throws DecodeError).
struct ServiceDescription {
    std::string name;
    std::function<Json()> defaults;
    std::function<void(const Json&)> validate;
};

void registerService(ServiceDescription description);
const ServiceDescription* findService(std::string_view name);
std::vector<std::string> serviceNames();
// Makes the built-in simulated services known to the store and to zendrift-sim.
void registerBuiltInServices();

class SimStore {
public:
    static constexpr std::size_t maximumBytes = 1 << 20;

    explicit SimStore(std::filesystem::path root);
    static SimStore fromEnvironment() { return SimStore(simulationRoot()); }

    const std::filesystem::path& root() const { return root_; }

    // The stored state, absent when nothing was written; a broken file is a DecodeError.
    std::optional<Json> read(std::string_view service) const;
    // Stored state or the service's defaults.
    Json current(std::string_view service) const;
    void write(std::string_view service, const Json& state) const;
    // Reads, changes and writes under the service's lock; returns what was written.
    Json update(std::string_view service, const std::function<Json(Json)>& change) const;

    // Typed access for a state type with fromJson/toJson and a static `service` name.
    template <class S>
    S get() const {
        return S::fromJson(current(S::service));
    }
    template <class S>
    void put(const S& state) const {
        write(S::service, state.toJson());
    }
    template <class S>
    S modify(const std::function<void(S&)>& change) const {
        return S::fromJson(update(S::service, [&](Json j) {
            S s = S::fromJson(j);
            change(s);
            return s.toJson();
        }));
    }

private:
    std::filesystem::path root_;
};

// Applies an RFC 7386 merge patch: objects merge key by key, null removes, anything else replaces.
Json mergePatch(Json target, const Json& patch);

}  // namespace zd::sim
