#pragma once

// The user's defaults: the few small settings that outlive a run (a colour, a turned-off notice, a
// remembered reminder). One JSON object in one file of the user's configuration folder; every
// program and view that reads or writes a default goes through this store.
//
// Reads always go to the file, so a value written by another process is seen at the next read. A
// missing file, a missing key or a value of another type reads as absent. Writes change one key
// under a lock on the file, so concurrent writers of other keys lose nothing; a damaged file is kept
// beside it (".damaged") before it is replaced. Like Published, an instance belongs to one executor.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Support/Json.hpp"
#include "Support/Published.hpp"

namespace zd {

// "zendrift/user-defaults.json" in the user's configuration folder.
std::filesystem::path userDefaultsFile();

class UserDefaults {
public:
    static constexpr std::size_t maximumBytes = 1 << 20;

    explicit UserDefaults(std::filesystem::path file);
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // The store at userDefaultsFile(), made on first use; share it so that every observer hears
    // every change.
    static UserDefaults& standard();

    const std::filesystem::path& file() const { return file_; }

    // Absent when the key is missing or holds another type, and when the file cannot be read.
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    // Absent unless the value is an object of strings only.
    std::optional<std::map<std::string, std::string>> stringDictionary(std::string_view key) const;

    // Throw FileError when the file cannot be read or written; nothing is changed then.
    void set(std::string_view key, bool value);
    void set(std::string_view key, const std::string& value);
    void set(std::string_view key, const char* value) { set(key, std::string(value)); }
    void set(std::string_view key, const std::map<std::string, std::string>& value);
    void remove(std::string_view key);

    // Called with the key after a set or remove through this store changed its stored value.
    [[nodiscard]] Subscription observe(std::function<void(const std::string& key)> observer) {
        return changed_.connect(std::move(observer));
    }

private:
    std::optional<Json> value(std::string_view key) const;
    // Stores the value (absent removes it); true when the stored value changed.
    bool store(std::string_view key, const std::optional<Json>& value);
    void update(std::string_view key, const std::optional<Json>& value);

    std::filesystem::path file_;
    Signal<std::string> changed_;
};

}  // namespace zd
