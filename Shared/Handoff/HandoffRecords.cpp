#include "Shared/Handoff/HandoffRecords.hpp"

#include "Shared/Handoff/SharedStateFile.hpp"

namespace zd::shared {

HandoffLease HandoffLease::fromJson(const Json& j) {
    HandoffLease l;
    l.id = json::req<Uuid>(j, "id");
    l.updatedAt = json::req<Date>(j, "updatedAt");
    l.startupGeneration = json::opt<std::string>(j, "startupGeneration");
    l.retaining = json::opt<bool>(j, "retaining");
    l.eligible = json::req<bool>(j, "eligible");
    l.paused = json::req<bool>(j, "paused");
    l.dataActive = json::req<bool>(j, "dataActive");
    l.quietSeconds = json::req<double>(j, "quietSeconds");
    l.bytesToIPad = json::req<std::uint64_t>(j, "bytesToIPad");
    l.phase = json::opt<HandoffPhase>(j, "phase");
    return l;
}

Json HandoffLease::toJson() const {
    Json o = Json::object();
    json::put(o, "id", id);
    json::put(o, "updatedAt", updatedAt);
    json::put(o, "startupGeneration", startupGeneration);
    json::put(o, "retaining", retaining);
    json::put(o, "eligible", eligible);
    json::put(o, "paused", paused);
    json::put(o, "dataActive", dataActive);
    json::put(o, "quietSeconds", quietSeconds);
    json::put(o, "bytesToIPad", bytesToIPad);
    json::put(o, "phase", phase);
    return o;
}

bool HandoffControllerStatus::sameContent(const HandoffControllerStatus& other) const {
    HandoffControllerStatus a = *this;
    a.updatedAt = other.updatedAt;
    return a == other;
}

bool HandoffControllerStatus::needsWriting(const std::optional<HandoffControllerStatus>& lastWritten) const {
    if (!lastWritten || !sameContent(*lastWritten)) return true;
    const double age = updatedAt.since(lastWritten->updatedAt);
    return !(age >= 0 && age < rewriteInterval);  // also a clock that went back, or NaN
}

HandoffControllerStatus HandoffControllerStatus::fromJson(const Json& j) {
    HandoffControllerStatus s;
    s.instance = json::req<Uuid>(j, "instance");
    s.id = json::opt<Uuid>(j, "id");
    s.updatedAt = json::req<Date>(j, "updatedAt");
    s.phase = json::req<HandoffPhase>(j, "phase");
    s.sessionReady = json::req<bool>(j, "sessionReady");
    s.displayReady = json::req<bool>(j, "displayReady");
    s.launcher = json::opt<LauncherReadiness>(j, "launcher");
    s.offlineSwitchVersion = json::opt<std::int64_t>(j, "offlineSwitchVersion");
    return s;
}

Json HandoffControllerStatus::toJson() const {
    Json o = Json::object();
    json::put(o, "instance", instance);
    json::put(o, "id", id);
    json::put(o, "updatedAt", updatedAt);
    json::put(o, "phase", phase);
    json::put(o, "sessionReady", sessionReady);
    json::put(o, "displayReady", displayReady);
    json::put(o, "launcher", launcher);
    json::put(o, "offlineSwitchVersion", offlineSwitchVersion);
    return o;
}

std::filesystem::path HandoffStore::rootIn(const std::filesystem::path& applicationSupport) {
    return stateFile::storageRoot(applicationSupport);
}

std::optional<std::string> HandoffStore::readBytes(std::string_view name) const {
    try {
        return stateFile::read(root_, name);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void HandoffStore::writeRecord(const Json& record, std::string_view name) const {
    stateFile::write(root_, name, record);
}

bool HandoffStore::fresh(Date date, Date now) {
    const double age = now.since(date);
    return age >= -1 && age <= 5;  // false for NaN
}

}  // namespace zd::shared
