/*
 * Keeps the last valid pairing registry in memory and tells its owner when the registry on disk
 * changes or can no longer be read. An inotify watch on the directory gives quick notice, and a
 * repeating timer covers the times when no watch is in place; both end in the same reload through
 * the store. The work runs on one queue, while cancellation and the snapshot may be used from
 * other threads under a small lock. Handlers on the queue hold the core weakly, so a wait or timer
 * left over does not keep it alive.
 */
#include "Shared/Pairing/PairingRegistryWatcher.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <mutex>
#include <typeinfo>

#include "Shared/Pairing/PairingRegistryStore.hpp"

namespace zd::shared {

namespace fs = std::filesystem;

std::string_view description(RegistryWatcherFailureCase c) {
    switch (c) {
        case RegistryWatcherFailureCase::registryMissing: return "找不到 iPad 配对登记表，暂时保留上一次有效的记录。";
    }
    // Reached just for a value outside the enumeration; with no default case the compiler can warn
    // when a new case lacks a text.
    return {};
}

namespace {

// Names the error's type, case and payload: equal exactly for the same error value.
std::string fingerprint(const std::exception& e) {
    if (const auto* s = dynamic_cast<const RegistryStoreFailure*>(&e)) {
        // A missing payload becomes "-", so it cannot be confused with the problem numbered 0:
        // directoryUntrusted(symlink) starts "store:0:0:-:", fileUntrusted(tooLarge)
        // "store:1:-:5:".
        return "store:" + std::to_string(static_cast<int>(s->kind())) + ":" +
               (s->directoryProblem() ? std::to_string(static_cast<int>(*s->directoryProblem())) : "-") + ":" +
               (s->fileProblem() ? std::to_string(static_cast<int>(*s->fileProblem())) : "-") + ":" + s->detail();
    }
    if (const auto* r = dynamic_cast<const PairingRegistry::Failure*>(&e))
        return "registry:" + std::to_string(static_cast<int>(r->kind()));
    if (const auto* w = dynamic_cast<const PairingRegistryWatcher::Failure*>(&e))
        return "watcher:" + std::to_string(static_cast<int>(w->kind()));
    // The reference is polymorphic, so typeid gives the thrown type, and two error types with the
    // same text stay distinct.
    return std::string(typeid(e).name()) + ":" + e.what();
}

// Everything that changes "registry.json" or the directory itself.
constexpr std::uint32_t watchedEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                        IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

}  // namespace

// Shared ownership lets work already queued finish after the watcher object is gone.
struct PairingRegistryWatcher::Core : std::enable_shared_from_this<Core> {
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        friend bool operator==(const Identity&, const Identity&) = default;
    };

    // The store is declared before the path and so is initialised first: it must copy the
    // directory before the path moves it away. An interval of zero, below zero or NaN falls back
    // to the default.
    Core(fs::path directory, std::shared_ptr<Queue> queue, double fallbackInterval)
        : store(directory),
          path(std::move(directory)),
          queue(std::move(queue)),
          fallbackInterval(fallbackInterval > 0 ? fallbackInterval : defaultFallbackInterval) {}

    ~Core() { closeDirectorySource(); }

    PairingRegistryStore store;
    fs::path path;
    std::shared_ptr<Queue> queue;
    double fallbackInterval;

    // Guards only these two, which cancel() and snapshot() touch from any thread; never held while
    // a callback runs or a file is read.
    mutable std::mutex lock;
    // Held while a callback runs, so that a cancel from another thread waits for it.
    std::mutex calling;
    // On the queue: a callback is running, so one it causes runs under the same hold.
    bool inCallback = false;
    // Goes from false to true and is not reset, so a cancelled watcher cannot be started again.
    bool cancelRequested = false;
    // The last registry that loaded and validated. Read failures, a missing file and cancellation
    // leave it in place.
    std::optional<PairingRegistry> snapshotStorage;

    // The rest lives on the queue.
    bool started = false;
    std::unique_ptr<asio::posix::stream_descriptor> directorySource;
    // Raised on each install and each close, so a wait belonging to an older source can be
    // recognised: installed as 1, closed as 2, installed again as 3.
    std::uint64_t sourceGeneration = 0;
    std::optional<Identity> directoryIdentity;
    std::optional<TimerHandle> timer;
    ChangeHandler onChangeHandler;
    ReadIssueHandler onReadIssueHandler;
    // The issue last reported, so that a lasting problem is not repeated at each timer tick; a
    // successful load clears it.
    std::optional<std::string> lastIssueFingerprint;

    bool cancelled() const {
        std::lock_guard guard(lock);
        return cancelRequested;
    }
    std::optional<PairingRegistry> stored() const {
        std::lock_guard guard(lock);
        return snapshotStorage;
    }
    void keep(PairingRegistry r) {
        std::lock_guard guard(lock);
        snapshotStorage = std::move(r);
    }

    void onQueue() const { ZD_PRECONDITION(queue->isCurrent(), "the registry watcher runs only on its queue"); }

    void startLocked() {
        onQueue();
        if (cancelled() || started) return;
        started = true;
        try {
            if (auto r = store.load()) keep(std::move(*r));
        } catch (const std::exception&) {
            // Silent until someone listens.
        }
        refreshDirectorySource();
        installTimer();
    }

    // May be called again: the new callbacks replace the old ones and receive the current state as
    // an initial delivery.
    void start(ChangeHandler onChange, ReadIssueHandler onReadIssue) {
        if (cancelled()) return;
        startLocked();
        onChangeHandler = std::move(onChange);
        onReadIssueHandler = std::move(onReadIssue);
        deliverInitialState();
    }

    // Runs an owner callback unless cancelled; the owner may call back into the watcher from it.
    template <class F>
    void call(F&& callback) {
        // The mutex is not recursive, so a callback caused by another callback must not lock it a
        // second time.
        if (inCallback) {
            if (!cancelled()) callback();
            return;
        }
        std::lock_guard running(calling);
        // Checked again under the hold: a cancel may have finished while this thread waited for
        // the mutex.
        if (cancelled()) return;
        inCallback = true;
        callback();
        inCallback = false;
    }

    void changed(const std::optional<PairingRegistry>& old, const PairingRegistry& now) {
        // A copy: the owner may replace or drop the callbacks from inside.
        if (auto handler = onChangeHandler) call([&] { handler(old, now); });
    }

    void deliverInitialState() {
        onQueue();
        if (cancelled()) return;
        // The watch comes before the read, so a change made after the read still raises an event.
        refreshDirectorySource();
        loadAndDeliver(true);
    }

    void reload() {
        onQueue();
        if (cancelled()) return;
        loadAndDeliver(false);
    }

    void loadAndDeliver(bool initial) {
        std::optional<PairingRegistry> loaded;
        try {
            loaded = store.load();
        } catch (const RegistryStoreFailure& e) {
            // A missing directory counts as a missing registry and falls through to the check
            // below.
            if (e.kind() != RegistryStoreFailure::Case::directoryMissing) return report(e);
        } catch (const std::exception& e) {
            return report(e);
        }
        const auto previous = stored();
        if (!loaded) {
            // With nothing loaded before, absence is the normal state before pairing and stays
            // silent.
            if (previous) report(Failure(RegistryWatcherFailureCase::registryMissing));
            return;
        }
        lastIssueFingerprint.reset();
        if (!initial && previous == loaded) return;
        // Stored before the callback runs, so a snapshot taken inside it already shows the new
        // registry.
        keep(*loaded);
        // An initial delivery passes no old registry, even when the silent load at start had
        // already stored one.
        changed(initial ? std::nullopt : previous, *loaded);
    }

    void report(const std::exception& issue) {
        // Without a listener the fingerprint is not recorded either, so the issue can still be
        // reported once someone listens.
        if (cancelled() || !onReadIssueHandler) return;
        auto print = fingerprint(issue);
        if (print == lastIssueFingerprint) return;
        // Recorded before the callback, so a reload caused from inside it does not report the same
        // issue again.
        lastIssueFingerprint = std::move(print);
        if (auto handler = onReadIssueHandler) call([&] { handler(issue); });
    }

    // An inotify watch follows the inode, not the path. If the directory is replaced by another of
    // the same name, the device and inode differ and the watch is set up anew.
    void refreshDirectorySource() {
        onQueue();
        if (cancelled()) return;
        struct stat st {};
        // lstat does not follow a link, so a symlink in place of the directory drops the watch, in
        // line with the store's refusal of links.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            closeDirectorySource();
            directoryIdentity.reset();
            return;
        }
        const Identity identity{st.st_dev, st.st_ino};
        if (!directorySource) {
            installDirectorySource();
        } else if (directoryIdentity != identity) {
            closeDirectorySource();
            installDirectorySource();
        }
        directoryIdentity = identity;
    }

    void installDirectorySource() {
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) return;  // the timer keeps reloading; the next refresh tries again
        if (::inotify_add_watch(fd, path.c_str(), watchedEvents) < 0) {
            ::close(fd);
            return;
        }
        // The descriptor object owns fd from here on; closing it also ends the inotify watch.
        directorySource = std::make_unique<asio::posix::stream_descriptor>(queue->executor(), fd);
        awaitEvents(++sourceGeneration);
    }

    // Arms a single wait, which eventArrived renews after handling it.
    void awaitEvents(std::uint64_t generation) {
        std::weak_ptr<Core> weak = weak_from_this();
        directorySource->async_wait(asio::posix::stream_descriptor::wait_read,
                                    [weak, generation](const std::error_code& error) {
                                        const auto core = weak.lock();
                                        if (!core || error) return;
                                        core->eventArrived(generation);
                                    });
    }

    void eventArrived(std::uint64_t generation) {
        if (cancelled() || !directorySource || generation != sourceGeneration) return;
        // What happened does not matter, only that something did.
        char buffer[4096];
        // Reads until the non-blocking descriptor is empty; events left behind would make the next
        // wait complete at once.
        while (::read(directorySource->native_handle(), buffer, sizeof buffer) > 0) {
        }
        refreshDirectorySource();
        reload();
        // If the refresh replaced the source, installing the new one has already armed its wait,
        // and this older generation must not add a second.
        if (directorySource && generation == sourceGeneration && !cancelled()) awaitEvents(generation);
    }

    void closeDirectorySource() {
        if (!directorySource) return;
        ++sourceGeneration;
        std::error_code ignored;
        directorySource->close(ignored);
        directorySource.reset();
    }

    void installTimer() {
        if (timer) return;
        std::weak_ptr<Core> weak = weak_from_this();
        timer = queue->after(fallbackInterval, [weak] {
            const auto core = weak.lock();
            if (!core || core->cancelled()) return;
            // The timer fires once. It has to be cleared first, because installTimer does nothing
            // while one is set, and it is renewed before the reload so that a cancel from a
            // callback also stops the new one.
            core->timer.reset();
            core->installTimer();
            core->refreshDirectorySource();
            core->reload();
        });
    }

    void cancelLocked() {
        onQueue();
        closeDirectorySource();
        directoryIdentity.reset();
        if (timer) timer->cancel();
        timer.reset();
        onChangeHandler = nullptr;
        onReadIssueHandler = nullptr;
    }

    void cancel() {
        {
            // The flag is set before waiting below, so a callback that has not yet begun sees it
            // and does not run.
            std::lock_guard guard(lock);
            cancelRequested = true;
        }
        if (queue->isCurrent()) {
            cancelLocked();
            return;
        }
        // Off the queue: a callback running there ends first; the rest is let go in its next turn.
        { std::lock_guard running(calling); }
        queue->async([core = shared_from_this()] { core->cancelLocked(); });
    }
};

namespace {

// At once on the watcher's queue, else in its next turn.
template <class F>
void onWatcherQueue(const std::shared_ptr<PairingRegistryWatcher::Core>& core, F work) {
    if (core->queue->isCurrent()) {
        work(*core);
        return;
    }
    core->queue->async([core, work = std::move(work)]() mutable { work(*core); });
}

}  // namespace

PairingRegistryWatcher::PairingRegistryWatcher(fs::path directory, std::shared_ptr<Queue> queue,
                                               double fallbackInterval)
    : core_(std::make_shared<Core>(std::move(directory), std::move(queue), fallbackInterval)) {
    // Started here and not in the constructor of Core, because weak_from_this works only once the
    // shared pointer exists.
    onWatcherQueue(core_, [](Core& core) { core.startLocked(); });
}

PairingRegistryWatcher::PairingRegistryWatcher(fs::path directory, std::shared_ptr<Queue> queue,
                                               double fallbackInterval, ChangeHandler onChange,
                                               ReadIssueHandler onReadIssue)
    : PairingRegistryWatcher(std::move(directory), std::move(queue), fallbackInterval) {
    // On the queue this runs at once, so the callbacks can be called before the constructor
    // returns.
    start(std::move(onChange), std::move(onReadIssue));
}

PairingRegistryWatcher::~PairingRegistryWatcher() { core_->cancel(); }

void PairingRegistryWatcher::start(ChangeHandler onChange, ReadIssueHandler onReadIssue) {
    onWatcherQueue(core_, [onChange = std::move(onChange), onReadIssue = std::move(onReadIssue)](Core& core) mutable {
        core.start(std::move(onChange), std::move(onReadIssue));
    });
}

void PairingRegistryWatcher::start() {
    onWatcherQueue(core_, [](Core& core) { core.startLocked(); });
}

void PairingRegistryWatcher::cancel() { core_->cancel(); }

std::optional<PairingRegistry> PairingRegistryWatcher::snapshot() const { return core_->stored(); }

// Identifiers in the old registry that the new one lacks: from A, B to B, C the result is A.
// Without an old registry nothing counts as removed.
std::set<std::string> PairingRegistryWatcher::removedDeviceIDs(const std::optional<PairingRegistry>& old,
                                                               const PairingRegistry& now) {
    std::set<std::string> removed;
    if (!old) return removed;
    for (const auto& d : old->devices) removed.insert(d.deviceID);
    for (const auto& d : now.devices) removed.erase(d.deviceID);
    return removed;
}

}  // namespace zd::shared
