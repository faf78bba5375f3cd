// Connection diagnosis and the diagnostics export: the readings, the report and its file.
#include "ZendriftController/Model/AppModel/Diagnosis/Diagnosis.hpp"

#include <filesystem>
#include <system_error>

#include "Support/Cancellation.hpp"
#include "Support/JsonFields.hpp"
#include "Support/SafeFile.hpp"
#include "ZendriftController/Model/AppModel/AppModel.hpp"
#include "ZendriftController/Model/NativeBackend/ConnectionDiagnostics.hpp"

namespace zd::controller {

// Gathers the connection conditions into a stored report, and on request writes that report with
// the engine's and the recovery's state to a JSON file. diagnose wraps readConnectionReport with
// the guards and the failure event, while a direct call to readConnectionReport may overlap
// another. exportDiagnostics asks for a path, builds the report from the model and passes it to
// write; the field list here decides which keys the JSON can have.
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

void Diagnosis::write(const DiagnosticsReport& report, const std::string& chosen) {
    const auto bytes = report.encoded();
    // The person may have chosen a folder through a link; the safe writer wants the folder itself.
    std::filesystem::path target = chosen;
    std::error_code ignored;
    // A bare file name has an empty parent, so the current directory is resolved instead. When the
    // folder cannot be resolved the result is empty and the chosen path goes to the writer
    // unchanged.
    const auto folder = std::filesystem::canonical(target.parent_path().empty() ? "." : target.parent_path(), ignored);
    if (!folder.empty()) target = folder / target.filename();
    files::writeFileAtomic(target, bytes);
}

Awaitable<core::ConnectionReport> Diagnosis::readConnectionReport(Op op) {
    auto self = model_.shared_from_this();
    // Destroyed before self, so the count drops and its change is announced while the model still
    // exists, on an exception too.
    const Running running(*this);
    std::optional<core::ConnectionEnvironment> gathered;
    if (model_.setup().configuration().demo) {
        // Nothing is asked of the agent or the system in the demo.
        gathered.emplace(model_.clock()->wall());
    } else {
        auto native = model_.sharedNative();
        auto gathering = native->connectionEnvironment(op, std::nullopt);
        auto environment = co_await std::move(gathering);
        auto enriching = ConnectionDiagnostics::enrich(op, std::move(environment), self->environment().native.runner);
        gathered = co_await std::move(enriching);
    }
    // The caller gets its own copy of the stored report, which a later overlapping reading can
    // replace.
    co_return keep(core::ConnectionReport(std::move(*gathered)));
}

Awaitable<void> Diagnosis::diagnose(Op op) {
    // A request during another diagnosis, an engine operation or a recovery is dropped, not
    // queued.
    if (busy() || model_.engine()->isBusy() || model_.recovery().isActive()) co_return;
    auto self = model_.shared_from_this();
    try {
        auto reading = readConnectionReport(op);
        (void)co_await std::move(reading);
    } catch (const Cancelled&) {
        // A cancellation goes on to the caller and leaves no failure event.
        throw;
    } catch (const std::exception& error) {
        // The checklist shown so far stays.
        self->engine()->record(std::string(Diagnosis::failedPrefix) + error.what());
    }
}

DiagnosticsReport Diagnosis::diagnosticsReport() const {
    return DiagnosticsReport{
        .generatedAt = model_.clock()->wall(),
        .applicationVersion = model_.environment().shortVersion.value_or("unknown"),
        .system = model_.environment().systemVersion,
        .demo = model_.setup().configuration().demo,
        .state = model_.engine()->phase().title(),
        .snapshot = model_.engine()->snapshot(),
        .failure = model_.engine()->failure(),
        .events = model_.engine()->events(),
        .wakeRecovery = model_.recovery().status(),
        .connectionReport = report(),
    };
}

Awaitable<void> Diagnosis::exportDiagnostics(Op) {
    if (!model_.environment().presenter) co_return;
    // Keeps the model alive while the panel is open, however long that takes.
    auto self = model_.shared_from_this();
    auto presenter = model_.environment().presenter;
    auto asking = presenter->savePanel(SavePanelRequest{"", std::string(Diagnosis::exportFileName)});
    const auto chosen = co_await std::move(asking);
    // No path or an empty one ends the export without a file or an event.
    if (!chosen || chosen->empty()) co_return;
    // The state when the panel closed, not when it opened.
    try {
        Diagnosis::write(diagnosticsReport(), *chosen);
    } catch (const std::exception& error) {
        model_.engine()->record(std::string(Diagnosis::exportFailedPrefix) + error.what());
    }
}

}  // namespace zd::controller
