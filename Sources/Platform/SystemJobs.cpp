/*
 * Reads the text that system tools print, writes a job listing, and runs a tool while collecting
 * its output. The parsers depend on nothing but their text and return an absent value when it
 * lacks what they look for. capture() works on its own: it starts the child with a pipe as
 * standard output, drains the pipe to its end, and only then waits for the child and reaps it.
 */
#include "Platform/SystemJobs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "Platform/ChildProcess.hpp"

#include "Support/Json.hpp"

namespace zd::platform {

namespace {

// Searches depth first and passes "a crypt device was met" down the tree. False means the root
// mount was found with no crypt above it; absent means it is not in this branch, so the search
// goes on with the next device. For disk > part > crypt > lvm mounted at "/", the flag turns true
// at the third level and is returned at the fourth. The depth limit bounds the recursion on odd
// input.
std::optional<bool> cryptAbove(const Json& devices, bool underCrypt, int depth) {
    if (!devices.is_array() || depth > 64) return std::nullopt;
    for (const auto& device : devices) {
        if (!device.is_object()) continue;
        const auto type = device.find("type");
        const bool crypt = underCrypt || (type != device.end() && type->is_string() && type->get<std::string>() == "crypt");
        const auto mount = device.find("mountpoint");
        if (mount != device.end() && mount->is_string() && mount->get<std::string>() == "/") return crypt;
        const auto children = device.find("children");
        if (children != device.end())
            if (auto found = cryptAbove(*children, crypt, depth + 1)) return found;
    }
    return std::nullopt;
}

}  // namespace

std::string systemJobUnit(std::string_view label) { return std::string(label) + ".service"; }

std::optional<UnitState> parseUnitState(std::string_view output) {
    std::optional<std::string> active, sub;
    long long pid = 0;
    std::size_t start = 0;
    // After a final newline `start` equals the size once: that empty line has no '=' and is passed
    // over, and the next start lies beyond the size, which ends the loop.
    while (start <= output.size()) {
        auto end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        const auto line = output.substr(start, end - start);
        const auto eq = line.find('=');
        if (eq != std::string_view::npos) {
            const auto key = line.substr(0, eq);
            const auto value = line.substr(eq + 1);
            if (key == "ActiveState") active = std::string(value);
            if (key == "SubState") sub = std::string(value);
            if (key == "MainPID") {
                long long parsed = 0;
                const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
                // The number must fill the whole value: "12x" is ignored, and "0" leaves the pid
                // at 0, meaning none.
                if (ec == std::errc() && ptr == value.data() + value.size() && parsed > 0) pid = parsed;
            }
        }
        start = end + 1;
    }
    if (!active && !sub) return std::nullopt;
    // Both states must match: "active" with "exited", as for a finished one-shot unit, counts as
    // not active.
    return UnitState{active == "active" && sub == "running", pid};
}

std::optional<bool> rootOnCryptDevice(std::string_view output) {
    Json tree;
    try {
        tree = json::parse(output);
    } catch (const DecodeError&) {
        return std::nullopt;
    }
    if (!tree.is_object()) return std::nullopt;
    const auto devices = tree.find("blockdevices");
    if (devices == tree.end()) return std::nullopt;
    return cryptAbove(*devices, false, 0);
}

std::string jobListing(std::string_view domainLabel, bool running, long long pid) {
    std::string out = std::string(domainLabel) + " = {\n";
    out += running ? "\tstate = running\n" : "\tstate = not running\n";
    // A running job whose pid is unknown (0) gets its state line but no pid line.
    if (running && pid > 0) out += "\tpid = " + std::to_string(pid) + "\n";
    out += "}\n";
    return out;
}

CapturedRun capture(const std::vector<std::string>& arguments) {
    CapturedRun run;
    if (arguments.empty()) return run;
    std::filesystem::path program = arguments.front();
    // A relative name is looked for in these four folders, in this order, not in $PATH; found in
    // none, it is passed on as it is.
    if (program.is_relative()) {
        for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
            const auto candidate = std::filesystem::path(dir) / program;
            if (::access(candidate.c_str(), X_OK) == 0) {
                program = candidate;
                break;
            }
        }
    }
    int pipeFds[2];
    // Close-on-exec keeps both ends out of other programs started meanwhile; a stray write end
    // there would hold back the end of the output.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return run;
    SpawnOptions options;
    options.executable = program;
    options.arguments.assign(arguments.begin() + 1, arguments.end());
    options.standardOutput = pipeFds[1];
    options.standardError = 2;
    try {
        // Our write end is closed straight after the start, since read reports the end only when
        // no writer is left.
        auto child = ChildProcess::spawn(options);
        ::close(pipeFds[1]);
        char buffer[4096];
        for (;;) {
            const auto n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // Beyond the cap the output is still read but dropped, so that the child does not
            // block on a full pipe.
            if (run.output.size() < (1u << 20)) run.output.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(pipeFds[0]);
        // Waiting before the drain could hang: a child with more output than the pipe holds would
        // never get to exit.
        child.waitForExit(-1);
        run.status = child.reap();
    } catch (const LaunchError&) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
    }
    return run;
}

}  // namespace zd::platform
