#pragma once

// The serving agent's directory and its record agent.json.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Support/Json.hpp"

namespace zd::native {

struct OVRecoveryAgentRecord {
    std::int64_t pid = 0;
    std::int64_t displayID = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t serial = 0;
    std::int64_t version = 1;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    Json toJson() const;
    friend bool operator==(const OVRecoveryAgentRecord&, const OVRecoveryAgentRecord&) = default;
};

// A JSON number (not a boolean), finite, integral and within [low, high].
bool OVIntegerInRange(const Json& value, std::int64_t low, std::int64_t high);
// Every field valid; absent otherwise.
std::optional<OVRecoveryAgentRecord> agentRecordFromJson(const Json& object);

// Creates the directory (parents too, 0700), which must be a real directory of the real user;
// "AGENT_STORAGE_FAILED" otherwise.
std::filesystem::path prepareAgentDirectory(const std::filesystem::path& directory, uid_t realUser);

// The validated record, or absent with the reason in *error.
std::optional<OVRecoveryAgentRecord> OVRecoveryReadAgentRecord(const std::filesystem::path& directory, uid_t realUser,
                                                               std::string* error = nullptr);
// Replaces agent.json atomically and checks the result; false with one of the writer's texts.
bool OVRecoveryWriteAgentRecord(const std::filesystem::path& directory, const Json& record, uid_t realUser,
                                std::string* error);
bool OVRecoveryAgentRecordMatches(const OVRecoveryAgentRecord& read, const OVRecoveryAgentRecord& expected,
                                  std::uint32_t serial);

}  // namespace zd::native
