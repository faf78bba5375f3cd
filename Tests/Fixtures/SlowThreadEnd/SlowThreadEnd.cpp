// Preloaded (LD_PRELOAD) into the controller by a test: Qt's D-Bus connection thread leaves slowly
// once Qt has ended it at the program's exit, as on a loaded machine. Its last steps, where Qt lets
// go of the thread's data, wait until the program's libraries have ended (half a second at most),
// and the leak check comes only once it has left. The thread is known by the name Qt gives it as it
// starts ("QDBusConnectionManager").
#include <dlfcn.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <time.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

pthread_key_t slowKey;
std::atomic<bool> librariesEnded{false};

void pause() {
    const timespec millisecond{0, 1000000};
    nanosleep(&millisecond, nullptr);
}

std::size_t threadCount() {
    std::size_t count = 0;
    std::error_code ignored;
    for (std::filesystem::directory_iterator it("/proc/self/task", ignored), end; !ignored && it != end; it.increment(ignored))
        ++count;
    return count;
}

// Runs before Qt's own destructor of the thread's data (this key is older than Qt's).
void leaveSlowly(void*) {
    for (int waited = 0; waited < 500 && !librariesEnded.load(); ++waited) pause();
}

// Once the libraries have ended (Qt's with them), before the leak check.
void afterTheLibraries(int, void*) {
    librariesEnded = true;
    for (int waited = 0; waited < 5000 && threadCount() > 1; ++waited) pause();
}

// The libraries end one by one, this one among the first: an exit handler registered now (one of
// the program's, not this library's, which would run with this library's end) runs once they all
// have, before the leak check, which was registered before everything.
__attribute__((destructor)) void librariesEnding() {
    on_exit(afterTheLibraries, nullptr);
}

__attribute__((constructor)) void install() {
    pthread_key_create(&slowKey, leaveSlowly);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int prctl(int option, ...) noexcept {
    using Prctl = int (*)(int, ...);
    static const auto next = reinterpret_cast<Prctl>(dlsym(RTLD_NEXT, "prctl"));
    va_list rest;
    va_start(rest, option);
    unsigned long a[4];
    for (auto& each : a) each = va_arg(rest, unsigned long);
    va_end(rest);
    if (option == PR_SET_NAME && a[0] && std::strncmp(reinterpret_cast<const char*>(a[0]), "QDBusConnection", 15) == 0)
        pthread_setspecific(slowKey, reinterpret_cast<void*>(1));
    return next(option, a[0], a[1], a[2], a[3]);
}
