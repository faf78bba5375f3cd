// The controller program: one per user. A second start hands over to the running one ("reopen",
// or "background" when the opener started it in the background) and ends with status 0; the
// updater's relaunch instead waits, bounded, for the old controller to let go of the lock.
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Platform/ProcessInfo.hpp"
#include "Platform/SessionBus.hpp"
#include "Support/Signals.hpp"
#include "ZendriftController/App/Update/UpdateRelaunch.hpp"
#include "ZendriftController/App/Qt/SingleInstance.hpp"
#include "ZendriftController/App/Qt/ZendriftApp.hpp"

Q_IMPORT_QML_PLUGIN(Zendrift_ViewsPlugin)
Q_IMPORT_QML_PLUGIN(Zendrift_DesignPlugin)

namespace {

// Qt's threads are detached: one that Qt has ended and waited for lets go of its thread data only
// as it leaves, through a key that Qt's library deletes with its own end at exit, and a thread
// still leaving then keeps that data for good (on a loaded machine the D-Bus connection's thread,
// which Qt ends at exit; the leak check reports it). Registered before Qt makes a thread, this
// runs at exit once Qt has ended its threads and before the libraries end, and waits for them to
// have left.
void awaitQtThreadsLeft() {
    zd::awaitOnlyThread(2.0);
}

}  // namespace

int main(int argc, char** argv) {
    // A SIGTERM or SIGINT during the start waits for it: the application takes them as an
    // explicit quit once it can end in order, where their default action would end it at once.
    zd::catchEndingSignals();
    zd::keepSessionBusFromAutolaunching();
    std::atexit(awaitQtThreadsLeft);
    using zd::controller::SingleInstance;
    const bool background = SingleInstance::takeBackgroundMark();
    std::unique_ptr<SingleInstance> instance;
    try {
        const auto root = zd::core::ControllerStorage::root();
        const auto claim = [&root] { return SingleInstance::claim(root); };
        instance = zd::controller::update::UpdateRelaunch::isRelaunch()
                       ? zd::controller::update::UpdateRelaunch::awaitLock(claim)
                       : claim();
        if (!instance) {
            const auto message = background ? SingleInstance::Message::background : SingleInstance::Message::reopen;
            if (!SingleInstance::handOver(root, message)) std::fputs("Orvo 助手已在运行，但没有回应。\n", stderr);
            return 0;
        }
    } catch (const std::exception& e) {
        // Without the storage root the controller cannot keep its state; say why.
        std::fprintf(stderr, "Orvo 助手无法启动：%s\n", e.what());
        return 1;
    }
    zd::controller::ZendriftApp app(argc, argv, std::move(instance), background);
    return app.run();
}
