#pragma once

// One controller per user: the first start holds "controller.lock" in the storage root and
// listens on "controller.sock" (0600); a later start finds the lock taken, tells the running one
// "reopen" (or "background" when it was started in the background) and ends.

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zd::controller {

class SingleInstance {
public:
    enum class Message { reopen, background };
    static constexpr const char* lockName = "controller.lock";
    static constexpr const char* socketName = "controller.sock";
    // Set to "1" in the environment of a controller started in the background (the opener's -g).
    static constexpr const char* backgroundVariable = "ZENDRIFT_OPENED_IN_BACKGROUND";

    // Takes the lock; absent when another instance holds it. Throws when the storage root cannot
    // be made or the lock file opened.
    static std::unique_ptr<SingleInstance> claim(const std::filesystem::path& storageRoot);
    // Tells the running instance; false when none took the message within the budget (it may
    // still be starting, so connecting is retried).
    static bool handOver(const std::filesystem::path& storageRoot, Message message, double budgetSeconds = 5);
    // Whether this process was started in the background; the mark is taken out of the
    // environment, so the controller's own children do not inherit it.
    static bool takeBackgroundMark();

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Listens on the socket; the sockets live on io, each message reaches the handler on main.
    // Throws when the socket cannot be made.
    void listen(asio::io_context& io, asio::any_io_executor main, std::function<void(Message)> handler);

private:
    SingleInstance(std::filesystem::path root, int lockFd) : root_(std::move(root)), lockFd_(lockFd) {}
    struct Listener;

    std::filesystem::path root_;
    int lockFd_ = -1;
    std::shared_ptr<Listener> listener_;
};

}  // namespace zd::controller
