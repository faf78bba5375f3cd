/*
 * Reads and replaces the configuration file, and picks the sheet that edits it. Both load and save
 * first refuse a folder at the path, then read what is there, so a save goes through the same
 * checks as a load before it writes.
 */
#include "ControllerCore/Storage/ConfigurationStore.hpp"

#include <sys/stat.h>

#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Support/Text.hpp"

namespace zd::core {

ConfigurationStore::Failure::Failure(std::string path)
    : Error("配置路径是目录而不是文件：" + path), path_(std::move(path)) {}

ConfigurationStore::Failure ConfigurationStore::Failure::directoryAtConfigurationPath(std::string path) {
    return Failure(std::move(path));
}

namespace {

// The entry itself: a link to a folder is no folder here, and its reading is refused instead.
void refuseDirectory(const std::filesystem::path& path) {
    struct stat st {};
    // A failing lstat, as for a missing file, is passed over here; the read that follows decides
    // what it means.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw ConfigurationStore::Failure::directoryAtConfigurationPath(path.string());
}

}  // namespace

std::optional<Configuration> ConfigurationStore::load() const {
    refuseDirectory(url);
    const auto bytes = ControllerStorage::readBytesIfExists(url);
    if (!bytes) return std::nullopt;
    return json::decodeText<Configuration>(*bytes);
}

void ConfigurationStore::save(const Configuration& configuration) const {
    refuseDirectory(url);
    // Only a readable, valid file may be replaced; the decoded value itself is not needed.
    if (const auto bytes = ControllerStorage::readBytesIfExists(url)) (void)json::decodeText<Configuration>(*bytes);
    ControllerStorage::write(configuration, url);
}

std::string_view rawValue(ConfigurationPresentation p) {
    return json::rawValue(p);
}

std::optional<ConfigurationPresentation> configurationPresentationFromRaw(std::string_view raw) {
    return json::fromRaw<ConfigurationPresentation>(raw);
}

ConfigurationPresentation resolveConfigurationPresentation(bool setupComplete, bool demo, std::string_view readIssue) {
    // Tested first, so an unfinished setup or a demo gets the wizard whatever readIssue says.
    if (!setupComplete || demo) return ConfigurationPresentation::wizard;
    // An issue made of white space alone counts as none.
    return text::trimWhiteSpace(readIssue).empty() ? ConfigurationPresentation::settings
                                                   : ConfigurationPresentation::wizard;
}

}  // namespace zd::core
