// Reports the application firewall's block-all setting:
//   socketfilterfw --getblockall
// Linux has no such switch, so the answer comes only from the simulated firewall service; without
// one the tool fails, and the caller leaves the fact unknown.
#include <cstdio>
#include <string>

#include "SimWorld/Firewall.hpp"
#include "SimWorld/SimStore.hpp"

int main(int argc, char** argv) {
    if (argc != 2 || std::string(argv[1]) != "--getblockall") {
        std::fputs("用法：socketfilterfw --getblockall\n", stderr);
        return 1;
    }
    zd::sim::registerBuiltInServices();
    try {
        const auto store = zd::sim::SimStore::fromEnvironment();
        if (store.read(zd::sim::FirewallState::service)) {
            const auto state = store.get<zd::sim::FirewallState>();
            if (state.output) {
                std::fputs(state.output->c_str(), stdout);
            } else {
                std::printf("Firewall has block all state set to %s.\n", state.blockAll ? "enabled" : "disabled");
            }
            return state.exitStatus;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "socketfilterfw: %s\n", e.what());
        return 1;
    }
    std::fputs("socketfilterfw: 这台电脑没有可读取的“阻止所有传入连接”设置\n", stderr);
    return 1;
}
