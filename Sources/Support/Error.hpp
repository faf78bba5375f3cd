#pragma once

#include <stdexcept>
#include <string>

namespace zd {

// Base of every failure family; what() is the text a person reads.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void preconditionFailed(const char* condition, const char* message, const char* file, int line);

}  // namespace zd

// Programming errors (wrong thread, impossible arguments) stop the program at once.
#define ZD_PRECONDITION(condition, message)                                       \
    do {                                                                          \
        if (!(condition)) ::zd::preconditionFailed(#condition, (message), __FILE__, __LINE__); \
    } while (false)
