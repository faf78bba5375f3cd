/*
 * Keeps small settings as one JSON object in a file and tells observers when one changes. Nothing
 * is cached: each typed getter goes through value(), which reads and parses the file again. Each
 * setter converts its argument to JSON and goes through update(), which has store() rewrite the
 * file under a lock and then emits the key if the stored value changed.
 */
#include "Platform/UserDefaults.hpp"

#include <utility>

#include "Platform/Paths.hpp"
#include "Support/SafeFile.hpp"
#include "Support/Text.hpp"

namespace zd {

namespace fs = std::filesystem;

fs::path userDefaultsFile() {
    return userConfigurationDirectory() / "zendrift" / "user-defaults.json";
}

// The check uses file_ because the parameter has already been moved from. Both parts are needed
// later: the folder is opened first and the file is then named within it.
UserDefaults::UserDefaults(fs::path file) : file_(std::move(file)) {
    ZD_PRECONDITION(file_.has_filename() && file_.has_parent_path(), "user defaults need a file in a folder");
}

UserDefaults& UserDefaults::standard() {
    // The path is worked out once, at the first call, and stays the same for the rest of the run.
    static UserDefaults shared(userDefaultsFile());
    return shared;
}

namespace {

void checkKey(std::string_view key) {
    ZD_PRECONDITION(!key.empty() && text::isValidUtf8(key), "a user default's key is non-empty UTF-8");
}

// The stored object; absent for text that is not a JSON object.
std::optional<Json> storedObject(const std::string& text) {
    try {
        Json all = json::parse(text);
        if (all.is_object()) return all;
    } catch (const DecodeError&) {
        // Text that is not JSON holds no defaults, as one that is no object.
    }
    return std::nullopt;
}

}  // namespace

std::optional<Json> UserDefaults::value(std::string_view key) const {
    checkKey(key);
    std::optional<std::string> text;
    try {
        text = files::Directory::open(file_.parent_path()).readIfExists(file_.filename().string(), maximumBytes);
    } catch (const FileError&) {
        return std::nullopt;  // an unreadable store answers like an empty one; writes report it
    }
    if (!text) return std::nullopt;
    const auto all = storedObject(*text);
    if (!all) return std::nullopt;
    const auto it = all->find(key);
    if (it == all->end()) return std::nullopt;
    return *it;
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
    const auto v = value(key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    const auto v = value(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::map<std::string, std::string>> UserDefaults::stringDictionary(std::string_view key) const {
    const auto v = value(key);
    if (!v) return std::nullopt;
    try {
        // One entry that is not a string makes the whole dictionary absent; no partial map is
        // returned.
        return json::decode<std::map<std::string, std::string>>(*v);
    } catch (const DecodeError&) {
        return std::nullopt;
    }
}

bool UserDefaults::store(std::string_view key, const std::optional<Json>& value) {
    const std::string name = file_.filename().string();
    const auto folder = files::ensureDirectory(file_.parent_path());
    // The lock is taken before the read and held until return, so another writer's change cannot
    // fall between reading the object and writing it back.
    const auto lock = files::FileLock::acquire(folder, name + ".lock");
    Json all = Json::object();
    if (const auto text = folder.readIfExists(name, maximumBytes)) {
        if (auto stored = storedObject(*text)) {
            all = std::move(*stored);
        } else {
            folder.writeAtomic(name + ".damaged", *text);  // replaced below; keep what was there
        }
    }
    const std::string k(key);
    const auto it = all.find(k);
    const std::optional<Json> before = it == all.end() ? std::nullopt : std::optional<Json>(*it);
    // Setting an equal value, or removing a key that is not there, ends here without a write, and
    // update() then stays silent.
    if (before == value) return false;
    if (value)
        all[k] = *value;
    else
        all.erase(k);
    folder.writeAtomic(name, json::dumpPretty(all) + "\n");
    return true;
}

// The key is checked before any folder or lock is touched. If store() throws, no observer is
// called.
void UserDefaults::update(std::string_view key, const std::optional<Json>& value) {
    checkKey(key);
    // Observers run after the lock is released: one that writes a default again must not wait for it.
    if (store(key, value)) changed_.emit(std::string(key));
}

void UserDefaults::set(std::string_view key, bool value) {
    update(key, Json(value));
}

void UserDefaults::set(std::string_view key, const std::string& value) {
    // Values are repaired to valid UTF-8, whereas an invalid key is refused by checkKey.
    update(key, Json(text::lossyUtf8(value)));
}

void UserDefaults::set(std::string_view key, const std::map<std::string, std::string>& value) {
    // Starting from an object makes an empty map be stored as {}, which reads back as an empty
    // dictionary and not as absent.
    Json object = Json::object();
    // Keys that become equal once repaired share one entry, and the last in map order wins.
    for (const auto& [k, v] : value) object[text::lossyUtf8(k)] = text::lossyUtf8(v);
    update(key, object);
}

void UserDefaults::remove(std::string_view key) {
    update(key, std::nullopt);
}

}  // namespace zd
