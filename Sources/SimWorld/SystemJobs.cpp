#include "SimWorld/SystemJobs.hpp"

namespace zd::sim {

SystemJobsState SystemJobsState::fromJson(const Json& j) {
    SystemJobsState s;
    json::requireObject(j);
    const auto found = j.find("jobs");
    if (found == j.end() || found->is_null()) return s;
    if (!found->is_object()) throw DecodeError("jobs", "应为对象");
    for (const auto& [label, job] : found->items()) {
        Job entry;
        entry.pid = json::req<std::int64_t>(job, "pid");
        entry.arguments = json::opt<std::vector<std::string>>(job, "arguments").value_or(std::vector<std::string>{});
        s.jobs.emplace(label, std::move(entry));
    }
    return s;
}

Json SystemJobsState::toJson() const {
    Json list = Json::object();
    for (const auto& [label, job] : jobs) {
        Json o = Json::object();
        json::put(o, "pid", job.pid);
        json::put(o, "arguments", job.arguments);
        list[label] = o;
    }
    return Json{{"jobs", list}};
}

DiskState DiskState::fromJson(const Json& j) {
    DiskState s;
    s.encrypted = json::opt<bool>(j, "encrypted").value_or(false);
    s.output = json::opt<std::string>(j, "output");
    s.exitStatus = json::opt<std::int32_t>(j, "exitStatus").value_or(0);
    return s;
}

Json DiskState::toJson() const {
    Json o = Json::object();
    json::put(o, "encrypted", encrypted);
    json::put(o, "output", output);
    json::put(o, "exitStatus", exitStatus);
    return o;
}

AuthorizationState AuthorizationState::fromJson(const Json& j) {
    AuthorizationState s;
    s.answer = json::opt<std::string>(j, "answer").value_or("approve");
    if (s.answer != "approve" && s.answer != "cancel" && s.answer != "fail")
        throw DecodeError("answer", "应为 approve、cancel 或 fail");
    s.requests = json::opt<std::int64_t>(j, "requests").value_or(0);
    return s;
}

Json AuthorizationState::toJson() const { return Json{{"answer", answer}, {"requests", requests}}; }

}  // namespace zd::sim
