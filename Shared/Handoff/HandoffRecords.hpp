#pragma once

// The two files through which the wireless bridge and the controller coordinate a start-up
// handoff of the iPad's screen from the relayed screen-sharing session to Sidecar, and the store
// that reads and writes them (and the iPad connection lease). Neither record carries a version:
// readers believe one only while it is fresh.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Shared/Handoff/LauncherReadiness.hpp"
#include "Support/Date.hpp"
#include "Support/Json.hpp"
#include "Support/Uuid.hpp"

namespace zd::shared {

enum class HandoffPhase { waiting, preparing, connecting, confirmed, fallback };

}  // namespace zd::shared

template <>
struct zd::json::EnumRaw<zd::shared::HandoffPhase> {
    using P = zd::shared::HandoffPhase;
    static constexpr std::array table{
        std::pair{P::waiting, std::string_view("waiting")}, std::pair{P::preparing, std::string_view("preparing")},
        std::pair{P::connecting, std::string_view("connecting")},
        std::pair{P::confirmed, std::string_view("confirmed")}, std::pair{P::fallback, std::string_view("fallback")}};
};

namespace zd::shared {

// The wireless bridge's view of the iPad's relayed session and of the handoff, rewritten every second.
struct HandoffLease {
    static constexpr std::string_view fileName = "handoff-lease.json";

    Uuid id;
    Date updatedAt;
    // The ownership generation under which a start-up handoff was requested.
    std::optional<std::string> startupGeneration;
    // True while the bridge keeps the iPad's session after the handoff committed.
    std::optional<bool> retaining;
    bool eligible = false;
    bool paused = false;
    bool dataActive = false;
    double quietSeconds = 0;
    std::uint64_t bytesToIPad = 0;
    std::optional<HandoffPhase> phase;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static HandoffLease fromJson(const Json& j);
    // Throws EncodeError for a non-finite number.
    Json toJson() const;
    friend bool operator==(const HandoffLease&, const HandoffLease&) = default;
};

// The controller's view of the handoff and of its own readiness.
struct HandoffControllerStatus {
    static constexpr std::string_view fileName = "handoff-controller.json";
    static constexpr double rewriteInterval = 2;

    // Made once per controller run: a change tells readers the controller restarted.
    Uuid instance;
    // The handoff the controller's gate follows.
    std::optional<Uuid> id;
    Date updatedAt;
    HandoffPhase phase = HandoffPhase::waiting;
    bool sessionReady = false;
    bool displayReady = false;
    std::optional<LauncherReadiness> launcher;
    std::optional<std::int64_t> offlineSwitchVersion;

    // Equal in everything but updatedAt.
    bool sameContent(const HandoffControllerStatus& other) const;
    // Whether this status, dated now, is to be written given the last one written successfully:
    // its content changed, 2 s or more have passed, or the wall clock went back. Readers believe a
    // status for 5 s, so a running controller stays believed.
    bool needsWriting(const std::optional<HandoffControllerStatus>& lastWritten) const;

    template <class Self, class Field>
    static void fields(Self& self, Field&& field);
    static HandoffControllerStatus fromJson(const Json& j);
    // Throws EncodeError for a non-finite date.
    Json toJson() const;
    friend bool operator==(const HandoffControllerStatus&, const HandoffControllerStatus&) = default;
};

// Reads and writes the handoff files and the iPad connection lease in the controller's storage root.
class HandoffStore {
public:
    // The storage root inside the given user application support folder.
    static std::filesystem::path rootIn(const std::filesystem::path& applicationSupport);

    explicit HandoffStore(std::filesystem::path root) : root_(std::move(root)) {}
    const std::filesystem::path& root() const { return root_; }

    // The record, or nothing for every kind of failure: to a reader an unreadable file is the same
    // as a missing one.
    template <class T>
    std::optional<T> read(std::string_view name) const {
        const auto bytes = readBytes(name);
        if (!bytes) return std::nullopt;
        return decode<T>(*bytes);
    }
    template <class T>
    std::optional<T> read() const {
        return read<T>(T::fileName);
    }

    // Throws FileError or EncodeError; nothing is written on an encoding error.
    template <class T>
    void write(const T& value, std::string_view name) const {
        writeRecord(value.toJson(), name);
    }
    template <class T>
    void write(const T& value) const {
        write(value, T::fileName);
    }

    // The record in a file's bytes, or nothing.
    template <class T>
    static std::optional<T> decode(std::string_view bytes) {
        try {
            return json::decodeText<T>(bytes);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // A handoff file is believed while its date lies from 1 s ahead of to 5 s behind the reader's
    // wall clock, both ends included.
    static bool fresh(Date date, Date now);

private:
    std::optional<std::string> readBytes(std::string_view name) const;
    void writeRecord(const Json& record, std::string_view name) const;

    std::filesystem::path root_;
};

}  // namespace zd::shared
