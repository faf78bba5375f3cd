// Preloaded (LD_PRELOAD) into a sanitized program by a test: memory allocated as the program
// starts and let go of by nobody, which the leak check at the program's end must report whatever
// suppressions it is given. Built without the sanitizers; its allocation goes through theirs.
#include <cstdlib>

namespace {

void* volatile planted = nullptr;

}  // namespace

extern "C" __attribute__((noinline, visibility("default"))) void zdPlantedLeak() {
    planted = std::malloc(4321);
    planted = nullptr;
}

__attribute__((constructor)) static void plantTheLeak() {
    zdPlantedLeak();
}
