/*
 * Maps the controller core's type names to functions that turn a case's JSON text into an outcome
 * string, for expectRecordsAsGolden to compare with the golden file. Most entries go through
 * recordOutcome, which reads the record and writes it again with its own toJson. The native reply
 * and its agent part are instead written out here by hand, field by field, so their outcomes
 * follow the keys named in these functions.
 */
#pragma once

// The controller core's records in the record cases.

#include "ControllerCore/Model/Configuration.hpp"
#include "ControllerCore/Model/ConnectionSnapshot.hpp"
#include "ControllerCore/Model/Event.hpp"
#include "ControllerCore/Model/Failure.hpp"
#include "ControllerCore/Model/Modes.hpp"
#include "ControllerCore/Model/NativeReply.hpp"
#include "ControllerCore/Model/UniversalControlBasics.hpp"
#include "ControllerCore/Readiness/ConnectionEnvironment.hpp"
#include "ControllerCore/Recovery/WakeRecoveryStatus.hpp"
#include "ControllerCore/Storage/ControlRecords.hpp"
#include "ControllerCore/Storage/ResumeIntent.hpp"
#include "ControllerCore/Storage/SetupDraft.hpp"
#include "Tests/Fixtures/RecordGolden.hpp"

namespace zd::testing {

// The agent's reply is only read: shown with the keys it was read from.
inline std::string nativeReplyOutcome(std::string_view text) {
    // Parsing happens inside the lambda, so a std::exception from json::parse or fromJson becomes
    // an "error " outcome that is compared like any other.
    return outcomeOf([&] {
        const auto r = core::NativeReply::fromJson(json::parse(text));
        Json o = Json::object();
        o["version"] = r.version;
        o["success"] = r.success;
        // From here a key is written only when its field holds a value. A virtualReady of false
        // still gives "virtualReady":false, while an unset one leaves the key out.
        if (r.code) o["code"] = *r.code;
        if (r.message) o["message"] = *r.message;
        if (r.devices) o["devices"] = json::encode(*r.devices);
        if (r.sidecar) o["sidecar"] = json::encode(*r.sidecar);
        if (r.displayID) o["displayID"] = *r.displayID;
        if (r.virtualID) o["virtualID"] = *r.virtualID;
        if (r.virtualReady) o["virtualReady"] = *r.virtualReady;
        if (r.layoutReady) o["layoutReady"] = *r.layoutReady;
        // An agent with none of its fields set still gives "agent":{}, which keeps it apart from a
        // reply without an agent.
        if (r.agent) {
            Json a = Json::object();
            if (r.agent->pid) a["pid"] = *r.agent->pid;
            if (r.agent->width) a["width"] = *r.agent->width;
            if (r.agent->height) a["height"] = *r.agent->height;
            o["agent"] = a;
        }
        return json::dumpCompact(o);
    });
}

// The agent part as a case of its own, with the same three keys as inside the reply; a field added
// to one belongs in the other too.
inline std::string nativeAgentOutcome(std::string_view text) {
    return outcomeOf([&] {
        const auto a = core::NativeReply::Agent::fromJson(json::parse(text));
        Json o = Json::object();
        if (a.pid) o["pid"] = *a.pid;
        if (a.width) o["width"] = *a.width;
        if (a.height) o["height"] = *a.height;
        return json::dumpCompact(o);
    });
}

// Each key must match the "type" text of the golden lines exactly: a key without cases fails the
// suite, while a type in the file without a key here is passed over silently.
inline std::map<std::string, RecordCodec> controllerCoreRecords() {
    using namespace core;
    return {
        {"Device", recordOutcome<Device>},
        {"DisplayRecord", recordOutcome<DisplayRecord>},
        {"Event", recordOutcome<Event>},
        {"UniversalControlBasics", recordOutcome<UniversalControlBasics>},
        {"Configuration", recordOutcome<Configuration>},
        {"ConnectionSnapshot", recordOutcome<ConnectionSnapshot>},
        {"ControllerFailure", recordOutcome<ControllerFailure>},
        {"NativeReply", nativeReplyOutcome},
        {"NativeReply::Agent", nativeAgentOutcome},
        {"ControlRequest", recordOutcome<ControlRequest>},
        {"ControlResponse", recordOutcome<ControlResponse>},
        {"SetupDraft", recordOutcome<SetupDraft>},
        {"ResumeIntent", recordOutcome<ResumeIntent>},
        {"ConnectionEnvironment", recordOutcome<ConnectionEnvironment>},
        {"ConnectionCondition", recordOutcome<ConnectionCondition>},
        {"ConnectionReport", recordOutcome<ConnectionReport>},
        {"UnlockDisplayStatus", recordOutcome<UnlockDisplayStatus>},
        {"WakeRecoveryStatus", recordOutcome<WakeRecoveryStatus>},
    };
}

}  // namespace zd::testing
