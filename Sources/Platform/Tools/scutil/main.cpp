// Prints the name this machine answers to on the local network, without ".local":
//   scutil --get LocalHostName
// The host name the Avahi daemon publishes when one runs, else the first label of the host name.
#include <avahi-client/client.h>
#include <avahi-common/simple-watch.h>

#include <cstdio>
#include <optional>
#include <string>

#include "Platform/HostNames.hpp"

namespace {

std::optional<std::string> avahiHostName() {
    AvahiSimplePoll* poll = avahi_simple_poll_new();
    if (!poll) return std::nullopt;
    int error = 0;
    // Without a running daemon the client is not made (no AVAHI_CLIENT_NO_FAIL).
    AvahiClient* client = avahi_client_new(avahi_simple_poll_get(poll), static_cast<AvahiClientFlags>(0),
                                           [](AvahiClient*, AvahiClientState, void*) {}, nullptr, &error);
    std::optional<std::string> name;
    if (client) {
        if (const char* host = avahi_client_get_host_name(client); host && host[0]) name = host;
        avahi_client_free(client);
    }
    avahi_simple_poll_free(poll);
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "--get" || std::string(argv[2]) != "LocalHostName") {
        std::fputs("用法：scutil --get LocalHostName\n", stderr);
        return 1;
    }
    auto name = avahiHostName();
    if (!name) name = zd::platform::shortHostName();
    if (name->empty()) {
        std::fputs("LocalHostName: not set\n", stderr);
        return 1;
    }
    std::printf("%s\n", name->c_str());
    return 0;
}
