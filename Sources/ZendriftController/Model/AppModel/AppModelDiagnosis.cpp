// Connection diagnosis and the diagnostics export.
#include <exception>

#include "Support/Cancellation.hpp"
#include "Support/JsonFields.hpp"
#include "ZendriftController/Model/AppModel/AppModel.hpp"
#include "ZendriftController/Model/NativeBackend/ConnectionDiagnostics.hpp"

namespace zd::controller {

// Pairs each member with its JSON key in the one list that toJson() walks through
// json::writeFields. A member missing here would be missing from the exported text, and a changed
// key changes the format.
template <class Self, class Field>
void DiagnosticsReport::fields(Self& self, Field&& field) {
    field("generatedAt", self.generatedAt);
    field("applicationVersion", self.applicationVersion);
    field("system", self.system);
    field("demo", self.demo);
    field("state", self.state);
    field("snapshot", self.snapshot);
    field("failure", self.failure);
    field("events", self.events);
    field("wakeRecovery", self.wakeRecovery);
    field("connectionReport", self.connectionReport);
}

Json DiagnosticsReport::toJson() const {
    return json::writeFields(*this);
}

std::string DiagnosticsReport::encoded() const { return json::dumpPretty(toJson()); }

// Gathers the environment, then keeps it in diagnosis_ as the latest report and returns it. The
// Running scope lives in the coroutine frame, so it spans both awaits and also ends when one of
// them throws.
Awaitable<core::ConnectionReport> AppModel::readConnectionReport(Op op) {
    auto self = shared_from_this();
    const Diagnosis::Running running(diagnosis_);
    std::optional<core::ConnectionEnvironment> gathered;
    if (setup_.configuration().demo) {
        // Nothing is asked of the agent or the system in the demo.
        gathered.emplace(environment_.clock->wall());
    } else {
        // The local copy keeps this backend alive across the awaits, whatever native_ points to by
        // then.
        auto native = native_;
        auto gathering = native->connectionEnvironment(op, std::nullopt);
        auto environment = co_await std::move(gathering);
        auto enriching = ConnectionDiagnostics::enrich(op, std::move(environment), self->environment_.native.runner);
        gathered = co_await std::move(enriching);
    }
    // Reached only once gathered is filled by one of the branches. An exception above skips
    // keep(), so the earlier report stays.
    co_return self->diagnosis_.keep(core::ConnectionReport(std::move(*gathered)));
}

Awaitable<void> AppModel::diagnose(Op op) {
    // Returns without a notice while another diagnosis, a transition or a recovery runs, so the
    // reading does not mix with a connection being changed.
    if (diagnosis_.busy() || engine_->isBusy() || recovery_->isActive()) co_return;
    auto self = shared_from_this();
    try {
        auto reading = readConnectionReport(op);
        (void)co_await std::move(reading);
    } catch (const Cancelled&) {
        // Cancellation goes on to the caller and is not recorded as a failed diagnosis.
        throw;
    } catch (const std::exception& error) {
        // The checklist shown so far stays.
        self->engine_->record(std::string(Diagnosis::failedPrefix) + error.what());
    }
}

// Copies the state as it stands at the call. Designated initializers must follow the declaration
// order of DiagnosticsReport, so a new member has to take the same place in both.
DiagnosticsReport AppModel::diagnosticsReport() const {
    return DiagnosticsReport{
        .generatedAt = environment_.clock->wall(),
        .applicationVersion = environment_.shortVersion.value_or("unknown"),
        .system = environment_.systemVersion,
        .demo = setup_.configuration().demo,
        .state = engine_->phase().title(),
        .snapshot = engine_->snapshot(),
        .failure = engine_->failure(),
        .events = engine_->events(),
        .wakeRecovery = recovery_->status(),
        .connectionReport = diagnosis_.report(),
    };
}

// Asks for the target first and builds the report afterwards; a cancelled panel or an empty path
// ends it with nothing written or recorded.
Awaitable<void> AppModel::exportDiagnostics(Op) {
    if (!environment_.presenter) co_return;
    auto self = shared_from_this();
    auto presenter = environment_.presenter;
    auto asking = presenter->savePanel(SavePanelRequest{"", std::string(Diagnosis::exportFileName)});
    const auto chosen = co_await std::move(asking);
    if (!chosen || chosen->empty()) co_return;
    // The state when the panel closed, not when it opened.
    try {
        // The report is built inside the try as well, so a failure to build it is recorded like a
        // failed write.
        Diagnosis::write(diagnosticsReport(), *chosen);
    } catch (const std::exception& error) {
        engine_->record(std::string(Diagnosis::exportFailedPrefix) + error.what());
    }
}

}  // namespace zd::controller
