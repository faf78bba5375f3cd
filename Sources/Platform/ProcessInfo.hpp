#pragma once

// What a program knows about itself, as the rules that depend on it read it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zd {

// The whole argument list, the program's name first (from /proc/self/cmdline).
std::vector<std::string> processArguments();

int processIdentifier();

// Until the calling thread is the process's only one (every other has left, not only been joined
// by whoever waits for it), or the time is up; whether it is.
bool awaitOnlyThread(double seconds);

// CFBundleIdentifier from the bundle's "Contents/Info.plist"; absent outside a bundle or when the
// file does not name one.
std::optional<std::string> bundleIdentifier();
// A text value of the bundle's information dictionary; absent when missing or of another type.
std::optional<std::string> bundleInfoString(const std::string& key);
// A Boolean value of the bundle's information dictionary; absent when missing or of another type.
std::optional<bool> bundleInfoBoolean(const std::string& key);

// The operating system as people name it: PRETTY_NAME of os-release (else its NAME, else "Linux")
// with the kernel release, "Debian GNU/Linux 12 (bookworm) (Kernel 6.1.0-18-amd64)".
std::string operatingSystemVersionString();
// The same from an os-release text and a kernel release; the text may be anything.
std::string operatingSystemVersionString(std::string_view osRelease, std::string_view kernelRelease);

// Lets the program hold up to `wanted` open descriptors where the system's hard limit allows,
// since a desktop session's default of 1024 is less than a server's pools may hold under attack;
// never lowers the limit. The limit the program has afterwards.
std::size_t raiseOpenFileLimit(std::size_t wanted);

}  // namespace zd
