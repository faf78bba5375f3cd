/*
 * Turns the bytes of an update archive into a checked list of entries or a tree on disk, using
 * libarchive for the format and descriptor-relative system calls for the writing. archiveWalk is
 * the one reading loop: it checks each entry against those before it and passes it to a visitor.
 * inspect() collects the entries and then follows the symlinks through one another, which needs
 * the whole list. extract() runs inspect() first and walks the same bytes again with archiveWrite
 * as the visitor. Failures leave through archiveRefused as an exception, so descriptors are held
 * by owners or closed before the throw.
 */
#include "ZendriftController/App/Update/UpdateArchive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "ZendriftController/App/Update/UpdateFailure.hpp"

namespace zd::controller::update {

namespace {

[[noreturn]] void archiveRefused(const std::string& why) {
    throw UpdateFailure::updater(code::downloadFailed, "更新包内容无效：" + why);
}

using ArchiveReader = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

// The reader works directly on the span, so the bytes must outlive it. Only the xz filter and the
// tar formats are enabled, so a zip, for instance, is refused as unreadable.
ArchiveReader openArchive(std::span<const unsigned char> bytes) {
    ArchiveReader reader(archive_read_new(), &archive_read_free);
    if (!reader) archiveRefused("无法读取");
    archive_read_support_filter_xz(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) archiveRefused("无法读取");
    return reader;
}

// The path's components without "." and empty ones; refused for absolute paths and "..".
std::vector<std::string> archiveComponents(std::string_view path, const std::string& shown) {
    // An entry without a name arrives here as an empty string and is refused together with the
    // absolute paths.
    if (path.empty() || path.front() == '/') archiveRefused("绝对路径 " + shown);
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The bound includes path.size() so that the last component is taken too:
    // "./Contents//Info.plist" gives "Contents" and "Info.plist", and a trailing slash only adds
    // an empty part that is dropped.
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        const auto part = path.substr(start, end - start);
        if (part == "..") archiveRefused("路径越界 " + shown);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

// Joins only the first count parts, so callers can name a parent: "a", "b", "c" with a count of 2
// gives "a/b". The count must not exceed the number of parts.
std::string archiveJoin(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
    return out;
}

// Reads every entry, checks it against the ones before, and hands it to the visitor with the
// archive positioned at its data.
void archiveWalk(std::span<const unsigned char> bytes, const std::function<void(const ArchiveEntry&, struct archive*)>& visit) {
    auto reader = openArchive(bytes);
    // Normalised paths met so far: symlinks in links, regular files and hard links in files, and
    // entries of every kind in seen. A path in links or files can have nothing below it.
    std::set<std::string> links, files, seen;
    std::size_t count = 0;
    for (;;) {
        struct archive_entry* raw = nullptr;
        const int rc = archive_read_next_header(reader.get(), &raw);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) archiveRefused("无法读取");
        // Counted before the root folder's entry is skipped, so repeated "./" headers use up the
        // limit as well.
        if (++count > UpdateArchive::maximumEntries) archiveRefused("条目过多");
        const char* name = archive_entry_pathname(raw);
        const std::string shown = name ? name : "";
        const auto parts = archiveComponents(shown, shown);
        if (parts.empty()) continue;  // the tree's own folder
        ArchiveEntry entry;
        entry.path = archiveJoin(parts, parts.size());
        // Nothing may be written through a link of the archive's own.
        for (std::size_t i = 1; i < parts.size(); ++i)
            if (links.count(archiveJoin(parts, i)) || files.count(archiveJoin(parts, i))) archiveRefused("经由链接的路径 " + shown);
        if (!seen.insert(entry.path).second) archiveRefused("重复的条目 " + shown);
        // Drops set-user-ID, set-group-ID, sticky and the write bits of group and others: 04775
        // becomes 0755, 0664 becomes 0644.
        entry.mode = static_cast<std::uint32_t>(archive_entry_perm(raw)) & 0755;

        if (const char* hard = archive_entry_hardlink(raw)) {
            // A hard link's target is a path from the tree's root, unlike a symlink's, which
            // starts at the link's folder. It must be a file listed earlier, because extraction
            // links to it at once and needs it on disk.
            const auto target = archiveComponents(hard, shown);
            entry.kind = ArchiveEntry::Kind::hardlink;
            entry.link = archiveJoin(target, target.size());
            if (!files.count(entry.link)) archiveRefused("硬链接目标不在包内 " + shown);
            files.insert(entry.path);
        } else {
            switch (archive_entry_filetype(raw)) {
                case AE_IFDIR: entry.kind = ArchiveEntry::Kind::directory; break;
                case AE_IFREG:
                    entry.kind = ArchiveEntry::Kind::file;
                    files.insert(entry.path);
                    break;
                case AE_IFLNK: {
                    entry.kind = ArchiveEntry::Kind::symlink;
                    const char* target = archive_entry_symlink(raw);
                    entry.link = target ? target : "";
                    if (entry.link.empty() || entry.link.front() == '/') archiveRefused("链接指向包外 " + shown);
                    // Resolved from the link's folder, it must stay inside the tree.
                    std::ptrdiff_t depth = static_cast<std::ptrdiff_t>(parts.size()) - 1;
                    // depth counts the folders between the root and the current place. For
                    // "Contents/a" it starts at 1, so "../x" goes to 0 and back to 1, while
                    // "../../x" reaches -1 and is refused. This looks at the text alone; inspect()
                    // follows the links later.
                    std::string_view rest = entry.link;
                    while (!rest.empty()) {
                        const auto end = std::min(rest.find('/'), rest.size());
                        const auto part = rest.substr(0, end);
                        if (part == "..") {
                            if (--depth < 0) archiveRefused("链接指向包外 " + shown);
                        } else if (!part.empty() && part != ".") {
                            ++depth;
                        }
                        rest.remove_prefix(std::min(end + 1, rest.size()));
                    }
                    links.insert(entry.path);
                    break;
                }
                default: archiveRefused("不支持的条目类型 " + shown);
            }
        }
        // The visitor has to read the data now, since the next header moves the stream past it.
        visit(entry, reader.get());
    }
}

// Whether a link's target, resolved from its folder through the archive's own links the way the
// kernel would, stays inside the tree: one link may step into another ("a/b" -> "..", then
// "c" -> "a/b/.."), which no check of a single target sees.
bool archiveLinkStaysInside(const std::map<std::string, std::string>& links, const ArchiveEntry& link) {
    // Keeps "." and "..", which archiveComponents would drop or refuse, because the resolution
    // below has to act on them.
    const auto split = [](std::string_view text) {
        std::deque<std::string> parts;
        std::size_t start = 0;
        while (start <= text.size()) {
            const auto end = std::min(text.find('/', start), text.size());
            if (end > start) parts.emplace_back(text.substr(start, end - start));
            start = end + 1;
        }
        return parts;
    };
    auto folderParts = split(link.path);
    folderParts.pop_back();
    std::vector<std::string> at(folderParts.begin(), folderParts.end());
    auto pending = split(link.link);
    // The kernel's own bound on links followed in one lookup; a loop ends here too.
    int follows = 40;
    // at is the place reached so far and pending what is still to be walked. For "c" -> "a/b/.."
    // with "a/b" -> "..", at grows to a/b, the link is replaced by its target and leaves "a" with
    // ".." and ".." pending; the first empties at, the second would leave the tree.
    while (!pending.empty()) {
        const std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            if (at.empty()) return false;
            at.pop_back();
            continue;
        }
        at.push_back(part);
        const auto found = links.find(archiveJoin(at, at.size()));
        if (found == links.end()) continue;
        // Forty links may be followed; the forty-first ends the lookup as refused, which is how
        // "x" -> "x" stops.
        if (--follows < 0 || found->second.empty() || found->second.front() == '/') return false;
        // The link's own name goes, as its target counts from the folder that holds it.
        at.pop_back();
        auto inner = split(found->second);
        pending.insert(pending.begin(), inner.begin(), inner.end());
    }
    return true;
}

// A folder below root, opened without following a link on the way and made where the archive
// lists no entry of its own for it; -1 when that fails.
int archiveOpenFolder(int root, const std::vector<std::string>& parts, std::size_t count) {
    // Works on a duplicate, so root stays open for the following entries and the caller closes
    // whatever is returned, even for a count of 0.
    int fd = dup(root);
    for (std::size_t i = 0; i < count && fd >= 0; ++i) {
        // An existing name is accepted here without a look at its kind; the openat below then
        // fails if it is a file or a symlink.
        if (mkdirat(fd, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
            close(fd);
            return -1;
        }
        const int next = openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    return fd;
}

void archiveWrite(const ArchiveEntry& entry, struct archive* reader, int root) {
    const auto parts = archiveComponents(entry.path, entry.path);
    const int folder = archiveOpenFolder(root, parts, parts.size() - 1);
    if (folder < 0) archiveRefused("无法写入 " + entry.path);
    // Closes the folder on every way out, including the throws of archiveRefused below.
    const std::unique_ptr<int, void (*)(int*)> closing(new int(folder), [](int* fd) {
        close(*fd);
        delete fd;
    });
    const char* leaf = parts.back().c_str();
    switch (entry.kind) {
        case ArchiveEntry::Kind::directory: {
            // Made already when an entry below it came first.
            struct stat made {};
            if (mkdirat(folder, leaf, 0700) != 0 &&
                !(errno == EEXIST && fstatat(folder, leaf, &made, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(made.st_mode)))
                archiveRefused("无法写入 " + entry.path);
            // Sets the mode apart from mkdirat, whose result the umask narrows. The owner keeps
            // full access so that later entries can be written inside: 0555 becomes 0755.
            if (fchmodat(folder, leaf, entry.mode | 0700, 0) != 0) archiveRefused("无法写入 " + entry.path);
            return;
        }
        case ArchiveEntry::Kind::symlink:
            // Fails if the name is taken, for example by a folder made earlier for an entry below
            // it.
            if (symlinkat(entry.link.c_str(), folder, leaf) != 0) archiveRefused("无法写入 " + entry.path);
            return;
        case ArchiveEntry::Kind::hardlink: {
            const auto target = archiveComponents(entry.link, entry.path);
            const int from = archiveOpenFolder(root, target, target.size() - 1);
            if (from < 0) archiveRefused("无法写入 " + entry.path);
            const int rc = linkat(from, target.back().c_str(), folder, leaf, 0);
            close(from);
            if (rc != 0) archiveRefused("无法写入 " + entry.path);
            return;
        }
        case ArchiveEntry::Kind::file: break;
    }
    // O_EXCL refuses a name that already exists. The file stays private to the owner until its
    // content is complete and the final mode is set.
    const int out = openat(folder, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) archiveRefused("无法写入 " + entry.path);
    bool ok = true;
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int rc = archive_read_data_block(reader, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) {
            ok = false;
            break;
        }
        // Sparse files come with offsets; the holes read as zeros.
        const auto* data = static_cast<const char*>(block);
        std::size_t written = 0;
        // pwrite may take less than asked, so the rest follows at the advanced offset. A result of
        // 0 counts as a failure, or the loop could go on forever.
        while (ok && written < size) {
            const ssize_t n = pwrite(out, data + written, size - written, offset + static_cast<la_int64_t>(written));
            if (n <= 0) ok = false;
            else written += static_cast<std::size_t>(n);
        }
        if (!ok) break;
    }
    // Reports success only once the mode is set and the content flushed to disk; after an earlier
    // error both are skipped, but the file is still closed.
    ok = ok && fchmod(out, entry.mode) == 0 && fsync(out) == 0;
    close(out);
    if (!ok) archiveRefused("无法写入 " + entry.path);
}

}  // namespace

std::vector<ArchiveEntry> UpdateArchive::inspect(std::span<const unsigned char> archive) {
    std::vector<ArchiveEntry> entries;
    archiveWalk(archive, [&](const ArchiveEntry& entry, struct archive*) { entries.push_back(entry); });
    // A link may name one that comes later, so the links are followed once all are known.
    std::map<std::string, std::string> links;
    for (const auto& e : entries)
        if (e.kind == ArchiveEntry::Kind::symlink) links.emplace(e.path, e.link);
    for (const auto& e : entries)
        if (e.kind == ArchiveEntry::Kind::symlink && !archiveLinkStaysInside(links, e))
            archiveRefused("链接指向包外 " + e.path);
    return entries;
}

// A refused archive leaves the folder untouched, whereas a write that fails midway leaves the
// entries written before it. The folder itself must not be a symlink.
void UpdateArchive::extract(std::span<const unsigned char> archive, const std::filesystem::path& folder) {
    // Every entry passes before the first is written.
    inspect(archive);
    const int root = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0) archiveRefused("无法写入暂存目录");
    try {
        archiveWalk(archive, [&](const ArchiveEntry& entry, struct archive* reader) { archiveWrite(entry, reader, root); });
    } catch (...) {
        close(root);
        throw;
    }
    close(root);
}

}  // namespace zd::controller::update
