#pragma once

// The model's room for connection diagnosis and the diagnostics export: how many diagnoses run,
// the last checklist read, the readings themselves, and the export with its file. Main executor
// only, like the model that owns it.

#include <optional>
#include <string>
#include <string_view>

#include "ControllerCore/Readiness/ConnectionEnvironment.hpp"
#include "Support/Async.hpp"
#include "Support/Op.hpp"
#include "ZendriftController/Model/AppModel/AppModelProperty.hpp"
#include "ZendriftController/Model/AppModel/DiagnosticsReport.hpp"

namespace zd::controller {

class AppModel;

class Diagnosis {
public:
    static constexpr std::string_view failedPrefix = "连接条件检查失败：";
    static constexpr std::string_view exportFailedPrefix = "诊断导出失败：";
    static constexpr std::string_view exportFileName = "Orvo诊断.json";

    Diagnosis(AppModel& model, AnnounceProperty announce) : model_(model), announce_(std::move(announce)) {}
    Diagnosis(const Diagnosis&) = delete;
    Diagnosis& operator=(const Diagnosis&) = delete;

    // While any diagnosis runs (the windows', a command's, the record repair).
    bool busy() const { return running_ > 0; }
    const std::optional<core::ConnectionReport>& report() const { return report_; }

    // Counts one diagnosis in for as long as it lives; busy is announced when it changes. The
    // room must outlive it.
    class Running {
    public:
        explicit Running(Diagnosis& diagnosis) : diagnosis_(&diagnosis) {
            if (++diagnosis_->running_ == 1) diagnosis_->announce_(AppModelProperty::diagnosisBusy);
        }
        ~Running() {
            if (diagnosis_->running_ > 0 && --diagnosis_->running_ == 0)
                diagnosis_->announce_(AppModelProperty::diagnosisBusy);
        }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        Diagnosis* diagnosis_;
    };

    // Keeps a reading as the checklist and announces it.
    const core::ConnectionReport& keep(core::ConnectionReport report) {
        report_ = std::move(report);
        announce_(AppModelProperty::connectionReport);
        return *report_;
    }

    // Connection diagnosis and the diagnostics export; neither throws, failures end in an engine
    // event.
    Awaitable<void> diagnose(Op op);
    // One reading of the connection conditions (in the demo every fact unread and nothing run),
    // stored as the checklist and returned. Readings may run side by side: each is counted, and
    // the model is diagnosing until the last one ends. Throws only a cancellation or a spent
    // deadline, which leave the checklist as it was.
    Awaitable<core::ConnectionReport> readConnectionReport(Op op);
    Awaitable<void> exportDiagnostics(Op op);
    // The state as the export writes it, now.
    DiagnosticsReport diagnosticsReport() const;

    // Writes the export where the person chose; throws what the write reports.
    static void write(const DiagnosticsReport& report, const std::string& chosen);

private:
    AppModel& model_;
    AnnounceProperty announce_;
    int running_ = 0;
    std::optional<core::ConnectionReport> report_;
};

}  // namespace zd::controller
