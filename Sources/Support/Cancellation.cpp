#include "Support/Cancellation.hpp"

#include <map>
#include <mutex>
#include <vector>

namespace zd {

const char* Cancelled::what() const noexcept { return "操作已取消"; }

bool isCancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const Cancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

struct CancelToken::State {
    std::mutex mutex;
    bool cancelled = false;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    // A child's link to its parent; the parent holds the child only weakly.
    Registration parentLink;

    void cancel() {
        std::vector<std::function<void()>> run;
        {
            std::lock_guard lock(mutex);
            if (cancelled) return;
            cancelled = true;
            for (auto& [id, callback] : callbacks) run.push_back(std::move(callback));
            callbacks.clear();
        }
        for (auto& callback : run) callback();
    }
};

CancelToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = other.id_;
    }
    return *this;
}

CancelToken::Registration::~Registration() { reset(); }

void CancelToken::Registration::reset() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->callbacks.erase(id_);
    }
    state_.reset();
}

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

CancelToken CancelToken::child() const {
    CancelToken result;
    std::weak_ptr<State> weak = result.state_;
    result.state_->parentLink = onCancel([weak] {
        if (auto child = weak.lock()) child->cancel();
    });
    return result;
}

void CancelToken::cancel() const { state_->cancel(); }

bool CancelToken::isCancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

void CancelToken::throwIfCancelled() const {
    if (isCancelled()) throw Cancelled();
}

CancelToken::Registration CancelToken::onCancel(std::function<void()> callback) const {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled) {
            const auto id = state_->nextId++;
            state_->callbacks.emplace(id, std::move(callback));
            return Registration(state_, id);
        }
    }
    callback();
    return {};
}

}  // namespace zd
