#pragma once

// The controller's single point of access to the pairing registry. It keeps nothing in memory:
// every call derives the state again from the shared pairing record and "registry.json", so it
// agrees with the other programs that read the same directory, and every change is saved through
// the guarded store and checked against what was written before the caller hears of success.
//
// All work runs on the manager's serial queue, a queue for blocking work: every call is made from
// that queue (a programming error otherwise), and other code reaches the manager by queueing its
// work there.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Exchange/PairingCredentialIssuer.hpp"
#include "Shared/Exchange/PairingTicket.hpp"
#include "Shared/Pairing/PairingRegistry.hpp"
#include "Shared/Pairing/PairingRegistryStore.hpp"
#include "Shared/Pairing/WirelessPairing.hpp"
#include "Support/Date.hpp"
#include "Support/Error.hpp"
#include "Support/Queue.hpp"

namespace zd::shared {

// The manager's refusals of a recovery; what() is the user text.
class PairingRegistryManagerError : public Error {
public:
    enum class Case { unavailable, recoveryNotAllowed };

    static PairingRegistryManagerError unavailable(std::string text);
    static PairingRegistryManagerError recoveryNotAllowed();

    Case kind() const noexcept { return case_; }
    const std::string& text() const { return text_; }

    friend bool operator==(const PairingRegistryManagerError& a, const PairingRegistryManagerError& b) noexcept {
        return a.case_ == b.case_ && a.text_ == b.text_;
    }

private:
    PairingRegistryManagerError(Case c, std::string text);
    Case case_;
    std::string text_;
};

class PairingRegistryManager final : public PairingCredentialIssuer {
public:
    using ManagerError = PairingRegistryManagerError;

    // What the two files say.
    struct State {
        enum class Case { ready, empty, unavailable, macMismatch, lost, absent, directoryMissing };

        Case kind = Case::absent;
        // For ready (at least one record) and empty.
        std::optional<PairingRegistry> registry;
        // For unavailable: the failure's description.
        std::string text;

        static State ready(PairingRegistry r) { return {Case::ready, std::move(r), {}}; }
        static State empty(PairingRegistry r) { return {Case::empty, std::move(r), {}}; }
        static State unavailable(std::string text) { return {Case::unavailable, std::nullopt, std::move(text)}; }
        static State of(Case c) { return {c, std::nullopt, {}}; }

        bool usable() const { return kind == Case::ready || kind == Case::empty; }
        friend bool operator==(const State&, const State&) = default;
    };

    // One record as the controller shows it.
    struct DeviceSummary {
        std::string deviceID;
        std::string name;
        std::optional<std::string> model;
        Date addedAt;
        std::optional<Date> lastSeenAt;
        bool legacy = false;
        bool confirmed = false;
        std::optional<std::string> replaces;
        std::vector<std::string> previousDeviceIDs;
        friend bool operator==(const DeviceSummary&, const DeviceSummary&) = default;
    };

    struct RemovedDevice {
        std::string deviceID;
        std::vector<std::string> previousDeviceIDs;
        friend bool operator==(const RemovedDevice&, const RemovedDevice&) = default;
    };

    // The store runs as the real user of the process; its dates come from the queue's clock.
    PairingRegistryManager(std::filesystem::path directory, std::filesystem::path pairingURL,
                           std::shared_ptr<Queue> queue,
                           std::function<void(const std::string&)> onDiagnostic = nullptr);

    const std::shared_ptr<Queue>& queue() const { return queue_; }

    // Never fail: a failure becomes a state or an empty list.
    State state();
    std::vector<DeviceSummary> devicesForDisplay();
    std::vector<std::string> previousDeviceIDs(std::string_view deviceID);

    // Changes. They fail with PairingIssueFailure, PairingRegistry::Failure or
    // RegistryStoreFailure; a change that was published but could not be verified is
    // PairingIssueFailure unavailable, and the published file stays.
    PairedDevice issueLegacy(Date now, const std::optional<std::string>& expectedMacID);
    PairedDevice add(const PairingRedemptionRequest& request, const Data& exporter, Date now,
                     const std::optional<std::string>& expectedMacID);
    void confirm(std::string_view deviceID);
    RemovedDevice remove(std::string_view deviceID);
    void rename(std::string_view deviceID, std::string_view name);
    // Removes a legacy record that was never seen, after a fresh pairing made it unnecessary.
    bool removeFreshLegacy(std::string_view deviceID, bool isFreshPairing);
    void removeAll();
    // Folds the seen files into unconfirmed records; the device IDs committed.
    std::vector<std::string> commitSeen(Date now);
    // Replaces an unusable, mismatched or lost registry by an empty one; all iPads pair again.
    void recover(Date now);

    // The pairing exchange server's issuer, at the current time, on the manager's queue.
    Queue* issuingQueue() const override { return queue_.get(); }
    WirelessPairing issueLegacy(const std::string& expectedMacID) override;
    IssuedDeviceCredential issueDevice(const PairingRedemptionRequest& request, const Data& exporter,
                                       const std::string& expectedMacID) override;
    // Never throws; a failure goes to onDiagnostic.
    void confirmDevice(const std::string& deviceID) override;

    // The diagnostic text of a failed confirmation.
    static std::string diagnostic(const std::exception& error, std::string_view deviceID);

private:
    friend struct PairingRegistryManagerTestPeer;

    struct Snapshot {
        std::optional<WirelessPairing> pairing;
        State state;
    };
    struct Base {
        WirelessPairing pairing;
        PairingRegistry registry;
    };
    using PostCondition = std::function<bool(const PairingRegistry&)>;

    // Only on the queue.
    Snapshot snapshotLocked() const;
    Base mutationBaseLocked(const std::optional<std::string>& expectedMacID) const;
    PairingRegistry verifiedSaveLocked(const PairingRegistry& registry, const PostCondition& post) const;
    void requireQueue() const;

    template <class F>
    auto onQueue(F&& work) {
        requireQueue();
        return std::forward<F>(work)();
    }

    PairingRegistryStore store_;
    std::filesystem::path pairingURL_;
    std::shared_ptr<Queue> queue_;
    std::function<void(const std::string&)> onDiagnostic_;
};

}  // namespace zd::shared
