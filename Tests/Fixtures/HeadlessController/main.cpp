// A headless controller for end-to-end tests: the app model, its heartbeat timer (which serves the
// control-request spool) and the demo or native backend on one io_context, with a shell that
// answers like a desktop without a login item or hot keys (or, with ZD_HEADLESS_SHELL=system, the
// application's own login item and hot keys on $DISPLAY). It writes one "started" event line with
// the model's start state, serves until SIGTERM or SIGINT, then writes "stopped", flushes the
// journal and exits 0.
//
// With ZD_HEADLESS_PAIRING=<folder> it also makes a pairing code at start, as the setup view's
// button does: its window writes the image the code view is given, pixel for pixel, to
// <folder>/code.pgm and says "pairingShown" with the picture's path and what the view shows
// beside it (the Mac's name, the seconds left). Every change of the code or
// of the paired iPads is a "pairing" line with what the views would show. SIGUSR1 stands for a
// person removing every paired iPad in the paired-devices view; "removed" follows.
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>
#include <vector>

#include "ControllerCore/Storage/RuntimeJournal.hpp"
#include "Support/Async.hpp"
#include "Support/Clock.hpp"
#include "Support/Json.hpp"
#include "Support/Output.hpp"
#include "Support/Published.hpp"
#include "Support/Runtime.hpp"
#include "ZendriftController/App/SystemAppShell.hpp"
#include "ZendriftController/Model/AppModel/AppModel.hpp"
#include "ZendriftController/Model/AppModel/ConnectionSetupAdapter.hpp"
#include "ZendriftController/Model/ControlService/ControlService.hpp"

using namespace zd;

namespace {

Json startState(const controller::AppModel& model) {
    return Json{{"configuration", model.setup().configuration().toJson()},
                {"readIssue", model.setup().configurationReadIssue()},
                {"backend", model.engine()->sharedBackend() == model.demo() ? "demo" : "native"},
                {"showSetup", model.setup().showSetup()},
                {"automaticSuspended", model.automatic().automaticSuspended()},
                {"notice", model.userNoticeState().text},
                {"sleepWatched", model.recoveryActions().sleepWatcher() != nullptr}};
}

void writePicture(const controller::QRImage& image, const std::filesystem::path& file) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "P5\n" << image.size << " " << image.size << "\n255\n";
    out.write(reinterpret_cast<const char*>(image.pixels.data()), static_cast<std::streamsize>(image.pixels.size()));
}

class PictureWindow final : public controller::PairingWindowController {
public:
    PictureWindow(std::weak_ptr<controller::ConnectionSetup> setup, std::filesystem::path folder)
        : setup_(std::move(setup)), folder_(std::move(folder)) {}
    void show() override {
        const auto setup = setup_.lock();
        if (!setup || !setup->qrImage->has_value()) return;
        const auto file = folder_ / "code.pgm";
        writePicture(**setup->qrImage, file);
        Json shown{{"picture", file.string()}};
        if (const auto& ticket = *setup->invitation) {
            shown["macName"] = ticket->macName;
            shown["expiresIn"] = ticket->expiresAt.since(systemClock()->wall());
        }
        output::writeEvent("pairingShown", shown);
    }
    void close() override {
        if (handler_) handler_();
    }
    void onClosed(std::function<void()> handler) override { handler_ = std::move(handler); }

private:
    std::weak_ptr<controller::ConnectionSetup> setup_;
    std::filesystem::path folder_;
    std::function<void()> handler_;
};

Json pairingState(const controller::ConnectionSetup& setup) {
    Json devices = Json::array();
    for (const auto& row : *setup.pairedDevices) devices.push_back(Json{{"deviceID", row.deviceID}, {"name", row.name}});
    return Json{{"notice", *setup.notice},
                {"code", setup.invitation->has_value()},
                {"consumed", *setup.pairingConsumed},
                {"confirmed", *setup.pairingConfirmed},
                {"busy", *setup.busy},
                {"pairedDevices", devices}};
}

Awaitable<void> removeAll(std::shared_ptr<controller::ConnectionSetup> setup) {
    const auto rows = *setup->pairedDevices;
    for (const auto& row : rows) {
        auto removing = setup->removePairedDevice(row.deviceID, false);
        co_await std::move(removing);
    }
    output::writeEvent("removed", pairingState(*setup));
}

}  // namespace

int main() {
    // The host's executors, ended in one order at the end.
    Runtime runtime;
    asio::io_context& io = runtime.mainContext();
    const auto executors = runtime.executors();
    // Handled from before the first line, so a test may end the host as soon as it has read it.
    asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](const std::error_code&, int) { io.stop(); });
    const auto journal =
        core::RuntimeJournal::standard(executors.makeBlockingQueue(std::string(core::RuntimeJournal::queueLabel)));
    core::RuntimeJournal::install(journal);
    auto environment = controller::AppModelEnvironment::standard(executors);
    if (const char* shell = std::getenv("ZD_HEADLESS_SHELL"); shell && std::string_view(shell) == "system") {
        controller::SystemAppShell::Options options;
        options.main = io.get_executor();
        options.terminate = [&io] { io.stop(); };
        environment.shell = std::make_shared<controller::SystemAppShell>(std::move(options));
    }
    const char* pairingFolder = std::getenv("ZD_HEADLESS_PAIRING");
    if (pairingFolder && *pairingFolder) {
        environment.makeConnections = [executors, folder = std::filesystem::path(pairingFolder)](
                                          std::shared_ptr<controller::Presenter> presenter) {
            auto system = controller::ConnectionSetupSystem::standard(executors);
            system.presenter = std::move(presenter);
            system.pairingWindow = [folder](std::weak_ptr<controller::ConnectionSetup> setup) {
                return std::make_shared<PictureWindow>(std::move(setup), folder);
            };
            return std::make_shared<controller::ConnectionSetupAdapter>(
                controller::ConnectionSetup::make(executors.main, std::move(system)));
        };
    }
    auto model = controller::AppModel::make(std::move(environment));
    controller::ControlService::install(*model);
    output::writeEvent("started", startState(*model));

    std::vector<Subscription> watched;
    Task<void> pairing;
    auto setup = dynamic_cast<controller::ConnectionSetupAdapter&>(model->connections()).setup();
    const auto report = [weak = std::weak_ptr(setup)] {
        if (auto s = weak.lock()) output::writeEvent("pairing", pairingState(*s));
    };
    watched.push_back(setup->pairedDevices.observe([report](const auto&) { report(); }));
    watched.push_back(setup->pairingConsumed.observe([report](const auto&) { report(); }));
    watched.push_back(setup->pairingConfirmed.observe([report](const auto&) { report(); }));
    watched.push_back(setup->notice.observe([report](const auto&) { report(); }));
    // The list as the setup view reads it when it appears (else only the seen timer refreshes it).
    setup->refreshPairedDevices();
    asio::signal_set removal(io, SIGUSR1);
    Task<void> removing;
    std::function<void()> armRemoval = [&] {
        removal.async_wait([&](const std::error_code& error, int) {
            if (error) return;
            removing = spawn(io.get_executor(), Op(systemClock()), [setup](Op) { return removeAll(setup); });
            armRemoval();
        });
    };
    armRemoval();
    if (pairingFolder && *pairingFolder) {
        pairing = spawn(io.get_executor(), Op(systemClock()), [setup, report](Op) -> Awaitable<void> {
            return [](std::shared_ptr<controller::ConnectionSetup> s, std::function<void()> done) -> Awaitable<void> {
                auto preparing = s->preparePairing(false);
                co_await std::move(preparing);
                s->showPairing();
                done();
            }(setup, report);
        });
    }
    io.run();
    removal.cancel();
    watched.clear();
    // The end: the model lets go of its work (its end cancels its tasks and stops its listeners),
    // the journal queues its last lines, then the runtime cancels, drains and joins.
    setup.reset();
    output::writeEvent("stopped");
    model.reset();
    journal->flush();
    runtime.shutdown();
    core::RuntimeJournal::install(nullptr);
    return 0;
}
