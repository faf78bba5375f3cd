#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Support/Json.hpp"

namespace zd::sim {

// The system job service in simulation: the relay jobs that the service-management script started
// as plain background processes, by label. A job runs while its process lives.
struct SystemJobsState {
    static constexpr const char* service = "jobs";

    struct Job {
        std::int64_t pid = 0;
        std::vector<std::string> arguments;  // the program first

        template <class Self, class Field>
        static void fields(Self& self, Field&& field);
        static Job fromJson(const Json& j);
        Json toJson() const;
        friend bool operator==(const Job&, const Job&) = default;
    };
    std::map<std::string, Job> jobs;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static SystemJobsState fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const SystemJobsState&, const SystemJobsState&) = default;
};

// Disk encryption of the start-up disk. `output` replaces the disk tool's whole output.
struct DiskState {
    static constexpr const char* service = "disk";

    bool encrypted = false;
    std::optional<std::string> output;
    std::int32_t exitStatus = 0;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static DiskState fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const DiskState&, const DiskState&) = default;
};

// How the administrator-rights dialog answers: "approve", "cancel" or "fail".
struct AuthorizationState {
    static constexpr const char* service = "authorization";

    std::string answer = "approve";
    // How many dialogs were shown.
    std::int64_t requests = 0;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static AuthorizationState fromJson(const Json& j);
    Json toJson() const;
    friend bool operator==(const AuthorizationState&, const AuthorizationState&) = default;
};

}  // namespace zd::sim
