// A test process that a signal ends (Ctrl+C on the suite, a SIGTERM, its terminal closing) first
// ends every process it started: its fixtures end their displays, window managers, buses,
// controllers and worlds only on a normal end, and all of them were left running. What it started
// is what lies below it in the process tree and what carries its mark in the environment (a
// service that a script set off on its own has left the tree, but keeps the mark). Each is
// stopped as it is found, so that none starts another meanwhile, and once no more are found all
// are killed: some of them ignore SIGTERM, and a graceful end would have to be waited for.
//
// Linked into every test executable; everything here is safe in a signal handler.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr const char markName[] = "ZD_TEST_PROCESS=";
char mark[64];
std::size_t markLength = 0;
pid_t markedBy = 0;

constexpr int mostFound = 16384;
pid_t found[mostFound];
int foundCount = 0;

bool isFound(pid_t pid) {
    for (int i = 0; i < foundCount; ++i)
        if (found[i] == pid) return true;
    return false;
}

// "/proc/<pid>/<file>" into `path` (at least 64 bytes).
void procPath(char* path, const char* pid, const char* file) {
    std::size_t n = 0;
    for (const char* s = "/proc/"; *s;) path[n++] = *s++;
    for (const char* s = pid; *s && n < 40;) path[n++] = *s++;
    path[n++] = '/';
    for (const char* s = file; *s && n < 63;) path[n++] = *s++;
    path[n] = '\0';
}

pid_t parentOf(const char* pid) {
    char path[64], stat[512];
    procPath(path, pid, "stat");
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t size = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (size <= 0) return 0;
    // "<pid> (<name>) <state> <ppid> ...": the name may hold anything, so from its last ')'.
    ssize_t at = size - 1;
    while (at > 0 && stat[at] != ')') --at;
    at += 4;
    pid_t parent = 0;
    for (; at < size && stat[at] >= '0' && stat[at] <= '9'; ++at) parent = parent * 10 + (stat[at] - '0');
    return parent;
}

// Whether one of the process's environment entries is this process's mark.
bool carriesMark(const char* pid) {
    char path[64], chunk[4096];
    procPath(path, pid, "environ");
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // How much of the current entry has matched the mark so far; -1: this entry does not.
    long matched = 0;
    bool carries = false;
    for (ssize_t size; !carries && (size = ::read(fd, chunk, sizeof chunk)) > 0;)
        for (ssize_t i = 0; i < size && !carries; ++i) {
            if (chunk[i] == '\0') {
                carries = matched == long(markLength);
                matched = 0;
            } else if (matched >= 0) {
                matched = std::size_t(matched) < markLength && chunk[i] == mark[matched] ? matched + 1 : -1;
            }
        }
    ::close(fd);
    return carries;
}

struct LinuxDirent64 {
    std::uint64_t inode;
    std::int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

// One pass over /proc: stops every process not yet found whose parent was found or that carries
// the mark. Whether it found any.
bool stopMore() {
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return false;
    bool more = false;
    alignas(8) char entries[8192];
    for (long size; (size = ::syscall(SYS_getdents64, proc, entries, sizeof entries)) > 0;)
        for (long at = 0; at < size;) {
            const auto* entry = reinterpret_cast<const LinuxDirent64*>(entries + at);
            at += entry->length;
            pid_t pid = 0;
            const char* c = entry->name;
            for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
            if (*c != '\0' || pid <= 0 || isFound(pid) || foundCount == mostFound) continue;
            if (!isFound(parentOf(entry->name)) && !carriesMark(entry->name)) continue;
            ::kill(pid, SIGSTOP);
            found[foundCount++] = pid;
            more = true;
        }
    ::close(proc);
    return more;
}

void endWhatWasStarted(int number) {
    // A child forked from this process without a new program has the handler and the mark too,
    // and the mark's owner among what it would find.
    if (::getpid() == markedBy) {
        foundCount = 0;
        found[foundCount++] = markedBy;
        // A process found on one pass may have started another just before it was stopped.
        for (int pass = 0; pass < 100 && stopMore(); ++pass) {
        }
        for (int i = 1; i < foundCount; ++i) ::kill(found[i], SIGKILL);
    }
    ::signal(number, SIG_DFL);
    ::raise(number);
}

void appendNumber(std::uint64_t n) {
    char digits[24];
    int count = 0;
    do digits[count++] = char('0' + n % 10);
    while ((n /= 10) != 0);
    while (count > 0 && markLength < sizeof mark - 1) mark[markLength++] = digits[--count];
}

// The mark names this process and the moment it started, so that a later process given the same
// number is not taken for it.
[[maybe_unused]] const bool installed = [] {
    markedBy = ::getpid();
    for (const char* s = markName; *s;) mark[markLength++] = *s++;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    appendNumber(std::uint64_t(markedBy));
    mark[markLength++] = '-';
    appendNumber(std::uint64_t(now.tv_sec) * 1000000000u + std::uint64_t(now.tv_nsec));
    mark[markLength] = '\0';
    ::setenv("ZD_TEST_PROCESS", mark + sizeof markName - 1, 1);
    struct sigaction action {};
    action.sa_handler = endWhatWasStarted;
    sigfillset(&action.sa_mask);
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        // One the test process was started with ignored (nohup, a background job) stays so.
        struct sigaction before {};
        if (::sigaction(number, nullptr, &before) == 0 && before.sa_handler == SIG_DFL) ::sigaction(number, &action, nullptr);
    }
    return true;
}();

}  // namespace
