#pragma once

// The fuzz input as what an iPad sends on its connection before it ends its stream, received by a
// Connection on a queue driven by hand. Each input comes over a local socket pair of its own, so a
// long campaign uses up no ports.

#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <span>
#include <thread>

#include "Shared/Net/Connection.hpp"
#include "Shared/Net/detail/Socket.hpp"
#include "Support/VirtualRuntime.hpp"

namespace zd::fuzzing {

class LoopbackFeed {
public:
    static LoopbackFeed& shared() {
        static LoopbackFeed feed;
        return feed;
    }

    // The bridge's end of a connection that carries exactly these bytes, then the end of the stream.
    // The iPad's end stays open (for what the bridge sends) until the next input.
    std::shared_ptr<shared::net::Connection> connectionCarrying(std::span<const std::uint8_t> bytes) {
        closeIPadEnd();
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
        ipadEnd_ = ends[1];
        // Well within the socket buffers, so the write never waits for a reader.
        const std::size_t size = std::min<std::size_t>(bytes.size(), 64 * 1024);
        for (std::size_t done = 0; done < size;) {
            const auto n = ::send(ipadEnd_, bytes.data() + done, size - done, MSG_NOSIGNAL);
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
        ::shutdown(ipadEnd_, SHUT_WR);
        asio::ip::tcp::socket socket(queue->executor());
        std::error_code error;
        socket.assign(asio::ip::tcp::v4(), ends[0], error);
        if (error) std::abort();
        auto connection =
            shared::net::detail::makeAcceptedConnection(std::move(socket), shared::net::Parameters::plainTcp(), *queue);
        connection->start(*queue);
        pumpUntil([&] { return connection->state() == shared::net::ConnectionState::ready; });
        return connection;
    }

    template <class P>
    void pumpUntil(P done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (rt.runReady() == 0) std::this_thread::yield();
            if (std::chrono::steady_clock::now() > end) std::abort();
        }
    }

    test::VirtualRuntime rt;
    std::shared_ptr<Queue> queue = rt.makeQueue("studio.halvek.zendrift.fuzz-handoff");

private:
    LoopbackFeed() = default;
    void closeIPadEnd() {
        if (ipadEnd_ >= 0) ::close(ipadEnd_);
        ipadEnd_ = -1;
    }

    int ipadEnd_ = -1;
};

}  // namespace zd::fuzzing
