#pragma once

// The fuzz input as what an iPad sends on a loopback TCP connection before it ends its stream,
// received by a Connection on a queue driven by hand. One listener serves every input.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <span>
#include <thread>

#include "Shared/Net/Connection.hpp"
#include "Shared/Net/Listener.hpp"
#include "Support/VirtualRuntime.hpp"

namespace zd::fuzzing {

class LoopbackFeed {
public:
    static LoopbackFeed& shared() {
        static LoopbackFeed feed;
        return feed;
    }

    // The bridge's end of a connection that carries exactly these bytes, then the end of the stream.
    std::shared_ptr<shared::net::Connection> connectionCarrying(std::span<const std::uint8_t> bytes) {
        closeClient();
        client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(*listener_->port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (client_ < 0 || ::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
        // Well within the socket buffers, so the write never waits for a reader.
        const std::size_t size = std::min<std::size_t>(bytes.size(), 64 * 1024);
        for (std::size_t done = 0; done < size;) {
            const auto n = ::send(client_, bytes.data() + done, size - done, MSG_NOSIGNAL);
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
        ::shutdown(client_, SHUT_WR);
        pumpUntil([&] { return !accepted_.empty(); });
        auto connection = accepted_.front();
        accepted_.pop_front();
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
    LoopbackFeed() {
        auto parameters = shared::net::Parameters::plainTcp();
        parameters.requiredLocalEndpoint = shared::net::Endpoint{"127.0.0.1", 0};
        listener_ = shared::net::Listener::make(parameters);
        listener_->setNewConnectionHandler(
            [this](std::shared_ptr<shared::net::Connection> c) { accepted_.push_back(std::move(c)); });
        listener_->start(*queue);
        pumpUntil([&] { return listener_->port().has_value(); });
    }
    void closeClient() {
        if (client_ >= 0) ::close(client_);
        client_ = -1;
    }

    std::shared_ptr<shared::net::Listener> listener_;
    std::deque<std::shared_ptr<shared::net::Connection>> accepted_;
    int client_ = -1;
};

}  // namespace zd::fuzzing
