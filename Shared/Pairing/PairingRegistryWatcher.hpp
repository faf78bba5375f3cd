#pragma once

// Follows "registry.json" for a program that serves iPads and tells its owner about every registry
// that differs from the last one it saw. It listens to the registry directory's events (inotify)
// and also reloads on a repeating fallback timer, so a change is picked up while no event arrives
// (the directory missing, or replaced). It keeps the last valid registry when the file disappears
// or becomes unreadable, and reports each read problem once while it lasts.
//
// All work and both callbacks run on the owner's queue; the owner may call back into the watcher
// from a callback. Called from the queue, construction, start() and cancel() take effect at once;
// from elsewhere they are queued there, except that no callback comes once cancel() returned. The
// queue must outlive the watcher.

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Shared/Pairing/CaseError.hpp"
#include "Shared/Pairing/PairingRegistry.hpp"
#include "Support/Queue.hpp"

namespace zd::shared {

enum class RegistryWatcherFailureCase { registryMissing };
std::string_view description(RegistryWatcherFailureCase c);

class PairingRegistryWatcher {
public:
    using Failure = CaseError<RegistryWatcherFailureCase>;
    // The previous registry (none at the initial delivery or when there was none) and the new one.
    using ChangeHandler = std::function<void(const std::optional<PairingRegistry>& old, const PairingRegistry& now)>;
    // A RegistryStoreFailure, a PairingRegistry::Failure or Failure registryMissing.
    using ReadIssueHandler = std::function<void(const std::exception& issue)>;

    static constexpr double defaultFallbackInterval = 2.0;

    // Starts watching at once, without callbacks; an interval of 0 or less becomes 2 s.
    PairingRegistryWatcher(std::filesystem::path directory, std::shared_ptr<Queue> queue, double fallbackInterval);
    // The same, then start(onChange, onReadIssue).
    PairingRegistryWatcher(std::filesystem::path directory, std::shared_ptr<Queue> queue, double fallbackInterval,
                           ChangeHandler onChange, ReadIssueHandler onReadIssue);
    // Cancels.
    ~PairingRegistryWatcher();
    PairingRegistryWatcher(const PairingRegistryWatcher&) = delete;
    PairingRegistryWatcher& operator=(const PairingRegistryWatcher&) = delete;

    // Unless cancelled: installs (replaces) both callbacks and delivers the state on disk again.
    void start(ChangeHandler onChange, ReadIssueHandler onReadIssue);
    void start();
    // For good: no event, no timer, no callback once it returns, from any thread.
    void cancel();

    // The last valid registry loaded; from any thread.
    std::optional<PairingRegistry> snapshot() const;

    // The device IDs of the old registry that the new one no longer has; none without an old one.
    static std::set<std::string> removedDeviceIDs(const std::optional<PairingRegistry>& old,
                                                  const PairingRegistry& now);

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace zd::shared
