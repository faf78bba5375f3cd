// The software encoder's library starts each of its worker threads as a batch encoder would: it
// lowers the thread's priority (nice 10) and moves it onto every processor of the machine's memory
// node, whatever processors the process was given. In the video service that encoder is the frame
// loop's critical path, and the service runs where it was placed (taskset, a cpuset): so the
// library's two calls are answered here, for the library alone, by leaving its thread as it was
// created, at the service's priority on the service's processors. Every other caller gets the
// system's own function. The programs that link the encoder export both names, so the dynamic
// linker binds the library's calls to these definitions before the system's.

#include <dlfcn.h>
#include <errno.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>

#include "VideoCore/HardwareEncoder.hpp"

namespace {

// Whether the call came from the encoding library.
bool fromEncoderLibrary(const void* caller) {
    Dl_info info{};
    if (::dladdr(caller, &info) == 0 || !info.dli_fname) return false;
    const char* name = std::strrchr(info.dli_fname, '/');
    return std::strncmp(name ? name + 1 : info.dli_fname, "libx265.so", 10) == 0;
}

template <typename Function>
Function systemFunction(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

// The library's worker keeps the priority it was created with.
int nice(int increment) noexcept {
    if (fromEncoderLibrary(__builtin_return_address(0))) {
        errno = 0;
        return ::getpriority(PRIO_PROCESS, 0);
    }
    static const auto system = systemFunction<int (*)(int)>("nice");
    if (!system) {
        errno = ENOSYS;
        return -1;
    }
    return system(increment);
}

// The library's worker stays on the processors it was created on. (libnuma's node mask type is
// opaque here.)
int numa_run_on_node_mask(void* nodes) {
    if (fromEncoderLibrary(__builtin_return_address(0))) return 0;
    static const auto system = systemFunction<int (*)(void*)>("numa_run_on_node_mask");
    if (!system) {
        errno = ENOSYS;
        return -1;
    }
    return system(nodes);
}

}  // extern "C"

namespace zd::video {

bool HardwareEncoder::softwareThreadsKeepTheirPlace() {
    return ::dlsym(RTLD_DEFAULT, "nice") == reinterpret_cast<void*>(&nice) &&
           ::dlsym(RTLD_DEFAULT, "numa_run_on_node_mask") == reinterpret_cast<void*>(&numa_run_on_node_mask);
}

}  // namespace zd::video
