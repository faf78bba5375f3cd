// fuzz-deps: zd_wireless_bridge
// Arbitrary bytes as the iPad's side of a handoff session's control connection: the session reads
// them until it closes, without a data connection or a controller.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Support/Output.hpp"
#include "Support/SafeFile.hpp"
#include "fuzz/HandoffLoopback.hpp"
#include "wireless-bridge/Bridge/HandoffPeer.hpp"

using namespace zd;
using namespace zd::wireless;

namespace {

struct Session {
    files::TemporaryDirectory root = files::TemporaryDirectory::create("zendrift-fuzz-");
    std::shared_ptr<shared::PerDeviceListenerSet> listeners;

    Session() {
        files::ensureDirectory(root.path() / "devices");
        // The handoff files cannot be written under a plain file: the session's lease writes fail at
        // once (as they may) instead of syncing a disk for every input.
        files::writeFileAtomic(root.path() / "plain-file", "");
        listeners = shared::PerDeviceListenerSet::make(shared::PerDeviceListenerSet::Settings{
            .queue = fuzzing::LoopbackFeed::shared().queue,
            .registryDirectory = root.path() / "devices",
            .legacyPairingURL = root.path() / "pairing.json",
            .serviceName = "handoff",
            .expectedMacID = "0123456789abcdef",
            .discovery = shared::net::nullServiceDiscovery(),
        });
    }
    HandoffEnvironment environment() const {
        const auto storage = root.path() / "plain-file" / "Zendrift Controller";
        return {shared::HandoffStore(storage), shared::MacControlOwnershipStore(storage / "mac-control-ownership.json"),
                [](HandoffEnvironment::WakeCompletion done) { done("unavailable"); }};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Session session;
    static output::LineCapture quiet;
    quiet.clear();
    auto& feed = fuzzing::LoopbackFeed::shared();
    // The first byte chooses an ordinary or a start-up session; the rest is the stream.
    const bool startup = size > 0 && (data[0] & 1);
    auto control = size > 0 ? feed.connectionCarrying({data + 1, size - 1}) : feed.connectionCarrying({});
    const Uuid id = *Uuid::parse("0B7A1E2C-3D4F-4A5B-8C6D-7E8F9A0B1C2D");
    std::shared_ptr<HandoffPeer> peer;
    feed.queue->sync([&] {
        const auto token = session.listeners->registerConnection("a000000000000001", control, [control] { control->cancel(); });
        peer = HandoffPeer::make(id, control, "a000000000000001", feed.queue, session.listeners, token, startup,
                                 session.environment());
        peer->start();
    });
    // The stream ends after the input, so the session closes once it has read everything.
    feed.pumpUntil([&] { return peer->ended(); });
    feed.rt.runReady();
    return 0;
}
