#pragma once

// Code identity of programs on Linux, standing in for code signing.
//
// A program "signs" itself with a note in its ELF image: a signing identifier and a team
// identifier, fixed when it is built (ZD_CODE_SIGNATURE). Its code hash is the 20-byte build ID the
// linker computes from the linked image. The running code of a process is the image behind
// /proc/<pid>/exe, which stays readable when the file on disk is replaced or deleted; the static
// code is the file at the process's executable path now. So a replaced executable shows as static
// code that no longer matches the running code, and a deleted one as a path that is gone.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zd::code {

inline constexpr std::uint32_t signatureNoteType = 0x5A44;
inline constexpr std::size_t identifierCapacity = 256;
inline constexpr std::size_t teamCapacity = 65;

// The note's layout in the image: name "Zendrift", then the identifier and the team, each
// NUL-terminated in a fixed field.
struct SignatureNote {
    std::uint32_t nameSize;
    std::uint32_t descriptionSize;
    std::uint32_t type;
    char name[12];
    char identifier[identifierCapacity];
    char team[teamCapacity];
    char padding[3];
};

// Status flags of code, with the bit values of the platform's code-signing flags.
inline constexpr std::uint32_t flagValid = 0x1;
inline constexpr std::uint32_t flagAdhoc = 0x2;
inline constexpr std::uint32_t flagLinkerSigned = 0x20000;

using CodeHash = std::array<std::uint8_t, 20>;

// What an image carries: its signature (absent when it has none) and its build ID.
struct ImageSignature {
    std::optional<std::string> identifier;
    std::optional<std::string> team;  // absent for an ad hoc signature
    std::optional<CodeHash> hash;
    // valid when the image is signed; ad hoc when it has no team.
    std::uint32_t flags() const;
};

// Reads the signature and build ID of the ELF image open at fd; absent for a file that is not a
// readable ELF image.
std::optional<ImageSignature> readImageSignature(int fd);

// Where a note's description lies in an image file (for tools and tests that inspect images).
struct NoteLocation {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};
std::optional<NoteLocation> findNote(int fd, std::string_view owner, std::uint32_t type);

// The kernel's code-signing query for a running process, as the platform's csops: operation 0
// gives the 4-byte status flags, 5 the 20-byte code hash, 11 the signing identifier and 14 the
// team identifier as a blob (4 bytes, a 32-bit big-endian total length, the string and its NUL).
// Returns 0, or -1 with errno set (ESRCH when there is no such process or it has ended).
inline constexpr int queryStatus = 0;
inline constexpr int queryCodeHash = 5;
inline constexpr int querySigningIdentifier = 11;
inline constexpr int queryTeamIdentifier = 14;
int codeSigningQuery(pid_t pid, int operation, void* buffer, std::size_t size);

// The executable path of a process as the kernel names it (may end in " (deleted)"); absent with
// errno set on failure.
std::optional<std::string> executableLink(pid_t pid);
// The file on disk the process was started from: its path, also when a new file has replaced the
// running one there; absent with errno ENOENT when the file is gone, or the errno of the query.
// imageFd, when not -1, is the running image (to tell a file really named "… (deleted)").
std::optional<std::string> executableFile(pid_t pid, int imageFd = -1);

// Status numbers of the checks below, as the platform's security framework uses them.
inline constexpr int statusOK = 0;
inline constexpr int statusStaticCodeChanged = -67034;
inline constexpr int statusUnsigned = -67062;
inline constexpr int statusRequirementFailed = -67050;
inline constexpr int statusNoSuchCode = -67065;
// A POSIX errno in the framework's status space: 100000 + errno.
inline constexpr int statusPosixBase = 100000;

// The running code of one process: its image, pinned open, and the path it was started from.
class RunningCode {
public:
    RunningCode(RunningCode&& other) noexcept;
    RunningCode& operator=(RunningCode&&) = delete;
    RunningCode(const RunningCode&) = delete;
    ~RunningCode();

    pid_t pid() const { return pid_; }
    const std::string& path() const { return path_; }
    int imageFd() const { return imageFd_; }

private:
    friend std::optional<RunningCode> copySelf();
    friend int copyGuest(pid_t pid, std::optional<RunningCode>& out);
    RunningCode(pid_t pid, int imageFd, std::string path) : pid_(pid), imageFd_(imageFd), path_(std::move(path)) {}
    pid_t pid_;
    int imageFd_;
    std::string path_;
};

std::optional<RunningCode> copySelf();
// The running code of another process; a status: statusPosixBase + ENOENT when its executable
// file is gone, statusPosixBase + ESRCH when there is no such process.
int copyGuest(pid_t pid, std::optional<RunningCode>& out);

// The file on disk must still be the running image and be signed.
int checkValidity(const RunningCode& code);
// The static code's signature: the file now at the code's path.
std::optional<ImageSignature> staticSignature(const RunningCode& code);

// What a program requires of its peers: its own identifier and team.
struct Requirement {
    std::string identifier;
    std::string team;
};
std::optional<Requirement> designatedRequirement(const ImageSignature& signature);
// Validity, then the running image's signature must satisfy the requirement.
int checkRequirement(const RunningCode& code, const Requirement& requirement);

}  // namespace zd::code

// clang's AddressSanitizer pads globals, also those in a section of their own, which would break
// the note's layout; g++ leaves such globals alone.
#if defined(__clang__)
#define ZD_SIGNATURE_NOTE_UNPADDED __attribute__((no_sanitize("address")))
#else
#define ZD_SIGNATURE_NOTE_UNPADDED
#endif

// Signs the program: one use, in the program's own sources.
#define ZD_CODE_SIGNATURE(identifier, team)                                                           \
    extern "C" __attribute__((section(".note.zendrift.signature"), used, aligned(4)))                 \
    ZD_SIGNATURE_NOTE_UNPADDED                                                                        \
    const ::zd::code::SignatureNote zdCodeSignature = {9, ::zd::code::identifierCapacity +            \
                                                              ::zd::code::teamCapacity + 3,           \
                                                       ::zd::code::signatureNoteType, "Zendrift",      \
                                                       identifier, team, {}}
