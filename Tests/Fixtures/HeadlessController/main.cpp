// A headless controller for end-to-end tests: the app model, its heartbeat timer (which serves the
// control-request spool) and the demo or native backend on one io_context, with a shell that
// answers like a desktop without a login item or hot keys (or, with ZD_HEADLESS_SHELL=system, the
// application's own login item and hot keys on $DISPLAY). It writes one "started" event line with
// the model's start state, serves until SIGTERM or SIGINT, then writes "stopped", flushes the
// journal and exits 0.
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "ControllerCore/Storage/RuntimeJournal.hpp"
#include "Support/Json.hpp"
#include "Support/Output.hpp"
#include "ZendriftController/App/SystemAppShell.hpp"
#include "ZendriftController/Model/AppModel/AppModel.hpp"
#include "ZendriftController/Model/ControlService/ControlService.hpp"

using namespace zd;

namespace {

Json startState(const controller::AppModel& model) {
    return Json{{"configuration", model.configuration().toJson()},
                {"readIssue", model.configurationReadIssue()},
                {"backend", model.engine()->sharedBackend() == model.demo() ? "demo" : "native"},
                {"showSetup", model.showSetup()},
                {"automaticSuspended", model.automaticSuspended()},
                {"notice", model.userNoticeState().text},
                {"sleepWatched", model.sleepWatcher() != nullptr}};
}

}  // namespace

int main() {
    asio::io_context io;
    // Handled from before the first line, so a test may end the host as soon as it has read it.
    asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](const std::error_code&, int) { io.stop(); });
    auto environment = controller::AppModelEnvironment::standard(io.get_executor(), io.get_executor());
    if (const char* shell = std::getenv("ZD_HEADLESS_SHELL"); shell && std::string_view(shell) == "system") {
        controller::SystemAppShell::Options options;
        options.main = io.get_executor();
        options.terminate = [&io] { io.stop(); };
        environment.shell = std::make_shared<controller::SystemAppShell>(std::move(options));
    }
    auto model = controller::AppModel::make(std::move(environment));
    controller::ControlService::install(*model);
    output::writeEvent("started", startState(*model));
    io.run();

    output::writeEvent("stopped");
    model.reset();
    core::RuntimeJournal::shared().flush();
    return 0;
}
