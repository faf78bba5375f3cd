#include <asio/io_context.hpp>

#include "Support/Async.hpp"
#include "zendriftctl/ControlCLI.hpp"

int main() {
    asio::io_context io;
    zd::runUntilComplete(io, zd::ctl::ControlCLI::main());
    return 1;  // not reached: the tool ends itself
}
