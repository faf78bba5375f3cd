/*
 * Reads a program's identity from the notes in its ELF image and compares the image a process runs
 * with the file at its path. A process is reached through its /proc exe link, whose open
 * descriptor keeps giving the original image after the file is replaced. Note parsing feeds the
 * signature reader, on which the process query and the validity and requirement checks rest.
 * Failures come back in two ways: the query functions set errno, while copyGuest and the checks
 * return a status that may carry an errno above a base. Validity has to hold before a requirement
 * is compared.
 */
#include "Platform/CodeIdentity.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "Support/ProcessRecord.hpp"

namespace zd::code {

namespace {

constexpr std::string_view signatureOwner = "Zendrift";
constexpr std::string_view deletedSuffix = " (deleted)";
// Bounds the memory that a size field in a program header can make readNotes allocate; larger
// segments are skipped.
constexpr std::uint64_t maximumNoteBytes = 1 << 20;

// Succeeds only when all the bytes were read; a file that ends early counts as failure. pread
// leaves the descriptor's position alone, so one descriptor can be read again and again.
bool readAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
    auto* out = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Rounds up to a multiple of 4, the padding between the parts of a note: 9 becomes 12, and 12
// stays 12.
std::uint64_t align4(std::uint64_t v) { return (v + 3) & ~std::uint64_t{3}; }

struct Note {
    std::string owner;
    std::uint32_t type;
    std::uint64_t offset;  // of the description in the file
    std::string description;
};

// The notes of the image's note segments (64-bit little-endian ELF only, as built here).
std::optional<std::vector<Note>> readNotes(int fd) {
    Elf64_Ehdr header{};
    if (!readAt(fd, &header, sizeof header, 0)) return std::nullopt;
    // The structures are read straight into memory, so class, byte order and entry size must match
    // ours. The limit of 256 entries bounds the loop below.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum > 256)
        return std::nullopt;
    std::vector<Note> notes;
    for (std::uint16_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr program{};
        if (!readAt(fd, &program, sizeof program, header.e_phoff + std::uint64_t{i} * sizeof program))
            return std::nullopt;
        if (program.p_type != PT_NOTE || program.p_filesz > maximumNoteBytes) continue;
        std::string segment(program.p_filesz, '\0');
        if (!readAt(fd, segment.data(), segment.size(), program.p_offset)) return std::nullopt;
        std::uint64_t at = 0;
        // Each note starts with three 4-byte fields. For the signature note at 0, the name size 9
        // pads to 12, so the description starts at 24; its 324 bytes end at 348, where the next
        // note would begin.
        while (at + 12 <= segment.size()) {
            std::uint32_t nameSize, descriptionSize, type;
            std::memcpy(&nameSize, segment.data() + at, 4);
            std::memcpy(&descriptionSize, segment.data() + at + 4, 4);
            std::memcpy(&type, segment.data() + at + 8, 4);
            const std::uint64_t nameAt = at + 12;
            const std::uint64_t descriptionAt = nameAt + align4(nameSize);
            // A note that runs past its segment ends that segment's scan, but the notes already
            // found are kept. The sums are 64-bit, so two 32-bit sizes cannot wrap them.
            if (descriptionAt + descriptionSize > segment.size()) break;
            std::string owner = segment.substr(nameAt, nameSize);
            // The stored name counts its NUL. Dropping it lets the owner compare equal to a plain
            // string.
            if (!owner.empty() && owner.back() == '\0') owner.pop_back();
            notes.push_back(Note{std::move(owner), type, program.p_offset + descriptionAt,
                                 segment.substr(descriptionAt, descriptionSize)});
            at = descriptionAt + align4(descriptionSize);
        }
    }
    return notes;
}

// Gives the text of a fixed-size NUL-terminated field. An empty field, one with no NUL within its
// capacity, and a description too short to hold it all count as absent.
std::optional<std::string> field(const std::string& description, std::size_t offset, std::size_t capacity) {
    if (description.size() < offset + capacity) return std::nullopt;
    const char* start = description.data() + offset;
    const std::size_t length = ::strnlen(start, capacity);
    if (length == 0 || length == capacity) return std::nullopt;
    return std::string(start, length);
}

// Device and inode together identify a file, so a new file under the old name does not match. A
// failed stat also gives false.
bool sameFile(int fd, const std::string& path) {
    struct stat image {}, onDisk {};
    return ::fstat(fd, &image) == 0 && ::stat(path.c_str(), &onDisk) == 0 && image.st_dev == onDisk.st_dev &&
           image.st_ino == onDisk.st_ino;
}

int openImage(pid_t pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const int fd = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing exe link is reported as a process that has ended, so callers see ESRCH rather than
    // a file error.
    if (fd < 0 && (errno == ENOENT || errno == ESRCH)) errno = ESRCH;
    return fd;
}

// The running image's signature, or errno (ESRCH for a process that has ended).
std::optional<ImageSignature> runningSignature(pid_t pid) {
    if (pid <= 0) {
        errno = EINVAL;
        return std::nullopt;
    }
    // A zombie has no image any more, and a thread is not a process.
    const auto record = readProcessRecord(pid);
    if (!record || record->isZombie() || record->pid != pid) {
        // A record whose pid differs from the one asked for means the number named a thread, which
        // is an invalid argument rather than a missing process.
        errno = record && record->pid != pid ? EINVAL : ESRCH;
        return std::nullopt;
    }
    const int fd = openImage(pid);
    if (fd < 0) return std::nullopt;
    auto signature = readImageSignature(fd);
    ::close(fd);
    if (!signature) errno = EINVAL;
    return signature;
}

bool putBlob(const std::optional<std::string>& text, void* buffer, std::size_t size) {
    if (!text) {
        errno = EINVAL;
        return false;
    }
    // Eight header bytes, the text and its NUL. The text "abc" gives a total of 12, stored
    // big-endian in bytes 4 to 7 as 0, 0, 0, 12; the first four bytes stay zero. A buffer that is
    // too small is left untouched.
    const std::size_t total = 8 + text->size() + 1;
    if (size < total) {
        errno = ERANGE;
        return false;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    std::memset(out, 0, total);
    out[4] = static_cast<unsigned char>(total >> 24);
    out[5] = static_cast<unsigned char>(total >> 16);
    out[6] = static_cast<unsigned char>(total >> 8);
    out[7] = static_cast<unsigned char>(total);
    std::memcpy(out + 8, text->data(), text->size());
    return true;
}

}  // namespace

// An unsigned image gives 0, one with a team 1, and one with an identifier alone 3.
std::uint32_t ImageSignature::flags() const {
    if (!identifier) return 0;
    return flagValid | (team ? 0 : flagAdhoc);
}

// An ELF image without matching notes still gives a signature, with its fields absent; only an
// unreadable image gives no value. If several build ID notes match, the last one counts.
std::optional<ImageSignature> readImageSignature(int fd) {
    const auto notes = readNotes(fd);
    if (!notes) return std::nullopt;
    ImageSignature signature;
    for (const auto& note : *notes) {
        if (note.owner == "GNU" && note.type == NT_GNU_BUILD_ID && note.description.size() == 20) {
            CodeHash hash{};
            std::memcpy(hash.data(), note.description.data(), hash.size());
            signature.hash = hash;
        } else if (note.owner == signatureOwner && note.type == signatureNoteType) {
            signature.identifier = field(note.description, 0, identifierCapacity);
            // The team is looked up only beside a usable identifier, as it means nothing alone.
            if (signature.identifier) signature.team = field(note.description, identifierCapacity, teamCapacity);
        }
    }
    return signature;
}

std::optional<NoteLocation> findNote(int fd, std::string_view owner, std::uint32_t type) {
    const auto notes = readNotes(fd);
    if (!notes) return std::nullopt;
    for (const auto& note : *notes)
        if (note.owner == owner && note.type == type) return NoteLocation{note.offset, note.description.size()};
    return std::nullopt;
}

// The process is examined before the operation number, so an ended process gives ESRCH even for an
// unknown operation. An unsigned one still answers the status query, with flags 0, while asking
// for its identifier or team fails with EINVAL.
int codeSigningQuery(pid_t pid, int operation, void* buffer, std::size_t size) {
    const auto signature = runningSignature(pid);
    if (!signature) return -1;
    switch (operation) {
        case queryStatus: {
            if (size < 4) {
                errno = ERANGE;
                return -1;
            }
            const std::uint32_t flags = signature->flags();
            std::memcpy(buffer, &flags, 4);
            return 0;
        }
        case queryCodeHash:
            if (!signature->hash) {
                errno = EINVAL;
                return -1;
            }
            if (size < 20) {
                errno = ERANGE;
                return -1;
            }
            std::memcpy(buffer, signature->hash->data(), 20);
            return 0;
        case querySigningIdentifier:
            return putBlob(signature->identifier, buffer, size) ? 0 : -1;
        case queryTeamIdentifier:
            return putBlob(signature->team, buffer, size) ? 0 : -1;
        default:
            errno = EINVAL;
            return -1;
    }
}

std::optional<std::string> executableLink(pid_t pid) {
    if (pid <= 0) {
        errno = EINVAL;
        return std::nullopt;
    }
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) {
        if (errno == ENOENT) errno = ESRCH;
        return std::nullopt;
    }
    // readlink adds no NUL and returns the length, so the buffer is cut to it.
    target.resize(static_cast<std::size_t>(n));
    return target;
}

std::optional<std::string> executableFile(pid_t pid, int imageFd) {
    auto link = executableLink(pid);
    if (!link) return std::nullopt;
    // The kernel marks an image whose file is no longer linked under its name: deleted, or replaced
    // by a new file of that name. A file that really has such a name is kept as it is.
    if (std::string_view(*link).ends_with(deletedSuffix) && !(imageFd >= 0 && sameFile(imageFd, *link))) {
        // "/opt/tool (deleted)" becomes "/opt/tool", which is returned only if something exists
        // there now, be it the old file or a new one.
        link->resize(link->size() - deletedSuffix.size());
        struct stat st {};
        if (::lstat(link->c_str(), &st) != 0) {
            errno = ENOENT;
            return std::nullopt;
        }
    }
    return link;
}

// The source is left with -1, so the image descriptor is closed once, by the new owner.
RunningCode::RunningCode(RunningCode&& other) noexcept
    : pid_(other.pid_), imageFd_(std::exchange(other.imageFd_, -1)), path_(std::move(other.path_)) {}

RunningCode::~RunningCode() {
    if (imageFd_ >= 0) ::close(imageFd_);
}

std::optional<RunningCode> copySelf() {
    const pid_t self = ::getpid();
    const int fd = openImage(self);
    if (fd < 0) return std::nullopt;
    // With the file gone the path stays the kernel's own name, which the checks then refuse.
    auto path = executableFile(self, fd);
    if (!path) path = executableLink(self);
    if (!path) {
        ::close(fd);
        return std::nullopt;
    }
    return RunningCode(self, fd, std::move(*path));
}

int copyGuest(pid_t pid, std::optional<RunningCode>& out) {
    // Cleared first, so a failure never leaves the caller with an earlier process's code.
    out.reset();
    const auto record = pid > 0 ? readProcessRecord(pid) : std::nullopt;
    if (!record || record->isZombie() || record->pid != pid) return statusPosixBase + ESRCH;
    const int fd = openImage(pid);
    if (fd < 0) return statusPosixBase + errno;
    auto path = executableFile(pid, fd);
    if (!path) {
        // Saved before close, which may change errno.
        const int e = errno;
        ::close(fd);
        return statusPosixBase + e;
    }
    out.emplace(RunningCode(pid, fd, std::move(*path)));
    return statusOK;
}

int checkValidity(const RunningCode& code) {
    struct stat onDisk {};
    // Checked before the identity comparison, so that a file that is gone reports its own errno
    // (ENOENT, 2, gives 100002) instead of counting as changed.
    if (::stat(code.path().c_str(), &onDisk) != 0) return statusPosixBase + errno;
    if (!sameFile(code.imageFd(), code.path())) return statusStaticCodeChanged;
    const auto signature = readImageSignature(code.imageFd());
    if (!signature || !signature->identifier) return statusUnsigned;
    return statusOK;
}

std::optional<ImageSignature> staticSignature(const RunningCode& code) {
    // Opens the path afresh instead of using the pinned image, so after a replacement this is the
    // new file's signature.
    const int fd = ::open(code.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto signature = readImageSignature(fd);
    ::close(fd);
    return signature;
}

std::optional<Requirement> designatedRequirement(const ImageSignature& signature) {
    // An ad hoc signature has no team to demand of a peer, so no requirement can be made from it.
    if (!signature.identifier || !signature.team) return std::nullopt;
    return Requirement{*signature.identifier, *signature.team};
}

int checkRequirement(const RunningCode& code, const Requirement& requirement) {
    if (const int status = checkValidity(code); status != statusOK) return status;
    const auto running = readImageSignature(code.imageFd());
    // An absent identifier or team never equals a required string, so ad hoc code fails here. The
    // code hash is not compared: another build with the same identifier and team also meets the
    // requirement.
    if (!running || running->identifier != requirement.identifier || running->team != requirement.team)
        return statusRequirementFailed;
    return statusOK;
}

}  // namespace zd::code
