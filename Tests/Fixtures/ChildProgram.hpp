#pragma once

// A program run as a child with an environment of the test's choosing, its standard output and
// error read through pipes.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace zd::testing {

struct ProgramOutput {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

// A started program whose output is read through pipes.
class Program {
public:
    Program(const std::string& path, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& environment);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }

    // Reads until standard output holds `lines` line feeds or the time is up.
    const std::string& readLines(std::size_t lines, std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Waits for the end of the program (bounded) and returns everything it wrote.
    ProgramOutput wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // What the program has written so far, read without waiting, and its status once it has ended.
    ProgramOutput written();

    bool finished();

    void signal(int number);

private:
    std::size_t countLines() const;
    // Reads what is there; false once both pipes are closed.
    bool drain(int timeoutMs);
    // Reads until the pipes hold nothing more for now.
    void drainAvailable();

    pid_t pid_ = -1;
    int outFd_ = -1, errFd_ = -1;
    bool finished_ = false;
    ProgramOutput output_;
};

ProgramOutput runProgram(const std::string& path, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& environment);

}  // namespace zd::testing
