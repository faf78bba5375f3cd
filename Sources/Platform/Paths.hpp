#pragma once

// Where the system's folders are on Linux. Every answer is computed afresh from the environment and
// creates nothing.

#include <filesystem>
#include <optional>

namespace zd {

// The user's application support folder: $XDG_DATA_HOME when it is an absolute path, else
// "~/.local/share".
std::filesystem::path userApplicationSupportDirectory();

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else "~/.config".
std::filesystem::path userConfigurationDirectory();

// The root under which the system-wide folders keep their usual relative paths:
// $ZENDRIFT_SYSTEM_ROOT, else "/".
std::filesystem::path systemRoot();
// "Library/Application Support" under the system root.
std::filesystem::path systemApplicationSupportDirectory();
// "Library/LaunchDaemons" under the system root: the system job files.
std::filesystem::path systemJobDirectory();

// This program's own file, from /proc/self/exe.
std::filesystem::path executablePath();

// The application bundle ("….app") this program runs from: $ZENDRIFT_BUNDLE_ROOT when set, else
// found from the executable; absent when the program is not inside a bundle.
std::optional<std::filesystem::path> bundleRoot();
// The nearest folder above the executable whose name ends in ".app" and that holds it under
// "Contents".
std::optional<std::filesystem::path> bundleRootContaining(const std::filesystem::path& executable);

// The controller application's program in a bundle: "Contents/MacOS/zendrift-controller".
std::filesystem::path controllerExecutable(const std::filesystem::path& bundle);

}  // namespace zd
