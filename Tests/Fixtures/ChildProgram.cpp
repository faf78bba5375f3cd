/*
 * Starts a child program with fork and execve, gathers what it writes to standard output and
 * error, and reaps it. The constructor keeps the read ends of two pipes; drain does the reading,
 * appends to output_ and sets a descriptor to -1 at end of file. Both wait and finished can reap
 * the child, and finished_ stops either from calling waitpid again afterwards. Output moves only
 * while a caller is inside a reading method, so a child that fills a pipe blocks until then.
 */
#include "Tests/Fixtures/ChildProgram.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace zd::testing {

Program::Program(const std::string& path, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& environment) {
    int out[2], err[2];
    // dup2 clears close-on-exec on its copies, so the executed program holds these pipes only as
    // descriptors 1 and 2.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        if (!environment.count(name)) env.push_back(entry);
    }
    for (const auto& [k, v] : environment) env.push_back(k + "=" + v);
    // These pointers refer into path, args and env, so env must not change from here on. Building
    // them before the fork spares the child any allocation.
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::execve(path.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
}

Program::~Program() {
    if (pid_ > 0 && !finished_) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(10));
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

const std::string& Program::readLines(std::size_t lines, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // With lines at 0 nothing is read, and the result is what earlier calls gathered.
    while (countLines() < lines && std::chrono::steady_clock::now() < end && drain(50)) {
    }
    return output_.out;
}

ProgramOutput Program::wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!finished_ && std::chrono::steady_clock::now() < end) {
        // Reading between the checks keeps a child with much output from blocking on a full pipe
        // and never exiting.
        drain(20);
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            finished_ = true;
            // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137. A failed
            // execve appears as 127.
            output_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }
    // A program still running has written what is there now; an ended one's pipes close at once
    // unless a child of it holds them open: stop soon then.
    if (!finished_) return written();
    const auto tail = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while ((outFd_ >= 0 || errFd_ >= 0) && std::chrono::steady_clock::now() < tail) drain(20);
    return output_;
}

ProgramOutput Program::written() {
    drainAvailable();
    finished();
    return output_;
}

bool Program::finished() {
    if (finished_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        finished_ = true;
        output_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return finished_;
}

void Program::signal(int number) { ::kill(pid_, number); }

std::size_t Program::countLines() const {
    std::size_t n = 0;
    for (char c : output_.out) n += c == '\n';
    return n;
}

void Program::drainAvailable() {
    while (outFd_ >= 0 || errFd_ >= 0) {
        pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
        if (::poll(fds, 2, 0) <= 0) return;
        drain(0);
    }
}

bool Program::drain(int timeoutMs) {
    if (outFd_ < 0 && errFd_ < 0) return false;
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    // A timeout or interrupted poll counts as still open, leaving the caller's deadline to decide.
    if (::poll(fds, 2, timeoutMs) <= 0) return true;
    bool open = false;
    for (int i = 0; i < 2; ++i) {
        int& fd = i == 0 ? outFd_ : errFd_;
        if (fd < 0) continue;
        // After a hang-up the pipe may still hold bytes, so it is read until read returns 0.
        if (fds[i].revents & (POLLIN | POLLHUP)) {
            char buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? output_.out : output_.err).append(buffer, static_cast<std::size_t>(n));
                open = true;
                continue;
            }
            if (n == 0) {
                ::close(fd);
                fd = -1;
                continue;
            }
        }
        open = true;
    }
    return open;
}

ProgramOutput runProgram(const std::string& path, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& environment) {
    Program program(path, args, environment);
    // A program still running at wait's limit is returned with status -1, then killed by the
    // destructor.
    return program.wait();
}

}  // namespace zd::testing
