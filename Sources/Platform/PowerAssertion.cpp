/*
 * Creates and releases power assertions by one of two routes, chosen afresh at each call: a
 * simulated store when its power state can be read, otherwise the real system. On the real route a
 * timed assertion is a logind inhibitor descriptor kept in a process-wide registry, and closing
 * that descriptor gives the lock up. Release, the creator's timer and the sweep at the start of
 * each add or release all end entries there under one mutex. A user-activity declaration gets a
 * registry entry without a descriptor, so its identifier is released in the same way.
 */
#include "Platform/PowerAssertion.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "SimWorld/Power.hpp"
#include "SimWorld/SimStore.hpp"
#include "Support/Clock.hpp"

namespace zd::platform::PowerAssertion {

namespace {

constexpr double minimumTimeout = 0.1;
// Two seconds, so that an unresponsive logind cannot hold the caller for the bus library's default
// time.
constexpr std::uint64_t callTimeoutMicroseconds = 2'000'000;

const char* kindName(Kind kind) { return kind == Kind::preventIdleDisplaySleep ? "idle" : "sleep"; }

// The assertions this process holds, each an inhibitor's descriptor and when its time-out passes.
// A lapse is timed on the executor its creator gave; without one, or should that timer never
// run, it is applied at the next call.
class Registry {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // Deliberately not destroyed: timer handlers hold a bare pointer to it and may still run while
    // the program shuts down.
    static Registry& shared() {
        static Registry* registry = new Registry();
        return *registry;
    }

    // Takes over the descriptor, which is closed on release or lapse; -1 stands for an entry
    // without one.
    std::uint32_t add(int fd, std::optional<Deadline> deadline, const asio::any_io_executor& timers) {
        std::uint32_t id = 0;
        {
            std::lock_guard lock(mutex_);
            lapseLocked();
            id = next_++;
            held_[id] = Held{fd, deadline};
        }
        if (deadline && timers) {
            // The handler holds the timer's own shared pointer, which keeps it alive until the
            // wait completes. An early release does not cancel it; the late lapse(id) then finds
            // no entry, since identifiers count upwards.
            auto timer = std::make_shared<asio::steady_timer>(timers, *deadline);
            timer->async_wait([this, id, timer](const std::error_code& error) {
                if (!error) lapse(id);
            });
        }
        return id;
    }

    std::int32_t release(std::uint32_t id) {
        std::lock_guard lock(mutex_);
        // Sweeping first makes an assertion whose time has passed answer -ENOENT, even if its
        // timer has not run yet.
        lapseLocked();
        const auto it = held_.find(id);
        if (it == held_.end()) return -ENOENT;
        if (it->second.fd >= 0) ::close(it->second.fd);
        held_.erase(it);
        return 0;
    }

private:
    struct Held {
        int fd = -1;
        std::optional<Deadline> deadline;
    };

    void lapse(std::uint32_t id) {
        std::lock_guard lock(mutex_);
        const auto it = held_.find(id);
        if (it == held_.end() || !it->second.deadline) return;
        if (it->second.fd >= 0) ::close(it->second.fd);
        held_.erase(it);
    }

    // The caller must hold the mutex. Erasing returns the next iterator, so the loop steps forward
    // only past entries it keeps.
    void lapseLocked() {
        const auto now = std::chrono::steady_clock::now();
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->second.deadline && *it->second.deadline <= now) {
                if (it->second.fd >= 0) ::close(it->second.fd);
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex mutex_;
    std::map<std::uint32_t, Held> held_;
    std::uint32_t next_ = 1;
};

std::optional<sim::SimStore> simulation() {
    sim::registerBuiltInServices();
    try {
        auto store = sim::SimStore::fromEnvironment();
        // A store without a power state is not used, so the call goes to the real system.
        if (store.read(sim::PowerState::service)) return store;
    } catch (const std::exception&) {
        // No readable simulation: the real power manager serves.
    }
    return std::nullopt;
}

std::int32_t simulatedCreate(const sim::SimStore& store, const char* kind, std::string_view name,
                             std::optional<double> timeout, std::uint32_t& id) {
    std::int32_t result = 0;
    try {
        store.modify<sim::PowerState>([&](sim::PowerState& s) {
            // A kind set to fail records nothing and leaves the caller's `id` as it was.
            if (s.failing == kind) {
                result = s.failCode;
                return;
            }
            id = s.nextAssertion++;
            std::optional<double> expires;
            // The expiry is an absolute uptime: a 5-second time-out made at uptime 100 is stored
            // as 105.
            if (timeout) expires = systemClock()->uptime() + *timeout;
            s.assertions.push_back(sim::PowerAssertionRecord{id, kind, std::string(name), expires});
        });
    } catch (const std::exception&) {
        return -EIO;
    }
    return result;
}

// An inhibitor lock from logind; its descriptor, or a negative errno.
int inhibit(const char* what, std::string_view who, std::string_view why) {
    sd_bus* bus = nullptr;
    int rc = sd_bus_open_system(&bus);
    if (rc < 0) return rc;
    sd_bus_set_method_call_timeout(bus, callTimeoutMicroseconds);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The views need not end in a null byte, so they are copied into strings; these temporaries
    // live until the call has returned.
    rc = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                            "Inhibit", &error, &reply, "ssss", what, std::string(who).c_str(), std::string(why).c_str(),
                            "block");
    // Starts as the call's own result, which is the answer if the call failed without filling in
    // `error`.
    int fd = rc;
    if (rc >= 0) {
        int received = -1;
        rc = sd_bus_message_read(reply, "h", &received);
        // The message owns the descriptor it carries; ours is a copy kept out of our children.
        fd = rc < 0 ? rc : ::fcntl(received, F_DUPFD_CLOEXEC, 3);
        if (fd < 0 && rc >= 0) fd = -errno;
    } else if (sd_bus_error_is_set(&error)) {
        fd = -sd_bus_error_get_errno(&error);
        // A zero here would pass for a valid descriptor, so it becomes a general I/O error.
        if (fd == 0) fd = -EIO;
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return fd;
}

void wakeDisplay() {
    Display* display = ::XOpenDisplay(nullptr);
    if (!display) return;  // no X display here: nothing to wake
    ::XResetScreenSaver(display);
    int event = 0, error = 0;
    // Not every X server has DPMS or a display capable of it, so both are asked before the level
    // is forced.
    if (::DPMSQueryExtension(display, &event, &error) && ::DPMSCapable(display)) ::DPMSForceLevel(display, DPMSModeOn);
    ::XFlush(display);
    ::XCloseDisplay(display);
}

}  // namespace

std::int32_t create(Kind kind, std::string_view name, std::string_view details, double timeoutSeconds,
                    std::uint32_t& id, const asio::any_io_executor& timers) {
    // Zero and negative time-outs become 0.1 s on both routes.
    const double timeout = std::max(timeoutSeconds, minimumTimeout);
    if (const auto store = simulation()) return simulatedCreate(*store, kindName(kind), name, timeout, id);
    const int fd = inhibit(kindName(kind), name, details);
    if (fd < 0) return fd;
    // Measured on the steady clock, so setting the wall clock neither shortens nor extends the
    // assertion.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
    id = Registry::shared().add(fd, deadline, timers);
    return 0;
}

std::int32_t declareUserActivity(std::string_view name, std::uint32_t& id) {
    if (const auto store = simulation()) return simulatedCreate(*store, "activity", name, std::nullopt, id);
    wakeDisplay();
    // No descriptor and no deadline: the entry holds no lock and stays until it is released, so
    // that release() succeeds once for this identifier.
    id = Registry::shared().add(-1, std::nullopt, {});
    return 0;
}

std::int32_t release(std::uint32_t id) {
    if (const auto store = simulation()) {
        // Stays -ENOENT unless the search below finds the record.
        std::int32_t result = -ENOENT;
        try {
            store->modify<sim::PowerState>([&](sim::PowerState& s) {
                const auto it = std::find_if(s.assertions.begin(), s.assertions.end(),
                                             [&](const sim::PowerAssertionRecord& a) { return a.id == id; });
                if (it == s.assertions.end()) return;
                result = 0;
                s.assertions.erase(it);
            });
        } catch (const std::exception&) {
            return -EIO;
        }
        return result;
    }
    return Registry::shared().release(id);
}

}  // namespace zd::platform::PowerAssertion
