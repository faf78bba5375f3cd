#pragma once

// Which iPad the USB relay's system job is bound to: the device identifier that follows the first
// "--udid" among the job's program arguments. The video service reads it afresh wherever it needs
// it, so a rewritten job takes effect at once.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zd::shared::USBBinding {

// A job file larger than this is no job of ours.
inline constexpr std::size_t maximumJobBytes = 65'536;

// The normalised identifier (USBMux::normalized) bound by a job property list (XML); none when the
// text is no dictionary with a "ProgramArguments" list of texts, has no "--udid" followed by a
// valid identifier (USBMux::validID), or "--udid" is its last argument. Only the first "--udid"
// counts.
std::optional<std::string> fromJob(std::string_view propertyList);

// The same from the job file; none when it cannot be read.
std::optional<std::string> read(const std::filesystem::path& jobFile);

}  // namespace zd::shared::USBBinding
