// Preloaded (LD_PRELOAD) into a sanitized program by a test: memory allocated as the program
// starts and let go of by nobody, which the leak check at the program's end must report whatever
// suppressions it is given. Built without the sanitizers; its allocation goes through theirs.
#include <cstdlib>

namespace {

void* volatile planted = nullptr;

// Overwrites the stack below the caller, where the allocation's address may be left behind: the
// program's later frames take that memory without writing every word of it, and the leak check
// takes any word that looks like an address for a reference (now and then no report came).
__attribute__((noinline)) void scrubStack() {
    void* volatile below[2048];
    for (auto& word : below) word = nullptr;
}

}  // namespace

extern "C" __attribute__((noinline, visibility("default"))) void zdPlantedLeak() {
    planted = std::malloc(4321);
    planted = nullptr;
}

__attribute__((constructor)) static void plantTheLeak() {
    zdPlantedLeak();
    scrubStack();
}
