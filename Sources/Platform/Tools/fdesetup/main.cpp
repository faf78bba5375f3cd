// Tells whether the start-up disk is encrypted:
//   fdesetup status
// From the simulated disk service when one was written, else whether the root file system lies
// on a crypt device (lsblk).
#include <cstdio>
#include <string>

#include "Platform/SystemJobs.hpp"
#include "SimWorld/SimStore.hpp"
#include "SimWorld/SystemJobs.hpp"

namespace {
int report(bool on) {
    std::puts(on ? "FileVault is On." : "FileVault is Off.");
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::string(argv[1]) != "status") {
        std::fputs("用法：fdesetup status\n", stderr);
        return 1;
    }
    zd::sim::registerBuiltInServices();
    try {
        const auto store = zd::sim::SimStore::fromEnvironment();
        if (store.read(zd::sim::DiskState::service)) {
            const auto state = store.get<zd::sim::DiskState>();
            if (state.output) {
                std::fputs(state.output->c_str(), stdout);
                return state.exitStatus;
            }
            if (state.exitStatus != 0) return state.exitStatus;
            return report(state.encrypted);
        }
        const auto listed = zd::platform::capture({"lsblk", "-J", "-o", "NAME,TYPE,MOUNTPOINT"});
        const auto crypt = listed.status == 0 ? zd::platform::rootOnCryptDevice(listed.output) : std::nullopt;
        if (!crypt) {
            std::fputs("fdesetup: 无法读取开机磁盘的加密状态\n", stderr);
            return 1;
        }
        return report(*crypt);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fdesetup: %s\n", e.what());
        return 1;
    }
}
