// fuzz-deps: zd_platform
// Arbitrary bytes as the login item's autostart entry: the status reader never crashes, names only
// the three states an entry can give, and an Exec it splits quotes back to the same arguments.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Platform/LoginItem.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace li = zd::platform::loginitem;
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const bool runnable : {false, true}) {
        const auto status = li::status(text, [runnable](const std::filesystem::path&) { return runnable; });
        if (status != li::notRegistered && status != li::enabled && status != li::notFound) __builtin_trap();
        if (status == li::enabled && (!runnable || li::hidden(text))) __builtin_trap();
    }
    if (const auto arguments = li::execArguments(text)) {
        std::string exec;
        for (const auto& a : *arguments) exec += (exec.empty() ? "" : " ") + li::quoteExecArgument(a);
        std::string again = "[Desktop Entry]\nExec=";
        for (const char c : exec) {
            switch (c) {
                case '\\': again += "\\\\"; break;
                case '\n': again += "\\n"; break;
                case '\t': again += "\\t"; break;
                case '\r': again += "\\r"; break;
                default: again += c;
            }
        }
        const auto split = li::execArguments(again + "\n");
        // A lone field code ("%f") is dropped, so compare only what has none.
        bool fieldCode = false;
        for (const auto& a : *arguments) fieldCode |= a.size() == 2 && a[0] == '%';
        if (!fieldCode && split != arguments) __builtin_trap();
    }
    return 0;
}
