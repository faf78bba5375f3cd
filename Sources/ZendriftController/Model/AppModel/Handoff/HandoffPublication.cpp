// The controller's handoff status for the video service and the wireless bridge: the gate driven
// from the lease, the recovery and the display, its phase changes journaled, and
// "handoff-controller.json" rewritten on change and at least every 2 s; and the status service's
// observer, which answers from a fresh look at the links.
#include "ZendriftController/Model/AppModel/Handoff/HandoffPublication.hpp"

#include <algorithm>
#include <exception>

#include "ZendriftController/Model/AppModel/AppModel.hpp"

namespace zd::controller {

namespace {

// Works along two paths that share the model's engine snapshot. publishHandoff is called
// repeatedly: it feeds the lease and the current readiness to the gate, acts on a change of phase
// and then writes the status if it is due. The status service's requests arrive through the
// callback set in startStatusServer, hop to the model's executor and end in observeTask, which may
// refresh the links and asks the agent for its devices before it answers. Since observeTask
// suspends, it checks again for running work before it trusts what it read.
shared::ConnectionObservation::Link observedLink(core::LinkState state) {
    return shared::connectionLinkFromRaw(core::rawValue(state)).value_or(shared::ConnectionObservation::Link::unknown);
}

// Vouches for nothing: the link unknown, the layout not ready, the age zero.
shared::ConnectionObservation emptyObservation() {
    return shared::ConnectionObservation::make(shared::ConnectionObservation::Link::unknown, false, 0);
}

}  // namespace

bool HandoffPublication::publishedDisplayReady() const {
    const auto& engine = model_.engine();
    if (!engine->snapshot().verifies(core::DriftMode::mac, model_.clock()->wall())) return false;
    // A snapshot the current engine took itself needs no further limit than the verification
    // above.
    if (!engine->snapshotCarried()) return true;
    // A snapshot carried over from the replaced engine vouches only for a short while.
    return model_.now() - engineReplacedAt_ < carriedSnapshotLifetime;
}

void HandoffPublication::engineReplaced() {
    // Has to be set whenever the engine is replaced; otherwise a carried snapshot would be timed
    // from an earlier replacement.
    engineReplacedAt_ = model_.now();
}

void HandoffPublication::publishHandoff() {
    const double t = model_.now();
    // Stands before the early return below, so the service is also reconciled in the demo and
    // while the configuration cannot be read.
    if (t >= nextStatusServerCheck_) {
        nextStatusServerCheck_ = t + statusServerCheckInterval;
        if (connectionStatusServer_) connectionStatusServer_->reconcile(std::nullopt);
    }
    if (!model_.setup().configurationReadIssue().empty() || model_.setup().appliedConfiguration().demo) return;
    model_.shell().refreshLoginItemStatus(false);

    // A session whose state is not known counts as not ready.
    const bool session = model_.sessionReady().value_or(false);
    const shared::HandoffStore handoffFiles(model_.storageRoot());
    const auto wall = model_.clock()->wall();
    auto& recovery = model_.recovery();
    // The gate takes in the stored lease first, so that the observation after it is judged against
    // the current one.
    handoff_.reconcile(handoffFiles.read<shared::HandoffLease>(), wall);
    handoff_.observe(recovery.isActive(), recovery.status().state == "stable", publishedDisplayReady(), session, t);

    if (handoff_.phase() != lastHandoffPhase_) {
        model_.journal()("handoff." + std::string(json::rawValue(handoff_.phase())),
                         handoff_.id() ? handoff_.id()->string() : std::string("none"));
        lastHandoffPhase_ = handoff_.phase();
        // Inside the test for a changed phase, so automatic work and the recovery are stopped once
        // on entering fallback and not at every call that finds it.
        if (handoff_.phase() == shared::HandoffPhase::fallback) {
            model_.automatic().suspendAutomatic();
            recovery.cancel();
            model_.engine()->record(std::string(fallbackEventText));
        }
    }

    // Display readiness is read anew here, after the fallback steps. The time stamp is not part of
    // the content, since it differs at each call and would make every status look changed.
    HandoffContent content{handoffInstance_, handoff_.id(),           handoff_.phase(),
                           session,          publishedDisplayReady(), model_.launcherReadiness()};
    if (!handoffPublication_.shouldPublish(content, t)) return;
    shared::HandoffControllerStatus status;
    status.instance = content.instance;
    status.id = content.id;
    status.updatedAt = wall;
    status.phase = content.phase;
    status.sessionReady = content.sessionReady;
    status.displayReady = content.displayReady;
    status.launcher = content.launcher;
    status.offlineSwitchVersion = 1;
    try {
        handoffFiles.write(status);
    } catch (const std::exception&) {
        // Offered again at the next call.
        return;
    }
    // Reached only after a successful write; noting the content earlier would make a failed write
    // count as published.
    handoffPublication_.didPublish(content, t);
}

void HandoffPublication::startStatusServer() {
    const auto& environment = model_.environment();
    // Without a factory there is no server, which is why the other methods test the pointer before
    // using it.
    if (!environment.makeStatusServer) return;
    // A strong pointer in the callback would let the server keep the model alive.
    std::weak_ptr<AppModel> weak = model_.weak_from_this();
    auto executor = environment.executor;
    connectionStatusServer_ =
        environment.makeStatusServer([weak, executor](shared::ConnectionStatusServer::ObserveCompletion completion) {
            // The model is touched only on its executor, whichever thread the request comes from.
            asio::post(executor, [weak, completion = std::move(completion)]() mutable {
                if (auto self = weak.lock()) {
                    self->publication().observeConnection(std::move(completion));
                } else {
                    completion(emptyObservation());
                }
            });
        });
}

void HandoffPublication::refreshConnectionStatusService() {
    if (!connectionStatusServer_) return;
    // The service is switched off in the demo, whose simulated links must not be reported as real
    // ones.
    connectionStatusServer_->setEnabled(!model_.setup().appliedConfiguration().demo);
    connectionStatusServer_->reconcile(std::nullopt);
}

void HandoffPublication::observeConnection(shared::ConnectionStatusServer::ObserveCompletion completion) {
    spawn(model_.executor(), model_.op(),
          [self = model_.shared_from_this(), completion = std::move(completion)](Op) mutable {
              return observeTask(self, std::move(completion));
          });
}

Awaitable<void> HandoffPublication::observeTask(std::shared_ptr<AppModel> self,
                                                shared::ConnectionStatusServer::ObserveCompletion completion) {
    using Observation = shared::ConnectionObservation;
    using Preparation = Observation::MacPreparation;
    // Whatever happens below, the service hears exactly one answer.
    struct Once {
        shared::ConnectionStatusServer::ObserveCompletion f;
        void operator()(Observation o) {
            // The callback is taken out before it is called, so a second answer, or the destructor
            // after an answer, finds nothing to call.
            if (auto g = std::exchange(f, nullptr)) g(std::move(o));
        }
        // Covers the ways out that gave no answer, such as an exception that leaves the coroutine.
        ~Once() { (*this)(emptyObservation()); }
    } answer{std::move(completion)};
    auto busyObservation = [&self] {
        auto o = emptyObservation();
        o.macPreparation = self->setup().appliedConfiguration().setupComplete ? Preparation::working : Preparation::needsSetup;
        return o;
    };
    auto busy = [&self] { return self->engine()->isBusy() || self->recovery().isActive(); };

    if (!self->setup().configurationReadIssue().empty()) {
        answer(emptyObservation());
        co_return;
    }
    if (busy() || sleeping(self->engine()->phase())) {
        answer(busyObservation());
        co_return;
    }
    {
        const auto& snapshot = self->engine()->snapshot();
        const double age = self->clock()->wall().since(snapshot.checkedAt);
        // The age is negative when the check time lies ahead of the clock, so both ends are
        // tested. Outside the window, or with Sidecar unknown, the links are read again.
        if (!(age >= -observationWindowPast && age <= observationWindowAhead) ||
            snapshot.sidecar == core::LinkState::unknown) {
            // This copy keeps the engine alive through the refresh even if the model replaces its
            // own meanwhile.
            auto engine = self->engine();
            try {
                co_await engine->refresh(self->op(), false);
            } catch (const std::exception&) {
                // The last snapshot stands; its age goes with the answer.
            }
        }
    }
    // An operation or a recovery may have begun while the refresh was suspended.
    if (busy()) {
        answer(busyObservation());
        co_return;
    }

    // The link, the layout and the target are read together with no suspension between them, so
    // they describe one moment.
    const auto snapshot = self->engine()->snapshot();
    const auto wall = self->clock()->wall();
    const std::string target = self->setup().appliedConfiguration().deviceID;
    const auto sidecar = observedLink(snapshot.sidecar);
    // A ready layout also needs the virtual display, unless the snapshot says that no spare
    // display is required.
    const bool layoutReady = snapshot.layoutReady && (snapshot.virtualReady || snapshot.spareDisplayRequired == false);
    // A check time 0.3 s ahead of the clock would give −0.3, which is reported as 0.
    const double age = std::max(0.0, wall.since(snapshot.checkedAt));
    const auto preparation =
        self->setup().appliedConfiguration().setupComplete ? Preparation::configured : Preparation::needsSetup;
    std::optional<Observation::Link> universal;
    if (auto u = snapshot.universalForStatus(wall)) universal = observedLink(*u);
    std::optional<double> universalAge;
    if (snapshot.universalObservedAt) universalAge = wall.since(*snapshot.universalObservedAt);

    std::optional<std::vector<core::Device>> listed;
    try {
        auto native = self->sharedNative();
        auto reply = co_await native->call(self->op(), "connected-devices", {}, NativeBackend::agentTimeout);
        listed = reply.requireDevices();
    } catch (const std::exception&) {
        // No list from the agent: the observation names no connected targets.
    }

    Observation o = Observation::make(sidecar, layoutReady, age);
    o.macPreparation = preparation;
    o.universal = universal;
    o.universalTargetID = target;
    o.universalAge = universalAge;
    // Without the device list nothing ties the Sidecar link to the target, so link and layout are
    // withdrawn while the universal facts stay.
    if (!listed) {
        o.sidecar = Observation::Link::unknown;
        o.layoutReady = false;
        answer(std::move(o));
        co_return;
    }
    // The agent call suspended too: if work began or another device was applied, the values read
    // before it may no longer hold and are dropped.
    if (busy() || self->setup().appliedConfiguration().deviceID != target) {
        answer(emptyObservation());
        co_return;
    }
    // The target is named only here, once the list has arrived and the applied device is still the
    // same.
    o.sidecarTargetID = target;
    std::vector<std::string> ids;
    for (const auto& d : *listed) ids.push_back(d.id);
    o.connectedTargetIDs = std::move(ids);
    answer(std::move(o));
}

}  // namespace zd::controller
