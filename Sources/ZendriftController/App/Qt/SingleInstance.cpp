/*
 * Lets one controller run per storage root by means of a file lock, and has a later start pass a
 * one-word message to the holder over a local socket. The winner of claim goes on to listen; a
 * loser calls handOver, which writes its word and a newline. The Listener accepts and reads on io
 * and posts a recognised message to main, where the handler runs. The lock must be held before
 * listen, which deletes whatever socket file it finds.
 */
#include "ZendriftController/App/Qt/SingleInstance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <istream>
#include <system_error>
#include <thread>

#include "Support/SafeFile.hpp"

namespace zd::controller {

namespace {

std::string instanceWord(SingleInstance::Message m) {
    return m == SingleInstance::Message::background ? "background" : "reopen";
}

}  // namespace

struct SingleInstance::Listener : std::enable_shared_from_this<SingleInstance::Listener> {
    Listener(asio::io_context& io, asio::any_io_executor main, std::function<void(Message)> handler)
        : acceptor(io), main(std::move(main)), handler(std::move(handler)) {}

    void accept() {
        auto self = shared_from_this();
        acceptor.async_accept([self](std::error_code error, asio::local::stream_protocol::socket socket) {
            if (error) {
                // A failed accept starts the next one, unless the acceptor was closed: that ends
                // the chain and drops its reference to the listener.
                if (error != asio::error::operation_aborted && self->acceptor.is_open()) self->accept();
                return;
            }
            self->read(std::make_shared<asio::local::stream_protocol::socket>(std::move(socket)));
            // Does not wait for the read, so a client that connects and stays silent holds up no
            // other.
            self->accept();
        });
    }

    void read(std::shared_ptr<asio::local::stream_protocol::socket> socket) {
        // Holds at most 64 bytes: without a newline within them the read ends in an error and the
        // message is dropped.
        auto buffer = std::make_shared<asio::streambuf>(64);
        auto self = shared_from_this();
        asio::async_read_until(*socket, *buffer, '\n', [self, socket, buffer](std::error_code error, std::size_t) {
            if (error) return;
            std::istream in(buffer.get());
            std::string word;
            std::getline(in, word);
            std::optional<Message> message;
            if (word == "reopen") message = Message::reopen;
            if (word == "background") message = Message::background;
            if (!message) return;
            asio::post(self->main, [self, m = *message] {
                // The destructor empties the handler, so a message still queued on main by then
                // does nothing.
                if (self->handler) self->handler(m);
            });
        });
    }

    asio::local::stream_protocol::acceptor acceptor;
    asio::any_io_executor main;
    std::function<void(Message)> handler;
};

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::filesystem::path& storageRoot) {
    // Only the lock's fate matters here, so it is taken without waiting; the shared FileLock
    // always waits.
    const auto folder = files::ensureDirectory(storageRoot);
    const auto path = storageRoot / lockName;
    // flock belongs to the open file, so without O_CLOEXEC a program started from here could keep
    // the lock taken after this process ends. O_NOFOLLOW refuses a symbolic link under this name.
    const int fd = ::openat(folder.fd(), lockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "无法打开锁文件 " + path.string());
    ::fchmod(fd, 0600);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<SingleInstance>(new SingleInstance(storageRoot, fd));
}

bool SingleInstance::handOver(const std::filesystem::path& storageRoot, Message message, double budgetSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(budgetSeconds);
    const std::string line = instanceWord(message) + "\n";
    asio::io_context io;
    for (;;) {
        // A fresh socket for each try. The deadline is checked after the try, so even a budget of
        // 0 makes one; 5 seconds with 50 ms pauses allow about 100. True means the line was
        // written, not that the handler has run.
        asio::local::stream_protocol::socket socket(io);
        std::error_code error;
        socket.connect(asio::local::stream_protocol::endpoint((storageRoot / socketName).string()), error);
        if (!error) asio::write(socket, asio::buffer(line), error);
        if (!error) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The running instance holds the lock before it listens; give it a moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool SingleInstance::takeBackgroundMark() {
    const char* value = std::getenv(backgroundVariable);
    const bool marked = value && std::string(value) == "1";
    ::unsetenv(backgroundVariable);
    return marked;
}

SingleInstance::~SingleInstance() {
    if (listener_) {
        std::error_code ignored;
        listener_->acceptor.close(ignored);
        listener_->handler = nullptr;
        // Removed while the lock is still held: once it is released, a new holder may have bound
        // its own socket at this path.
        std::filesystem::remove(root_ / socketName, ignored);
    }
    if (lockFd_ >= 0) ::close(lockFd_);
}

void SingleInstance::listen(asio::io_context& io, asio::any_io_executor main, std::function<void(Message)> handler) {
    const auto path = root_ / socketName;
    // A socket left by a controller that ended without cleaning up; the lock says it is gone.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    listener_ = std::make_shared<Listener>(io, std::move(main), std::move(handler));
    const asio::local::stream_protocol::endpoint endpoint(path.string());
    listener_->acceptor.open(endpoint.protocol());
    std::error_code error;
    listener_->acceptor.bind(endpoint, error);
    if (error) throw std::system_error(error, "无法监听 " + path.string());
    // The storage root is the user's alone (0700); the socket is narrowed too.
    ::chmod(path.c_str(), 0600);
    listener_->acceptor.listen();
    asio::post(io, [l = listener_] { l->accept(); });
}

}  // namespace zd::controller
