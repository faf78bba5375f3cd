/*
 * Turns the words after the program path into one CommandLine, whose kind tells the caller whether
 * to send a request, print the usage text or just exit. Parsing first pulls the three valued
 * options out of the word list, so what remains must be a command followed by its flags. A line of
 * kind request is then built into a control request with the options copied over.
 */
#include "zendriftctl/CommandLine.hpp"

#include <algorithm>
#include <string_view>

namespace zd::ctl {

namespace {

// Only the first occurrence counts, and only when a value follows it; option and value leave the
// list. An option that is the last word stays where it is.
std::optional<std::string> takeOption(std::vector<std::string>& words, std::string_view option) {
    const auto at = std::find(words.begin(), words.end(), option);
    if (at == words.end() || at + 1 == words.end()) return std::nullopt;
    std::string value = *(at + 1);
    words.erase(at, at + 2);
    return value;
}

// Starts from a new line, so values parsed before the refusal do not travel with it.
CommandLine refused(CommandLine::Kind kind) {
    CommandLine line;
    line.kind = kind;
    return line;
}

}  // namespace

CommandLine CommandLine::parse(std::vector<std::string> words) {
    CommandLine line;

    if (const auto target = takeOption(words, "--ipad-target")) {
        // The length must be exactly 36 before parsing, and the parsed UUID's own text is kept,
        // not the typed one. A bad value ends the parse here, even when --help is also given.
        const auto id = target->size() == 36 ? Uuid::parse(*target) : std::nullopt;
        if (!id) return refused(Kind::malformedValue);
        line.sidecarTargetID = id->string();
    }
    if (const auto request = takeOption(words, "--ipad-request")) {
        line.ipadRequestID = Uuid::parse(*request);
        if (!line.ipadRequestID) return refused(Kind::malformedValue);
    }
    line.ownershipGeneration = takeOption(words, "--ownership-generation");

    if (words.empty() || words.front() == "--help") return refused(Kind::help);
    if (!core::isControlCommand(words.front())) return refused(Kind::usageError);
    // A repeated valued option is refused here: "mac --ownership-generation A
    // --ownership-generation B" still holds the second pair after the first is taken. A repeated
    // confirmation flag just sets its field again.
    for (auto word = words.begin() + 1; word != words.end(); ++word) {
        if (*word == "--confirm-sleep")
            line.confirmSleep = true;
        else if (*word == "--confirm-recovery-test")
            line.confirmRecoveryTest = true;
        else
            return refused(Kind::usageError);
    }
    line.kind = Kind::request;
    line.command = words.front();
    return line;
}

core::ControlRequest CommandLine::request(Date now) const {
    core::ControlRequest r(command, confirmSleep, confirmRecoveryTest, now);
    r.ownershipGeneration = ownershipGeneration;
    r.ipadRequestID = ipadRequestID;
    r.sidecarTargetID = sidecarTargetID;
    return r;
}

const std::string& usageText() {
    static const std::string text =
        "用法：zendriftctl mac | ipad | status | check | diagnose | recover | restore-display | enter-sidecar | "
        "cancel-recovery | login-on | login-off | login-status | disconnect-ipad | sleep --confirm-sleep | "
        "test-ipad-recovery --confirm-recovery-test\n"
        "restore-display 明确恢复 Mac 画面，等待解锁后限时连接；status "
        "查看结果。登录启动需要正常登录，不改变账户认证。\n";
    return text;
}

}  // namespace zd::ctl
