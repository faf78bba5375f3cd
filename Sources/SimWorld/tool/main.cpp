// zendrift-sim: reads and changes the state of the simulated platform services.
//   zendrift-sim list
//   zendrift-sim get SERVICE
//   zendrift-sim set SERVICE JSON     (a merge patch: given keys replace, null removes)
//   zendrift-sim reset SERVICE
#include <cstdio>
#include <iostream>
#include <string>

#include "SimWorld/Accessibility.hpp"
#include "SimWorld/SimStore.hpp"

namespace {

int usage() {
    std::fputs("用法：zendrift-sim list | get 服务 | set 服务 JSON | reset 服务\n", stderr);
    // Exit status 2 means a bad command line, an unknown service included; main returns 1 for
    // exceptions.
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zd::sim;
    // Comes before the service lookups below, which go by name.
    registerBuiltInServices();
    if (argc < 2) return usage();
    const std::string verb = argv[1];
    try {
        // Inside the try, so that an exception from here ends as a message and status 1.
        const auto store = SimStore::fromEnvironment();
        if (verb == "list" && argc == 2) {
            for (const auto& name : serviceNames()) std::cout << name << "\n";
            return 0;
        }
        if (argc < 3) return usage();
        const std::string service = argv[2];
        // Checked before the verb is looked at, so reset below can dereference
        // findService(service) without a null check of its own.
        if (!findService(service)) {
            std::fprintf(stderr, "未知的模拟服务：%s（可用：zendrift-sim list）\n", service.c_str());
            return 2;
        }
        if (verb == "get" && argc == 3) {
            std::cout << zd::json::dumpPretty(store.current(service)) << "\n";
            return 0;
        }
        if (verb == "set" && argc == 4) {
            // Parsed before update() is called, so malformed JSON that throws here leaves the
            // stored state as it was.
            const auto patch = zd::json::parse(argv[3]);
            const auto next = store.update(service, [&](zd::Json j) { return mergePatch(std::move(j), patch); });
            std::cout << zd::json::dumpPretty(next) << "\n";
            return 0;
        }
        if (verb == "reset" && argc == 3) {
            store.write(service, findService(service)->defaults());
            return 0;
        }
        // Reached by an unknown verb and by a known one with the wrong number of arguments, such
        // as get with two services.
        return usage();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zendrift-sim：%s\n", e.what());
        return 1;
    }
}
