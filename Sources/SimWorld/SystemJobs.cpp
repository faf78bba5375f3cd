/*
 * Converts three independent simulated states to and from JSON: the background jobs, the start-up
 * disk's encryption and the administrator dialog's answers. Each type has one field list for both
 * directions, and jobs are nested records read through their own fromJson. SystemJobsState,
 * DiskState and AuthorizationState are separate services, each stored under its own name.
 */
#include "SimWorld/SystemJobs.hpp"

#include "Support/JsonFields.hpp"

namespace zd::sim {

template <class Self, class Field>
void SystemJobsState::Job::fields(Self& self, Field&& field) {
    field("pid", self.pid);
    field("arguments", self.arguments, json::byDefault(std::vector<std::string>{}));
}

SystemJobsState::Job SystemJobsState::Job::fromJson(const Json& j) {
    return json::readRecord<Job>(j);
}
Json SystemJobsState::Job::toJson() const {
    return json::writeFields(*this);
}

template <class Self, class Field>
void SystemJobsState::fields(Self& self, Field&& field) {
    // The label is the map key, so a label has at most one job.
    field("jobs", self.jobs, json::byDefault(std::map<std::string, Job>{}));
}

SystemJobsState SystemJobsState::fromJson(const Json& j) {
    return json::readRecord<SystemJobsState>(j);
}
Json SystemJobsState::toJson() const {
    return json::writeFields(*this);
}

template <class Self, class Field>
void DiskState::fields(Self& self, Field&& field) {
    field("encrypted", self.encrypted, json::byDefault(false));
    field("output", self.output);
    field("exitStatus", self.exitStatus, json::byDefault(0));
}

DiskState DiskState::fromJson(const Json& j) {
    return json::readRecord<DiskState>(j);
}
Json DiskState::toJson() const {
    return json::writeFields(*this);
}

namespace {
// Rejects any other word while the state is read. Since the store validates a registered service
// by parsing, a misspelt answer is refused before it is written; the match is exact, so "Approve"
// fails.
void checkAuthorizationAnswer(const std::string& answer) {
    if (answer != "approve" && answer != "cancel" && answer != "fail") json::fail("应为 approve、cancel 或 fail");
}
}  // namespace

template <class Self, class Field>
void AuthorizationState::fields(Self& self, Field&& field) {
    field("answer", self.answer, json::byDefault(std::string("approve")), checkAuthorizationAnswer);
    field("requests", self.requests, json::byDefault(std::int64_t{0}));
}

AuthorizationState AuthorizationState::fromJson(const Json& j) {
    return json::readRecord<AuthorizationState>(j);
}

Json AuthorizationState::toJson() const {
    return json::writeFields(*this);
}

}  // namespace zd::sim
