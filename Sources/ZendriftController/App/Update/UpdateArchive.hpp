#pragma once

// The update archive: a tar.xz of the bundle's tree (its entries relative to the bundle folder,
// "Contents/..."). Every entry is checked before anything is written: no absolute path, no "..",
// no entry below a link, links only to places inside the tree (also when followed through one
// another), and only folders, regular files and links (no devices, pipes or sockets). Extraction
// writes below one folder only, opening every folder on the way without following links, and
// never replaces what is already there.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace zd::controller::update {

struct ArchiveEntry {
    enum class Kind { directory, file, symlink, hardlink };
    Kind kind = Kind::file;
    // Normalised: components joined by "/", without "." or empty ones.
    std::string path;
    // A symlink's target as written, or a hard link's normalised path.
    std::string link;
    // Permission bits, never more than 0755.
    std::uint32_t mode = 0644;
    friend bool operator==(const ArchiveEntry&, const ArchiveEntry&) = default;
};

class UpdateArchive {
public:
    static constexpr std::size_t maximumEntries = 100'000;

    // The checked entries; UpdateFailure 2001 naming the first entry that is refused, or the
    // archive that cannot be read.
    static std::vector<ArchiveEntry> inspect(std::span<const unsigned char> archive);
    // Inspects, then writes the tree below folder (an existing, empty folder).
    static void extract(std::span<const unsigned char> archive, const std::filesystem::path& folder);
};

}  // namespace zd::controller::update
