#pragma once

// The small state files that the controller, the video service and the wireless bridge share in the
// controller's storage root. Each has one writer; nobody locks. Writers replace the file in one
// step with compact JSON, so readers see a whole version; readers take only a regular file of at
// most 8192 bytes and never follow a link.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Support/Json.hpp"

namespace zd::shared::stateFile {

inline constexpr std::size_t maximumBytes = 8192;
// The controller's storage root inside the user's application support folder. The shared files
// stay there also in the controller's isolated demonstration mode.
inline constexpr std::string_view storageRootName = "Zendrift Controller";

std::filesystem::path storageRoot(const std::filesystem::path& applicationSupport);

// The bytes of the file `name` (one path component) in the folder; absent when it or the folder does
// not exist. Throws FileError when it is a link, not a regular file, larger than the limit or cannot
// be read.
std::optional<std::string> read(const std::filesystem::path& folder, std::string_view name);

// Creates the folder (0700, narrowed when it exists) and replaces the file with the compact record
// (0600). Throws FileError.
void write(const std::filesystem::path& folder, std::string_view name, const Json& record);

}  // namespace zd::shared::stateFile
