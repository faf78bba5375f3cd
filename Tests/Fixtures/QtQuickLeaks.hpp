#pragma once

// The environment for a child program that shows Qt Quick views under the sanitizer build, so that
// Qt's own leaks (qt-quick-leaks.supp) are told apart from ours: the suppressions, and slow
// unwinding so that the stacks reach the frames they name.

#include <cstdlib>
#include <map>
#include <string>

namespace zd::testing {

inline std::map<std::string, std::string> qtQuickLeakEnvironment() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {{"ASAN_OPTIONS", std::string(asan && *asan ? std::string(asan) + ":" : "") + "fast_unwind_on_malloc=0"},
            {"LSAN_OPTIONS", std::string("suppressions=") + ZD_FIXTURES_DIR + "/qt-quick-leaks.supp"}};
}

}  // namespace zd::testing
