/*
 * Turns logind's sleep signal on the system bus into handler calls driven by an asio executor.
 * Each time the bus descriptor becomes readable, the bus is drained first, which only queues the
 * announced states; the handlers then run in the order of arrival, and the one-shot wait is armed
 * again. The inhibitor lock is a descriptor that follows the same queue.
 */
#include "Platform/SleepWatcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <systemd/sd-bus.h>

#include <vector>

namespace zd::platform {

struct SleepWatcher::Core : std::enable_shared_from_this<SleepWatcher::Core> {
    explicit Core(asio::any_io_executor executor) : descriptor(executor) {}
    // Also runs when logind() gives up half-way, with the slot or the bus still null, which both
    // unref calls accept.
    ~Core() {
        if (descriptor.is_open()) descriptor.release();  // the bus owns its descriptor
        releaseLock();
        sd_bus_slot_unref(slot);
        sd_bus_flush_close_unref(bus);
    }

    // Runs inside sd_bus_process, so it only records the state: true before sleep, false after
    // waking. The handlers wait until the drain is over.
    static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
        int sleeping = 0;
        if (sd_bus_message_read(message, "b", &sleeping) >= 0)
            static_cast<Core*>(userdata)->pending.push_back(sleeping != 0);
        return 0;
    }

    void takeLock() {
        // A second lock would overwrite the first descriptor, which nobody could then close, and
        // logind would go on waiting for it.
        if (lock >= 0) return;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", "sleep",
                               "Orvo 助手", "Recording the mode to restore before sleep", "delay") >= 0) {
            int received = -1;
            // The message owns the descriptor it carries; ours is a copy kept out of our children.
            if (sd_bus_message_read(reply, "h", &received) >= 0) lock = ::fcntl(received, F_DUPFD_CLOEXEC, 3);
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
    }
    void releaseLock() {
        // Closing the descriptor is what tells logind that the delay is over.
        if (lock >= 0) ::close(lock);
        lock = -1;
    }

    void wait() {
        descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                              [weak = weak_from_this()](const std::error_code& error) {
                                  // The wait holds no ownership, so it does not keep a dropped
                                  // watcher's core alive. While the handlers run, `self` does,
                                  // even if one of them destroys the watcher.
                                  auto self = weak.lock();
                                  if (!self || error) return;
                                  self->process();
                                  self->wait();
                              });
    }

    void process() {
        // Drained until nothing is left: messages the library has already read into its own queue
        // would not make the descriptor readable again.
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        // Taken out before any handler runs, so the loop walks a list that nothing else changes.
        auto events = std::move(pending);
        pending.clear();
        for (const bool sleeping : events) {
            if (sleeping) {
                if (willSleep) willSleep();
                releaseLock();
            } else {
                takeLock();
                if (didWake) didWake();
            }
        }
    }

    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    int lock = -1;
    asio::posix::stream_descriptor descriptor;
    std::vector<bool> pending;
    Handler willSleep;
    Handler didWake;
};

std::unique_ptr<SleepWatcher> SleepWatcher::logind(asio::any_io_executor executor, Handler willSleep, Handler didWake) {
    auto core = std::make_shared<Core>(executor);
    if (sd_bus_open_system(&core->bus) < 0) return nullptr;
    if (sd_bus_match_signal(core->bus, &core->slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager", "PrepareForSleep", &Core::onSignal, core.get()) < 0)
        return nullptr;
    // The signal is subscribed to before the lock is taken, so a sleep announced in between is
    // still queued.
    core->takeLock();
    if (core->lock < 0) return nullptr;
    const int fd = sd_bus_get_fd(core->bus);
    if (fd < 0) return nullptr;
    core->willSleep = std::move(willSleep);
    core->didWake = std::move(didWake);
    core->descriptor.assign(fd);
    // The Inhibit call may already have read signals off the socket, so they are handled before
    // the first wait. The handlers must be set by now, and one may run before this function
    // returns.
    core->process();
    core->wait();
    return std::unique_ptr<SleepWatcher>(new SleepWatcher(std::move(core)));
}

SleepWatcher::SleepWatcher(std::shared_ptr<Core> core) : core_(std::move(core)) {}

SleepWatcher::~SleepWatcher() {
    if (core_->descriptor.is_open()) core_->descriptor.cancel();
}

bool SleepWatcher::holdsDelayLock() const {
    return core_->lock >= 0;
}

}  // namespace zd::platform
