// fuzz-deps: zd_native_agent
// The agent's command line: NUL-separated arguments after the program name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zendrift-native/Agent/Agent.hpp"

// Splits the input into arguments at each NUL, parses them, and traps if "connect" with exactly
// one argument after it is judged a bad command.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args{"zendrift-native"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    // The last argument needs no closing NUL; empty ones survive only when a NUL ends them.
    if (!current.empty()) args.push_back(current);
    const auto parsed = zd::native::parseCommandLine(args);
    if (parsed.kind == zd::native::CommandKind::bad && args.size() == 3 && args[1] == "connect") __builtin_trap();
    return 0;
}
