#pragma once

// The programs' own records in the record cases, each in the suite of its program: the handoff
// message, the native agent's record, the front application and the diagnostics export.

#include <optional>

#include "Tests/Fixtures/RecordGolden.hpp"

#ifdef ZD_RECORDS_WIRELESS_BRIDGE
#include "wireless-bridge/Bridge/HandoffWire.hpp"
#endif
#ifdef ZD_RECORDS_NATIVE_AGENT
#include "zendrift-native/Agent/Record.hpp"
#endif
#ifdef ZD_RECORDS_FRONT_PROCESS
#include "FrontProcessBridge/FrontProcess.hpp"
#endif
#ifdef ZD_RECORDS_DIAGNOSTICS
#include "ZendriftController/Model/AppModel/DiagnosticsReport.hpp"
#endif

namespace zd::testing {

#ifdef ZD_RECORDS_NATIVE_AGENT
// The agent reads its record leniently: anything amiss is no record.
inline std::string agentRecordOutcome(std::string_view text) {
    const auto record = native::agentRecordFromJson(json::parse(text));
    return record ? "ok " + json::dumpCompact(record->toJson()) : "none";
}
#endif

#ifdef ZD_RECORDS_DIAGNOSTICS
// The export is only written: made here from its parts, each read as its own record.
inline std::string diagnosticsOutcome(std::string_view text) {
    return outcomeOf([&] {
        const Json j = json::parse(text);
        controller::DiagnosticsReport r{json::req<Date>(j, "generatedAt"),
                                        json::req<std::string>(j, "applicationVersion"),
                                        json::req<std::string>(j, "system"),
                                        json::req<bool>(j, "demo"),
                                        json::req<std::string>(j, "state"),
                                        json::req<core::ConnectionSnapshot>(j, "snapshot"),
                                        json::opt<core::ControllerFailure>(j, "failure"),
                                        json::req<std::vector<core::Event>>(j, "events"),
                                        json::req<core::WakeRecoveryStatus>(j, "wakeRecovery"),
                                        json::opt<core::ConnectionReport>(j, "connectionReport")};
        return json::dumpCompact(r.toJson());
    });
}
#endif

inline std::map<std::string, RecordCodec> programRecords() {
    std::map<std::string, RecordCodec> codecs;
#ifdef ZD_RECORDS_WIRELESS_BRIDGE
    codecs.emplace("HandoffMessage", recordOutcome<wireless::HandoffMessage>);
#endif
#ifdef ZD_RECORDS_NATIVE_AGENT
    codecs.emplace("OVRecoveryAgentRecord", agentRecordOutcome);
#endif
#ifdef ZD_RECORDS_FRONT_PROCESS
    codecs.emplace("FrontApplicationState", recordOutcome<front::FrontApplicationState>);
#endif
#ifdef ZD_RECORDS_DIAGNOSTICS
    codecs.emplace("DiagnosticsReport", diagnosticsOutcome);
#endif
    return codecs;
}

}  // namespace zd::testing
