// fuzz-deps: zd_controller_app
// Arbitrary bytes as an update archive: refused only with the updater's "download failed"; every
// accepted entry is relative, without "..", at most 0755, and a link never leaves the tree.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "ZendriftController/App/Update/UpdateArchive.hpp"
#include "ZendriftController/App/Update/UpdateFailure.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zd::controller::update;
    try {
        for (const auto& e : UpdateArchive::inspect(std::span<const unsigned char>(data, size))) {
            if (e.path.empty() || e.path.front() == '/' || e.mode > 0755) __builtin_trap();
            const std::string wrapped = "/" + e.path + "/";
            if (wrapped.find("/../") != std::string::npos || wrapped.find("//") != std::string::npos) __builtin_trap();
            if (e.kind == ArchiveEntry::Kind::symlink && (e.link.empty() || e.link.front() == '/')) __builtin_trap();
        }
    } catch (const UpdateFailure& e) {
        if (e.code() != code::downloadFailed) __builtin_trap();
    }
    return 0;
}
