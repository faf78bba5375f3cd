#pragma once

// Observable state for the objects that live on one executor: a signal and a value that notifies
// its observers on every assignment. Neither is thread-safe; use them on their owner's executor.

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace zd {

// Disconnects its slot when dropped or reset.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> disconnect) : disconnect_(std::move(disconnect)) {}
    Subscription(Subscription&& other) noexcept : disconnect_(std::exchange(other.disconnect_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            reset();
            disconnect_ = std::exchange(other.disconnect_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }

    void reset() {
        if (auto d = std::exchange(disconnect_, nullptr)) d();
    }

private:
    std::function<void()> disconnect_;
};

template <class... Args>
class Signal {
public:
    using Slot = std::function<void(const Args&...)>;

    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    [[nodiscard]] Subscription connect(Slot slot) {
        auto entry = std::make_shared<Entry>(Entry{std::move(slot), true});
        slots_->push_back(entry);
        std::weak_ptr<Slots> weakSlots = slots_;
        std::weak_ptr<Entry> weakEntry = entry;
        return Subscription([weakSlots, weakEntry] {
            auto e = weakEntry.lock();
            if (!e) return;
            e->connected = false;
            if (auto slots = weakSlots.lock()) std::erase(*slots, e);
        });
    }

    // Calls every slot connected before the call began and still connected when its turn comes.
    void emit(const Args&... args) const {
        const auto snapshot = *slots_;
        for (const auto& entry : snapshot)
            if (entry->connected) entry->slot(args...);
    }

    std::size_t slotCount() const { return slots_->size(); }

private:
    struct Entry {
        Slot slot;
        bool connected;
    };
    using Slots = std::vector<std::shared_ptr<Entry>>;
    std::shared_ptr<Slots> slots_ = std::make_shared<Slots>();
};

template <class T>
class Published {
public:
    Published() = default;
    explicit Published(T initial) : value_(std::move(initial)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& get() const { return value_; }
    const T& operator*() const { return value_; }
    const T* operator->() const { return &value_; }

    // Every assignment notifies, even of an equal value.
    Published& operator=(T value) {
        set(std::move(value));
        return *this;
    }
    void set(T value) {
        value_ = std::move(value);
        changed_.emit(value_);
    }

    // Called with the new value after each assignment (not with the current one).
    [[nodiscard]] Subscription observe(std::function<void(const T&)> observer) {
        return changed_.connect(std::move(observer));
    }

private:
    T value_{};
    Signal<T> changed_;
};

}  // namespace zd
