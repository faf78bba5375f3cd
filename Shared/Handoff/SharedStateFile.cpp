/*
 * Reads and replaces named records through a files::Directory opened on the given folder. Reading
 * treats a missing folder like a missing file, while writing creates the folder first.
 */
#include "Shared/Handoff/SharedStateFile.hpp"

#include "Support/SafeFile.hpp"

namespace zd::shared::stateFile {

namespace fs = std::filesystem;

fs::path storageRoot(const fs::path& applicationSupport) {
    return applicationSupport / std::string(storageRootName);
}

std::optional<std::string> read(const fs::path& folder, std::string_view name) {
    std::optional<files::Directory> directory;
    try {
        directory.emplace(files::Directory::open(folder));
    } catch (const FileError& e) {
        // No folder yet: the file does not exist either.
        if (e.kind() == FileError::Kind::notFound) return std::nullopt;
        // Other failures reach the caller, so an unreadable folder is not mistaken for an absent
        // record.
        throw;
    }
    return directory->readIfExists(name, maximumBytes);
}

void write(const fs::path& folder, std::string_view name, const Json& record) {
    const std::string bytes = json::dumpCompact(record);
    files::ensureDirectory(folder).writeAtomic(name, bytes);
}

}  // namespace zd::shared::stateFile
