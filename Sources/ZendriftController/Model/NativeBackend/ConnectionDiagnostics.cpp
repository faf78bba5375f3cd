/*
 * Gathers facts about whether this Mac can connect: the state of the console session, a firewall
 * that blocks everything, an iPad on USB. The session rules judge a session reading; the other two
 * facts come from command-line tools, whose output enrich collects and hands to a parser. An empty
 * optional means unknown throughout, kept apart from a plain no. The rules and parsers take their
 * input as arguments, so they can be tried without the live system.
 */
#include "ZendriftController/Model/NativeBackend/ConnectionDiagnostics.hpp"

#include <plist/plist.h>
#include <unistd.h>

#include <cmath>

#include "Platform/ToolTable.hpp"
#include "Support/PropertyList.hpp"
#include "Support/Text.hpp"

namespace zd::controller::ConnectionDiagnostics {

namespace {

std::string textMember(void* entry, std::string_view key) {
    return plist_read::string(plist_read::member(entry, key)).value_or("");
}

// The vendor as a number of either kind; a real must be integral.
bool isAppleVendor(void* entry) {
    void* vendor = plist_read::member(entry, "idVendor");
    if (!vendor) return false;
    if (plist_get_node_type(vendor) == PLIST_REAL) {
        double value = 0;
        plist_get_real_val(vendor, &value);
        return value == static_cast<double>(appleVendor);
    }
    // An absent integer compares unequal, so a vendor of another type is no match.
    return plist_read::integer(vendor) == static_cast<std::int64_t>(appleVendor);
}

// Depth first, in list order.
bool hasIPad(void* entries, std::size_t depth) {
    // The bound stops the recursion on deeply nested output. An entry without children ends here
    // too, as its member is no array.
    if (depth > maximumRegistryDepth || !plist_read::isArray(entries)) return false;
    const auto count = plist_read::arraySize(entries);
    for (std::uint32_t i = 0; i < count; ++i) {
        void* entry = plist_read::arrayItem(entries, i);
        if (!plist_read::isDictionary(entry)) continue;
        const auto product = plist_read::string(plist_read::member(entry, "USB Product Name"));
        // The registry name stands in only when the product name is absent, not when it is empty.
        const auto name = product ? *product : textMember(entry, "IORegistryEntryName");
        // Vendor and name must match on the same entry. One that fails still has its children
        // searched, which finds an iPad behind a hub.
        if (isAppleVendor(entry) && text::containsIgnoringCase(name, "iPad")) return true;
        if (hasIPad(plist_read::member(entry, "IORegistryEntryChildren"), depth + 1)) return true;
    }
    return false;
}

// Every element a dictionary.
bool isListOfEntries(void* node) {
    // An empty list passes, so it later reads as no iPad, while a malformed one reads as unknown.
    if (!plist_read::isArray(node)) return false;
    const auto count = plist_read::arraySize(node);
    for (std::uint32_t i = 0; i < count; ++i)
        if (!plist_read::isDictionary(plist_read::arrayItem(node, i))) return false;
    return true;
}

// Runs one command; absent when it cannot run or ends with another status than 0.
Awaitable<std::optional<std::string>> outputOf(Op op, core::ProcessRunner::Function runner, std::string tool,
                                               std::vector<std::string> arguments) {
    std::optional<std::string> output;
    try {
        auto run = runner(op, std::move(tool), std::move(arguments), commandTimeout);
        const auto result = co_await std::move(run);
        if (result.status == 0) output = result.output;
    } catch (...) {
        // A time-out, a launch error or a cancellation leaves the fact unknown.
    }
    co_return output;
}

}  // namespace

const std::vector<std::string>& firewallArguments() {
    // Built once at first use and kept for the program's life, so the returned reference stays
    // valid.
    static const std::vector<std::string> args{"--getblockall"};
    return args;
}

const std::vector<std::string>& registryArguments() {
    static const std::vector<std::string> args{"-a", "-r", "-c", "IOUSBHostDevice"};
    return args;
}

bool isOwnConsoleSession(const platform::ConsoleSession& session, std::uint32_t user) {
    return session.onConsole && session.loginDone && session.user == user;
}

// No reading gives unknown. Another user's session, an unfinished login, a lock or the login
// screen in front gives false.
std::optional<bool> sessionReady(const std::optional<platform::ConsoleSession>& session, std::uint32_t user) {
    if (!session) return std::nullopt;
    if (!isOwnConsoleSession(*session, user) || session->locked) return false;
    // The login screen in front of this session.
    return !session->greeterInFront;
}

std::optional<bool> sessionReady() {
    return sessionReady(platform::ConsoleSession::read(), static_cast<std::uint32_t>(::getuid()));
}

// Not the opposite of sessionReady: an unreadable session or another user's gives false here,
// since only a lock on this user's own session counts.
bool ownSessionLocked(const std::optional<platform::ConsoleSession>& session, std::uint32_t user) {
    return session && isOwnConsoleSession(*session, user) && session->locked;
}

bool ownSessionLocked() {
    return ownSessionLocked(platform::ConsoleSession::read(), static_cast<std::uint32_t>(::getuid()));
}

// Neither word contains the other, so the order matters only for text holding both, which counts
// as not blocking. Text with neither stays unknown.
std::optional<bool> firewallBlocksAll(std::string_view output) {
    if (output.find("disabled") != std::string_view::npos) return false;
    if (output.find("enabled") != std::string_view::npos) return true;
    return std::nullopt;
}

std::optional<bool> usbIPadPresent(std::string_view output) {
    try {
        const auto list = PropertyList::fromXml(output);
        if (!isListOfEntries(list.get())) return std::nullopt;
        return hasIPad(list.get(), 0);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Works on its own copy of the environment and runs the tools one after the other, each with its
// own time limit. A fact that stays unknown leaves the caller's value in place, and one tool's
// failure does not keep the other from running.
Awaitable<core::ConnectionEnvironment> enrich(Op op, core::ConnectionEnvironment environment,
                                              core::ProcessRunner::Function runner) {
    auto firewall = outputOf(op, runner, std::string(tools::firewall), firewallArguments());
    const auto firewallOutput = co_await std::move(firewall);
    if (firewallOutput) {
        if (const auto blocks = firewallBlocksAll(*firewallOutput)) environment.firewallBlocksAll = blocks;
    }
    auto registry = outputOf(op, runner, std::string(tools::registry), registryArguments());
    const auto registryOutput = co_await std::move(registry);
    if (registryOutput) {
        if (const auto present = usbIPadPresent(*registryOutput)) environment.usbIPadPresent = present;
    }
    co_return environment;
}

}  // namespace zd::controller::ConnectionDiagnostics
