/*
 * Decides whether a process runs the same code as this agent, and sends signals tied to one exact
 * process. OVRecoveryTrustedBetweenGenerations is the centre: it reads the process generation,
 * runs the strict signature check, turns to the runtime signing facts if a code file was replaced
 * or deleted, and reads the generation again. The entry points after it differ only in whether
 * they pass a peer token and hand back the generation. A caller that keeps this generation can
 * give it to OVRecoverySignalProcessGeneration later, which refuses a process that has changed
 * since.
 */
#include "zendrift-native/Agent/Trust.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "Platform/CodeIdentity.hpp"
#include "Support/ProcessRecord.hpp"

namespace zd::native {

namespace {

// Only trusted and rejected are final. replaced and unlinked say that the file on disk no longer
// matches the running code, and they send the decision to fallbackAccepts.
enum class Strict { trusted, rejected, replaced, unlinked };

struct StrictOutcome {
    Strict outcome = Strict::rejected;
    // The stage that led to the fallback; it is used only in the warning text.
    std::string tag;
};

// Ad hoc and linker signatures name no signing authority, so either bit is enough to keep a
// signature out of the team rules.
constexpr std::uint32_t untrustedBits = code::flagAdhoc | code::flagLinkerSigned;

bool plainlySigned(std::uint32_t flags) { return (flags & untrustedBits) == 0; }

StrictOutcome rejected() { return {}; }

// A zombie counts as absent: its pid still exists, but it runs no code that could be checked.
std::optional<PeerToken> currentToken(pid_t pid) {
    const auto record = readProcessRecord(pid);
    if (!record || record->pid != pid || record->isZombie()) return std::nullopt;
    return PeerToken{pid, record->effectiveUser, 0, record->startTicks};
}

// Compares the peer with our own code as the signature on disk describes it. A null token means
// that the pid alone names the peer, and the start time is then not compared here.
StrictOutcome strictLayer(pid_t pid, const PeerToken* token) {
    // 1–3: our own code, valid, with a signing identifier.
    const auto self = code::copySelf();
    if (!self) return rejected();
    const int selfValidity = code::checkValidity(*self);
    // Our own file can be replaced while we run, as an update does. That makes the strict
    // comparison impossible but says nothing against the peer, so the fallback decides.
    if (selfValidity == code::statusStaticCodeChanged) return {Strict::replaced, "self"};
    if (selfValidity != code::statusOK) return rejected();
    const auto selfInfo = code::staticSignature(*self);
    if (!selfInfo || !selfInfo->identifier) return rejected();

    // 4: the peer's running code, by its token (which pins the process's start) or by pid.
    if (token) {
        const auto now = currentToken(token->pid);
        // The pid may have been reused since the token was taken; a different start time shows
        // that.
        if (!now || now->startTicks != token->startTicks) return rejected();
    }
    std::optional<code::RunningCode> peer;
    const int lookup = code::copyGuest(pid, peer);
    if (lookup != code::statusOK || !peer) {
        int reason = 0;
        // A deleted executable is accepted as the reason only when two separate lookups agree: the
        // code lookup gives ENOENT without an object, and reading the executable's path gives
        // ENOENT too. Other lookup failures are refusals.
        if (lookup == code::statusPosixBase + ENOENT && !peer &&
            !OVRecoveryPeerExecutablePathWithErrno(pid, &reason) && reason == ENOENT)
            return {Strict::unlinked, "peer-lookup:" + std::to_string(code::statusPosixBase + ENOENT)};
        return rejected();
    }

    // 5–6: the peer's code, valid, with our identifier.
    const int peerValidity = code::checkValidity(*peer);
    if (peerValidity == code::statusStaticCodeChanged) return {Strict::replaced, "peer"};
    if (peerValidity != code::statusOK) return rejected();
    const auto peerInfo = code::staticSignature(*peer);
    if (!peerInfo || !peerInfo->identifier || *peerInfo->identifier != *selfInfo->identifier) return rejected();

    // 7: a team signature: same team and our designated requirement.
    const std::uint32_t selfFlags = selfInfo->flags(), peerFlags = peerInfo->flags();
    if (plainlySigned(selfFlags) && selfInfo->team) {
        if (!peerInfo->team || *peerInfo->team != *selfInfo->team) return rejected();
        // The same team is not enough, since a team can sign many programs; the peer also has to
        // meet the requirement that describes our own code.
        const auto requirement = code::designatedRequirement(*selfInfo);
        if (!requirement) return rejected();
        const int status = code::checkRequirement(*peer, *requirement);
        if (status == code::statusOK) return {Strict::trusted, ""};
        if (status == code::statusStaticCodeChanged) return {Strict::replaced, "peer"};
        return rejected();
    }
    // 8: a development build: only the exact same code.
    if (plainlySigned(peerFlags) && peerInfo->team) return rejected();
    // Both hashes must be present, so two missing ones do not pass as equal.
    if (selfInfo->hash && peerInfo->hash && *selfInfo->hash == *peerInfo->hash) return {Strict::trusted, ""};
    return rejected();
}

// Gathers the runtime facts of both processes and lets the pure rules below judge them. The
// signing data is queried by pid, because the file on disk is the very thing that no longer
// matches. The warning is sent only after acceptance.
bool fallbackAccepts(pid_t pid, bool unlinked, const std::string& tag, const WarningSink& warn) {
    // Compared with itself, a process would meet the identity rules trivially, so our own pid is
    // refused.
    if (pid == ::getpid()) return false;
    OVRecoveryFallbackFacts facts;
    facts.self = OVRecoveryReadRuntimeSigning(::getpid());
    facts.peer = OVRecoveryReadRuntimeSigning(pid);
    for (const auto& s : {facts.self, facts.peer})
        if (!s || !(s->flags & code::flagValid) || !plainlySigned(s->flags) || s->teamIdentifier.empty()) return false;

    const auto link = code::executableFile(::getpid());
    if (!link || link->size() > 1024) return false;
    // Resolved in the same way as the peer's path, so that symbolic links cannot make one file
    // look like two.
    const auto canonical = OVRecoveryCanonicalPath(*link);
    if (!canonical) return false;
    facts.selfPath = *canonical;

    const auto record = readProcessRecord(pid);
    if (!record || record->pid != pid) return false;
    facts.peerUser = record->effectiveUser;
    facts.selfUser = ::getuid();
    // A missing path is not a refusal here, unlike the readings above: together with its reason it
    // is the fact that the unlinked rule needs.
    facts.peerPath = OVRecoveryPeerExecutablePathWithErrno(pid, &facts.peerPathReason);

    if (!OVRecoveryFallbackPeerAcceptable(facts, unlinked)) return false;
    const std::string shown = tag.empty() ? "unknown" : tag;
    warn(unlinked ? "备用屏幕进程的原安装文件已被删除（例如应用内更新后），按运行时签名确认（触发阶段：" + shown + "）"
                  : "备用屏幕进程来自已被替换的同一安装，按运行时签名确认（触发阶段：" + shown + "）");
    return true;
}

// What both fallback cases demand: valid and plain signatures, one team, one signing identifier
// and one user. The lower bound of 1 keeps two empty teams from matching, and the identifier must
// also equal the fixed agent name, not just agree on both sides.
bool commonRule(const OVRecoveryFallbackFacts& f) {
    if (!f.self || !f.peer) return false;
    const auto valid = [](std::uint32_t flags) { return (flags & code::flagValid) && plainlySigned(flags); };
    const auto between = [](const std::string& s, std::size_t low, std::size_t high) {
        return s.size() >= low && s.size() <= high;
    };
    return valid(f.self->flags) && valid(f.peer->flags) && between(f.self->teamIdentifier, 1, 64) &&
           f.self->teamIdentifier == f.peer->teamIdentifier && between(f.self->signingIdentifier, 1, 255) &&
           f.self->signingIdentifier == agentSigningIdentifier && between(f.peer->signingIdentifier, 1, 255) &&
           f.peer->signingIdentifier == f.self->signingIdentifier && !f.selfPath.empty() && f.selfUser == f.peerUser;
}

}  // namespace

// A generation that was never filled in has no pid, start or hash; a single non-zero hash byte is
// enough to count as hashed.
bool OVRecoveryProcessGeneration::complete() const {
    bool hashed = false;
    for (auto b : codeHash) hashed = hashed || b != 0;
    return pid > 0 && (startSeconds != 0 || startMicroseconds != 0) && hashed;
}

// Incomplete values equal nothing, not even themselves, so two failed readings cannot pass for the
// same process.
bool OVRecoveryProcessGenerationEqual(const OVRecoveryProcessGeneration& a, const OVRecoveryProcessGeneration& b) {
    return a.complete() && b.complete() && a.pid == b.pid && a.startSeconds == b.startSeconds &&
           a.startMicroseconds == b.startMicroseconds && a.codeHash == b.codeHash;
}

// Identifies one run of one program by pid, start time and code hash. On failure reason is
// non-zero, and a zombie gives ESRCH, which the signalling function reports as gone.
std::optional<OVRecoveryProcessGeneration> OVRecoveryReadProcessGeneration(pid_t pid, int* reason) {
    int ignored = 0;
    int& why = reason ? *reason : ignored;
    why = 0;
    if (pid <= 0) {
        why = EINVAL;
        return std::nullopt;
    }
    int error = 0;
    const auto record = readProcessRecord(pid, &error);
    if (!record) {
        // EIO stands in when the reader gave no error number, so that a failure is not mistaken
        // for the 0 of success.
        why = error ? error : EIO;
        return std::nullopt;
    }
    if (record->isZombie()) {
        why = ESRCH;
        return std::nullopt;
    }
    if (record->pid != pid || record->startTicks == 0) {
        why = EINVAL;
        return std::nullopt;
    }
    OVRecoveryProcessGeneration g;
    g.pid = pid;
    const auto hz = static_cast<std::uint64_t>(clockTicksPerSecond());
    g.startSeconds = record->startTicks / hz;
    // The remainder is scaled before dividing, which keeps the fraction: at 100 ticks per second,
    // 12345 ticks give 123 seconds and 450000 microseconds.
    g.startMicroseconds = (record->startTicks % hz) * 1000000 / hz;
    // Cleared first, so that a value left by an earlier call is not reported as the cause.
    errno = 0;
    if (code::codeSigningQuery(pid, code::queryCodeHash, g.codeHash.data(), g.codeHash.size()) != 0) {
        why = errno ? errno : EIO;
        return std::nullopt;
    }
    if (!g.complete()) {
        why = EINVAL;
        return std::nullopt;
    }
    return g;
}

// A process that has ended is gone and one that no longer matches is changed; error stays 0 for
// both, and is set only for failed.
OVRecoverySignalResult OVRecoverySignalProcessGeneration(const OVRecoveryProcessGeneration& generation, int signal,
                                                         int* error) {
    int ignored = 0;
    int& err = error ? *error : ignored;
    err = 0;
    // Pin the process first, then make sure it is the verified one: the pidfd cannot move to a
    // process that later reuses the pid.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, generation.pid, 0));
    if (pidfd < 0) {
        if (errno == ESRCH) return OVRecoverySignalResult::gone;
        err = errno;
        return OVRecoverySignalResult::failed;
    }
    int reason = 0;
    const auto now = OVRecoveryReadProcessGeneration(generation.pid, &reason);
    // Kept in a variable instead of returned, so that each branch below reaches the close of the
    // pidfd.
    OVRecoverySignalResult result;
    if (!now) {
        if (reason == ESRCH) {
            result = OVRecoverySignalResult::gone;
        } else {
            err = reason;
            result = OVRecoverySignalResult::failed;
        }
    } else if (!OVRecoveryProcessGenerationEqual(*now, generation)) {
        result = OVRecoverySignalResult::changed;
    } else if (::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0) {
        result = OVRecoverySignalResult::sent;
    } else if (errno == ESRCH) {
        result = OVRecoverySignalResult::gone;
    } else {
        err = errno;
        result = OVRecoverySignalResult::failed;
    }
    ::close(pidfd);
    return result;
}

// Reads a string behind an 8-byte header whose bytes 4 to 7 hold the total length, high byte
// first, including header and final NUL. For "TEAM" the length is 8 + 4 + 1 = 13, and 13 - 9 = 4
// characters are returned. capacity counts the NUL as well.
std::optional<std::string> OVRecoveryParseCSOpsString(const std::uint8_t* blob, std::size_t size,
                                                      std::size_t capacity) {
    if (size < 8) return std::nullopt;
    const std::uint32_t length = (std::uint32_t{blob[4]} << 24) | (std::uint32_t{blob[5]} << 16) |
                                 (std::uint32_t{blob[6]} << 8) | std::uint32_t{blob[7]};
    if (length <= 8 || length > 264 || length > size || length - 8 > capacity) return std::nullopt;
    const char* text = reinterpret_cast<const char*>(blob + 8);
    // The first NUL has to be the last counted byte: an earlier one or a missing one is refused. A
    // length of 9 gives an empty string, which the fallback rules turn down later.
    if (::strnlen(text, length - 8) != length - 9) return std::nullopt;
    return std::string(text, length - 9);
}

std::optional<OVRecoveryRuntimeSigning> OVRecoveryReadRuntimeSigning(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    OVRecoveryRuntimeSigning signing;
    if (code::codeSigningQuery(pid, code::queryStatus, &signing.flags, sizeof signing.flags) != 0) return std::nullopt;
    std::uint8_t blob[264];
    std::memset(blob, 0, sizeof blob);
    if (code::codeSigningQuery(pid, code::queryTeamIdentifier, blob, sizeof blob) != 0) return std::nullopt;
    // 65 and 256 are the 64 and 255 characters that commonRule allows, plus the NUL.
    auto team = OVRecoveryParseCSOpsString(blob, sizeof blob, 65);
    // Cleared again, because the whole buffer is parsed and remains of the team string could
    // otherwise be read as the identifier.
    std::memset(blob, 0, sizeof blob);
    if (!team || code::codeSigningQuery(pid, code::querySigningIdentifier, blob, sizeof blob) != 0) return std::nullopt;
    auto identifier = OVRecoveryParseCSOpsString(blob, sizeof blob, 256);
    if (!identifier) return std::nullopt;
    signing.teamIdentifier = std::move(*team);
    signing.signingIdentifier = std::move(*identifier);
    return signing;
}

std::optional<std::string> OVRecoveryCanonicalPath(const std::string& path) {
    if (path.empty()) return std::nullopt;
    // With a null buffer realpath allocates the result, which has to be freed here. It also needs
    // the file to exist, so a deleted path gives no value.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// The reason matters as much as the path: ENOENT is what marks a deleted executable for
// strictLayer and for the unlinked rule.
std::optional<std::string> OVRecoveryPeerExecutablePathWithErrno(pid_t pid, int* reason) {
    int ignored = 0;
    int& why = reason ? *reason : ignored;
    why = 0;
    errno = 0;
    const auto link = code::executableLink(pid);
    if (!link) {
        why = errno ? errno : EINVAL;
        return std::nullopt;
    }
    if (link->size() >= 4096) {
        why = ENAMETOOLONG;
        return std::nullopt;
    }
    errno = 0;
    const auto file = code::executableFile(pid);
    if (!file) {
        why = errno ? errno : EINVAL;
        return std::nullopt;
    }
    auto canonical = OVRecoveryCanonicalPath(*file);
    // A path that cannot be resolved reports EINVAL, so this case does not pass as a deleted file.
    if (!canonical) why = EINVAL;
    return canonical;
}

bool OVRecoveryUnlinkedPeerAcceptable(const OVRecoveryFallbackFacts& facts) {
    return !facts.peerPath && facts.peerPathReason == ENOENT && commonRule(facts);
}

// The peer's executable must still resolve to our own path: the same place of installation, even
// though its content has changed.
bool OVRecoveryReplacedPeerAcceptable(const OVRecoveryFallbackFacts& facts) {
    return facts.peerPath && facts.peerPathReason == 0 && commonRule(facts) && *facts.peerPath == facts.selfPath;
}

bool OVRecoveryFallbackPeerAcceptable(const OVRecoveryFallbackFacts& facts, bool unlinked) {
    return unlinked ? OVRecoveryUnlinkedPeerAcceptable(facts) : OVRecoveryReplacedPeerAcceptable(facts);
}

// Trust holds only if the process is the same before and after the checks. A pid reused in between
// changes the start time, and a program replaced by exec changes the code hash; both make the two
// readings differ. The generation is emptied on entry and filled only on success.
bool OVRecoveryTrustedBetweenGenerations(pid_t pid, const PeerToken* token, OVRecoveryProcessGeneration* generation,
                                         const WarningSink& warn) {
    if (generation) *generation = {};
    if (pid <= 0) return false;
    const auto first = OVRecoveryReadProcessGeneration(pid);
    if (!first) return false;
    const auto strict = strictLayer(pid, token);
    switch (strict.outcome) {
        case Strict::rejected:
            return false;
        case Strict::trusted:
            break;
        case Strict::replaced:
        case Strict::unlinked:
            if (!fallbackAccepts(pid, strict.outcome == Strict::unlinked, strict.tag, warn)) return false;
            break;
    }
    const auto second = OVRecoveryReadProcessGeneration(pid);
    if (!second || !OVRecoveryProcessGenerationEqual(*first, *second)) return false;
    // The value handed back is the one that enclosed the checks, so a later signal can be limited
    // to exactly this process.
    if (generation) *generation = *first;
    return true;
}

bool OVRecoveryPIDTrusted(pid_t pid, const WarningSink& warn) {
    return OVRecoveryTrustedBetweenGenerations(pid, nullptr, nullptr, warn);
}

bool OVRecoveryPIDTrustedGeneration(pid_t pid, OVRecoveryProcessGeneration* generation, const WarningSink& warn) {
    return OVRecoveryTrustedBetweenGenerations(pid, nullptr, generation, warn);
}

// The token adds the start time recorded for the peer, so a process that took over the pid before
// this call is refused as well.
bool OVRecoveryAuditTokenTrusted(const PeerToken& token, OVRecoveryProcessGeneration* generation,
                                 const WarningSink& warn) {
    if (token.pid <= 0) return false;
    return OVRecoveryTrustedBetweenGenerations(token.pid, &token, generation, warn);
}

}  // namespace zd::native
