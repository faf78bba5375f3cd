// fuzz-deps: zd_controller_model
// Anyone who can write into the spool chooses a request file's name and bytes. The input is the
// name, a line feed and the content: the name check, the spool reader, decoding and validation
// may refuse either, never crash, and the pass's name filter never refuses a name the reader takes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ControllerCore/Storage/ControlRecords.hpp"
#include "Support/SafeFile.hpp"
#include "ZendriftController/Model/ControlService/ControlService.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zd;
    using zd::controller::ControlService;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto cut = input.find('\n');
    const auto name = input.substr(0, cut);
    const auto content = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    const bool named = ControlService::isRequestName(name);

    try {
        const auto request = json::decodeText<core::ControlRequest>(content);
        if (name == core::ControlSpool::fileName(request.id) && !named) std::abort();
        for (const double offset : {0.0, -5.0, -5.001, 29.999, 30.0, 1e300}) {
            try {
                request.validate(request.createdAt.adding(offset));
            } catch (const core::ControllerFailure&) {
            }
        }
        (void)ControlService::milliseconds(Date::now().since(request.createdAt));
    } catch (const DecodeError&) {
    }

    if (named) {
        static const auto folder = files::TemporaryDirectory::create("zd-fuzz-spool-");
        static const auto spool = files::Directory::open(folder.path());
        try {
            spool.writeAtomic(name, content);
            (void)core::ControlSpool::readRequest(spool, name);
        } catch (const Error&) {
        }
        try {
            spool.remove(name);
        } catch (const Error&) {
        }
    }
    return 0;
}
