#pragma once

// Loading and saving the controller's configuration file, and the choice of sheet that edits it.
//
// A missing file is the normal state before the first setup. A file that is there but cannot be
// read or decoded is never overwritten: save refuses, and the file stays byte for byte as it was.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ControllerCore/Model/Configuration.hpp"
#include "Support/Error.hpp"
#include "Support/Json.hpp"

namespace zd::core {

struct ConfigurationStore {
    // The configuration file's location; the caller names the file.
    std::filesystem::path url;

    class Failure : public Error {
    public:
        enum class Kind { directoryAtConfigurationPath };

        static Failure directoryAtConfigurationPath(std::string path);

        Kind kind() const { return Kind::directoryAtConfigurationPath; }
        const std::string& path() const { return path_; }
        friend bool operator==(const Failure& a, const Failure& b) { return a.path_ == b.path_; }

    private:
        explicit Failure(std::string path);
        std::string path_;
    };

    // Absent when no file exists yet. Throws Failure for a folder at the path, FileError for a file
    // that cannot be read and DecodeError for one that does not hold a configuration.
    std::optional<Configuration> load() const;
    // Replaces the file; throws as load does, without writing, when the file that is there cannot
    // be read or decoded, and FileError when the write fails.
    void save(const Configuration& configuration) const;
};

// Which sheet "设备与连接…" opens.
enum class ConfigurationPresentation { wizard, settings };

std::string_view rawValue(ConfigurationPresentation p);
std::optional<ConfigurationPresentation> configurationPresentationFromRaw(std::string_view raw);

// The settings sheet only for a completed setup of a real configuration that was read without
// trouble; readIssue is why reading failed, empty when it did not.
ConfigurationPresentation resolveConfigurationPresentation(bool setupComplete, bool demo, std::string_view readIssue);

}  // namespace zd::core

template <>
struct zd::json::EnumRaw<zd::core::ConfigurationPresentation> {
    static constexpr std::array table{
        std::pair{zd::core::ConfigurationPresentation::wizard, std::string_view("wizard")},
        std::pair{zd::core::ConfigurationPresentation::settings, std::string_view("settings")}};
};
