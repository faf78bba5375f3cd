// A controller process that does one thing and ends: starts the spare display through the native
// backend of the bundle it is pointed at ($ZENDRIFT_BUNDLE_ROOT) and prints "ok" or the failure's
// code. Tests check what it leaves running once it has gone.
#include <cstdio>

#include <asio/io_context.hpp>

#include "ControllerCore/Model/Failure.hpp"
#include "Tests/Fixtures/Configurations.hpp"
#include "ZendriftController/Model/NativeBackend/NativeBackend.hpp"

int main() {
    using namespace zd;
    asio::io_context io;
    auto system = controller::NativeSystem::standard(io.get_executor(), io.get_executor());
    system.journal = [](std::string_view, std::string_view) {};
    controller::NativeBackend backend(testing::realConfiguration(), system);
    try {
        runUntilComplete(io, backend.prepareDisplay(Op()));
        std::puts("ok");
        return 0;
    } catch (const core::ControllerFailure& f) {
        std::printf("%s\n", f.codeText().c_str());
    } catch (const std::exception& e) {
        std::printf("%s\n", e.what());
    }
    return 1;
}
