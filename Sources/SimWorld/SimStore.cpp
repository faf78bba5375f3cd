/*
 * Keeps each simulated service's state in its own JSON file and holds the process-wide registry of
 * known services. The registry supplies defaults for services with no file and checks states
 * before they are written; a service that is not registered defaults to an empty object and is
 * written unchecked. So registration should come before the store is used. Changes based on the
 * stored state go through update(), which holds a file lock from read to write.
 */
#include "SimWorld/SimStore.hpp"

#include <cstdlib>
#include <mutex>

#include "Support/SafeFile.hpp"

namespace zd::sim {

namespace {

// Guards the registry's map; registry() itself takes no lock, so its callers must.
std::mutex registryMutex;
std::map<std::string, ServiceDescription, std::less<>>& registry() {
    static std::map<std::string, ServiceDescription, std::less<>> services;
    return services;
}

// Without dots or slashes a name cannot leave the simulation folder.
bool validServiceName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

std::string fileName(std::string_view service) {
    if (!validServiceName(service)) throw Error("模拟服务名称无效：" + std::string(service));
    return std::string(service) + ".json";
}

void validateState(std::string_view service, const Json& state) {
    if (const auto* d = findService(service); d && d->validate) d->validate(state);
}

}  // namespace

std::filesystem::path simulationRoot() {
    // A relative path is ignored, as it would mean a different folder for each working directory.
    if (const char* env = std::getenv("ZENDRIFT_SIM_ROOT"); env && env[0] == '/') return env;
    const char* data = std::getenv("XDG_DATA_HOME");
    const std::filesystem::path base =
        data && data[0] == '/' ? std::filesystem::path(data) : files::homeDirectory() / ".local" / "share";
    return base / "zendrift-sim";
}

void registerService(ServiceDescription description) {
    std::lock_guard lock(registryMutex);
    // Copied before the move, so that the stored description keeps its own name.
    auto name = description.name;
    registry().insert_or_assign(std::move(name), std::move(description));
}

// The pointer outlives the lock because map nodes do not move and no entry is erased; registering
// the name again overwrites the description it points to.
const ServiceDescription* findService(std::string_view name) {
    std::lock_guard lock(registryMutex);
    auto it = registry().find(name);
    return it == registry().end() ? nullptr : &it->second;
}

std::vector<std::string> serviceNames() {
    std::lock_guard lock(registryMutex);
    std::vector<std::string> names;
    for (const auto& [name, _] : registry()) names.push_back(name);
    return names;
}

SimStore::SimStore(std::filesystem::path root) : root_(std::move(root)) {}

std::optional<Json> SimStore::read(std::string_view service) const {
    const auto name = fileName(service);
    // symlink_status does not follow links, so a dangling link counts as present and goes on to
    // the open instead of reading as "nothing written".
    if (!std::filesystem::exists(std::filesystem::symlink_status(root_))) return std::nullopt;
    const auto dir = files::Directory::open(root_);
    const auto text = dir.readIfExists(name, maximumBytes);
    if (!text) return std::nullopt;
    try {
        return json::parse(*text);
    } catch (const DecodeError& e) {
        // Rethrown with the file's name, so the error tells which service's state is broken.
        throw DecodeError(name, e.problem());
    }
}

Json SimStore::current(std::string_view service) const {
    if (auto stored = read(service)) return *stored;
    if (const auto* d = findService(service); d && d->defaults) return d->defaults();
    return Json::object();
}

// Takes no lock, so a change that depends on the stored state belongs in update().
void SimStore::write(std::string_view service, const Json& state) const {
    const auto name = fileName(service);
    validateState(service, state);
    const auto dir = files::ensureDirectory(root_);
    dir.writeAtomic(name, json::dumpPretty(state) + "\n");
}

Json SimStore::update(std::string_view service, const std::function<Json(Json)>& change) const {
    const auto name = fileName(service);
    const auto dir = files::ensureDirectory(root_);
    // The lock is a separate file because the JSON file is itself replaced by each write. If
    // `change` or the check throws, the stored state stays as it was.
    const auto lock = files::FileLock::acquire(dir, std::string(service) + ".lock");
    Json next = change(current(service));
    validateState(service, next);
    dir.writeAtomic(name, json::dumpPretty(next) + "\n");
    return next;
}

// Patching {"a":1,"b":2} with {"a":null,"b":{"c":3}} erases a and, as 2 is no object, starts b
// afresh, giving {"b":{"c":3}}. Arrays are replaced whole.
Json mergePatch(Json target, const Json& patch) {
    if (!patch.is_object()) return patch;
    if (!target.is_object()) target = Json::object();
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        if (it->is_null()) {
            target.erase(it.key());
        } else {
            target[it.key()] = mergePatch(target.contains(it.key()) ? target[it.key()] : Json(), *it);
        }
    }
    return target;
}

}  // namespace zd::sim
