#pragma once

// Whether another process is a running copy of this agent, and still the same process.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zd::native {

// The constant identifier the agent executable is signed with (a literal, for the signature note).
#define ZD_AGENT_SIGNING_IDENTIFIER "studio.halvek.zendrift.native"
inline constexpr const char* agentSigningIdentifier = ZD_AGENT_SIGNING_IDENTIFIER;

// One run of one process: its pid, its start time and the code hash of its running image.
struct OVRecoveryProcessGeneration {
    std::int32_t pid = 0;
    std::uint64_t startSeconds = 0;
    std::uint64_t startMicroseconds = 0;
    std::array<std::uint8_t, 20> codeHash{};

    bool complete() const;
};

bool OVRecoveryProcessGenerationEqual(const OVRecoveryProcessGeneration& a, const OVRecoveryProcessGeneration& b);

// The generation of pid, or an errno-style reason in *reason: 22 invalid, 3 no such process, the
// errno of a failed query, 5 when a query failed without one.
std::optional<OVRecoveryProcessGeneration> OVRecoveryReadProcessGeneration(pid_t pid, int* reason = nullptr);

enum class OVRecoverySignalResult { sent, gone, changed, failed };
// Signals the process only while it still has that generation; a reused pid is never signalled.
OVRecoverySignalResult OVRecoverySignalProcessGeneration(const OVRecoveryProcessGeneration& generation, int signal,
                                                         int* error = nullptr);

// The kernel's code-signing data of a running process.
struct OVRecoveryRuntimeSigning {
    std::uint32_t flags = 0;
    std::string teamIdentifier;
    std::string signingIdentifier;
};
std::optional<OVRecoveryRuntimeSigning> OVRecoveryReadRuntimeSigning(pid_t pid);
// A code-signing blob's string: 4 bytes, a big-endian total length L with 8 < L <= 264, then
// exactly L - 9 characters and one terminating NUL, fitting `capacity` (with its NUL).
std::optional<std::string> OVRecoveryParseCSOpsString(const std::uint8_t* blob, std::size_t size, std::size_t capacity);

// The canonical path of the process's executable, or absent with a reason: the kernel's errno (22
// when it gives none), 63 when the path fills the 4096-byte buffer, 22 when it cannot be resolved;
// 2 when the executable file was deleted.
std::optional<std::string> OVRecoveryPeerExecutablePathWithErrno(pid_t pid, int* reason);
std::optional<std::string> OVRecoveryCanonicalPath(const std::string& path);

// The fallback rules for a peer whose executable was replaced or deleted.
struct OVRecoveryFallbackFacts {
    std::optional<OVRecoveryRuntimeSigning> self, peer;
    std::string selfPath;
    std::optional<std::string> peerPath;
    int peerPathReason = 0;
    uid_t selfUser = 0, peerUser = 0;
};
bool OVRecoveryUnlinkedPeerAcceptable(const OVRecoveryFallbackFacts& facts);
bool OVRecoveryReplacedPeerAcceptable(const OVRecoveryFallbackFacts& facts);
bool OVRecoveryFallbackPeerAcceptable(const OVRecoveryFallbackFacts& facts, bool unlinked);

// A socket peer as the kernel recorded it at connection time, with the start time of that pid.
struct PeerToken {
    pid_t pid = 0;
    uid_t effectiveUser = 0;
    gid_t effectiveGroup = 0;
    std::uint64_t startTicks = 0;
    friend bool operator==(const PeerToken&, const PeerToken&) = default;
};

using WarningSink = std::function<void(const std::string&)>;

// The trust decision: the strict layer, the fallback for a replaced or deleted executable (which
// writes a warning), and the generation read before and after. `generation` receives the
// generation when trusted.
bool OVRecoveryTrustedBetweenGenerations(pid_t pid, const PeerToken* token, OVRecoveryProcessGeneration* generation,
                                         const WarningSink& warn);
bool OVRecoveryPIDTrusted(pid_t pid, const WarningSink& warn);
bool OVRecoveryPIDTrustedGeneration(pid_t pid, OVRecoveryProcessGeneration* generation, const WarningSink& warn);
bool OVRecoveryAuditTokenTrusted(const PeerToken& token, OVRecoveryProcessGeneration* generation,
                                 const WarningSink& warn);

}  // namespace zd::native
