#include "ZendriftController/App/Update/UpdateRelaunch.hpp"

#include <stdlib.h>

#include <cstring>

#include "Platform/ChildProcess.hpp"
#include "ZendriftController/App/Update/UpdateInstaller.hpp"

namespace zd::controller::update {

void UpdateRelaunch::start(const std::filesystem::path& bundle) {
    SpawnOptions options;
    options.executable = bundle / UpdateInstaller::controllerPath;
    options.ownSession = true;
    // The child takes the mark with the rest of the environment; this process quits right after.
    setenv(environmentKey, "1", 1);
    try {
        ChildProcess::spawn(options).release();
    } catch (...) {
        unsetenv(environmentKey);
        throw;
    }
    unsetenv(environmentKey);
}

bool UpdateRelaunch::isRelaunch() {
    const char* mark = std::getenv(environmentKey);
    return mark && std::strcmp(mark, "1") == 0;
}

}  // namespace zd::controller::update
