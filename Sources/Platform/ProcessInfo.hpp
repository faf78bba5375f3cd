#pragma once

// What a program knows about itself, as the rules that depend on it read it.

#include <optional>
#include <string>
#include <vector>

namespace zd {

// The whole argument list, the program's name first (from /proc/self/cmdline).
std::vector<std::string> processArguments();

int processIdentifier();

// CFBundleIdentifier from the bundle's "Contents/Info.plist"; absent outside a bundle or when the
// file does not name one.
std::optional<std::string> bundleIdentifier();
// A text value of the bundle's "Contents/Info.plist"; absent outside a bundle, for a missing key or
// a value that is not text.
std::optional<std::string> bundleInfoString(const char* key);

}  // namespace zd
