#pragma once

// Where a test's own X server listens: never over TCP, and, when it starts in a network namespace
// other than the one the test process started in, only in that namespace.
//
// A server on a free display number (-displayfd) takes the first number whose socket in the
// abstract namespace is free, and that namespace belongs to its network namespace; its second
// socket, /tmp/.X11-unix/X<n>, is the machine's, and the server replaces any file there. So one
// started in a test's private network namespace finds :0 or :1 free there and takes over the
// socket file of the machine's display of that number: programs of a third namespace that reach
// their display through the file (the simulated world's) reach that test's server instead, and
// lose it when it ends. Its own clients share its namespace and find it in the abstract one.

#include <unistd.h>

#include <string>
#include <vector>

namespace zd::testing {

namespace xserver {
inline std::string networkNamespaceOf(const char* link) {
    char name[64] = {};
    const auto n = ::readlink(link, name, sizeof name - 1);
    return n > 0 ? std::string(name, std::size_t(n)) : std::string();
}
// The network namespace the process started in, read before main: the one of the machine's
// displays (the machine's first process's is not readable from a thread in another namespace).
inline const std::string startingNetwork = networkNamespaceOf("/proc/self/ns/net");
}  // namespace xserver

inline std::vector<std::string> xServerListening() {
    std::vector<std::string> arguments{"-nolisten", "tcp"};
    const auto own = xserver::networkNamespaceOf("/proc/thread-self/ns/net");
    if (!own.empty() && !xserver::startingNetwork.empty() && own != xserver::startingNetwork)
        arguments.insert(arguments.end(), {"-nolisten", "unix"});
    return arguments;
}

}  // namespace zd::testing
