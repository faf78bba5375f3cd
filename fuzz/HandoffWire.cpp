// fuzz-deps: zd_wireless_bridge
// Arbitrary bytes as a handoff control stream, read frame by frame as the bridge reads it: every
// message that comes out encodes and decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "fuzz/HandoffLoopback.hpp"
#include "wireless-bridge/Bridge/HandoffWire.hpp"

using namespace zd;
using namespace zd::wireless;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& feed = fuzzing::LoopbackFeed::shared();
    auto connection = feed.connectionCarrying({data, size});
    bool more = true;
    while (more) {
        bool done = false;
        std::optional<HandoffMessage> message;
        feed.queue->sync([&] {
            HandoffWire::receive(connection, [&](std::optional<HandoffMessage> m) {
                message = std::move(m);
                done = true;
            });
        });
        feed.pumpUntil([&] { return done; });
        more = message.has_value();
        if (message) {
            const Data frame = HandoffWire::encode(*message);
            if (!(HandoffWire::decode(std::span(frame).subspan(HandoffWire::lengthBytes)) == *message)) std::abort();
        }
    }
    connection->cancel();
    feed.rt.runReady();
    return 0;
}
