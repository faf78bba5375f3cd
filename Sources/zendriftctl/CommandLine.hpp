#pragma once

// The words of a zendriftctl command line, as the tool reads them: three options that carry a
// value and may stand anywhere, then one command followed only by the two confirmation flags.

#include <optional>
#include <string>
#include <vector>

#include "ControllerCore/Storage/ControlRecords.hpp"
#include "Support/Date.hpp"
#include "Support/Uuid.hpp"

namespace zd::ctl {

struct CommandLine {
    enum class Kind {
        // A command to send.
        request,
        // No words, or "--help" first: the usage text, exit 0.
        help,
        // Anything else the grammar refuses: the usage text, exit 2.
        usageError,
        // A UUID option with a malformed value: nothing printed, exit 2.
        malformedValue,
    };

    Kind kind = Kind::usageError;
    std::string command;
    bool confirmSleep = false;
    bool confirmRecoveryTest = false;
    // The target's canonical upper-case text.
    std::optional<std::string> sidecarTargetID;
    std::optional<Uuid> ipadRequestID;
    // Passed on as given; the request's validation judges it.
    std::optional<std::string> ownershipGeneration;

    // The words after the program path.
    static CommandLine parse(std::vector<std::string> words);

    // A fresh request for the command, created at `now`. Only for Kind::request.
    core::ControlRequest request(Date now) const;
};

// Two lines, each ending in a line feed.
const std::string& usageText();

}  // namespace zd::ctl
