// fuzz-deps: zd_video_core
// A video session driven by arbitrary packets from the iPad, mixed with the screen-sharing
// connection's events (credential request, connected, frames, cursor, drop) and passing time,
// over the scripted connection and encoder. Whatever comes, the session never crashes and ends
// either still running or fully closed.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "Support/Output.hpp"
#include "Support/VirtualRuntime.hpp"
#include "Tests/Fixtures/ScriptedRFBConnection.hpp"
#include "Tests/Fixtures/ScriptedVideoPeer.hpp"
#include "VideoCore/RFBLiveness.hpp"
#include "VideoCore/VideoPeer.hpp"

namespace {

using namespace zd;

// A few messages that take the session further than random JSON would.
const char* const peerFuzzMessages[] = {
    R"({"kind":"authenticate","username":"tester","password":"x"})",
    R"({"kind":"authenticate","username":"other","password":"x","releaseOnly":true,"passivePrewarm":true})",
    R"({"kind":"ack","sequence":1})",
    R"({"kind":"point","x":10,"y":10})",
    R"({"kind":"point","x":10,"y":10,"down":true,"acceptanceInput":true,"acceptanceTargetPID":7})",
    R"({"kind":"key","key":65})",
    R"({"kind":"enterSidecar","sidecarTargetID":"AAAABBBB-CCCC-DDDD-EEEE-FFFF00001111"})",
    R"({"kind":"releaseDevice","sidecarTargetID":"AAAABBBB-CCCC-DDDD-EEEE-FFFF00001111"})",
    R"({"kind":"enterIPadMode","sidecarTargetID":"AAAABBBB-CCCC-DDDD-EEEE-FFFF00001111"})",
    R"({"kind":"sidecarTargets"})",
    R"({"kind":"sidecarReadiness"})",
    R"({"kind":"resumeSharing"})",
};

}  // namespace

// Builds a video session on scripted parts and virtual time, then reads the input as a series of
// operations, running the queued work after each one. The last digit of an operation byte chooses
// the event, and some events take further bytes as their arguments. At the end the close callback,
// the stream and the screen-sharing connection must agree on whether the session is closed. A
// final close must leave exactly one close reported in either case.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    output::LineCapture quiet;
    test::VirtualRuntime rt;
    auto queue = rt.makeQueue("fuzz.video");
    auto stream = std::make_shared<testing::ScriptedVideoStream>(queue);
    auto rfb = testing::ScriptedRFBConnection::make();
    testing::ScriptedEncoders encoders;
    auto sidecar = std::make_shared<testing::ScriptedSidecarRequests>();

    video::VideoPeerServices services;
    // Hands out the same scripted connection on every request, so the events sent to rfb below
    // reach the one the session uses.
    services.makeConnection = [rfb] { return rfb; };
    services.makeEncoder = encoders.factory();
    services.sidecar = sidecar;
    services.checks = {"/nonexistent/zd-fuzz/ownership.json", "/nonexistent/zd-fuzz", [] { return true; }};
    services.consoleSession = [] {
        platform::ConsoleSession s;
        // The console user is the user running this process.
        s.user = static_cast<std::uint32_t>(::geteuid());
        return std::optional(s);
    };
    services.account = {"tester", ""};
    services.hostKeyDirectory = "/nonexistent";
    // Only process 7 is accepted, the one named in the pointer message above; an absent id
    // compares unequal.
    services.acceptanceTarget = [](std::optional<std::int32_t> pid) { return pid == 7; };
    services.nativePointer = std::make_shared<testing::ScriptedPointerSource>();

    auto peer = video::VideoPeer::make(stream, queue, std::nullopt, std::nullopt, services);
    int closes = 0;
    // Set before the start, so that a close during startup is counted too.
    peer->onClosed = [&] { ++closes; };
    peer->start(true);
    rt.runReady();

    // Large enough for the widest update, 64 by 48 pixels of 4 bytes; narrower ones keep the
    // 256-byte row stride.
    std::vector<std::uint8_t> pixels(64 * 48 * 4, 0x20);
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t op = data[i++];
        switch (op % 10) {
        case 0: {  // raw packet: kind, length, payload
            // Leaves only the switch: a single byte left over becomes the next operation. The
            // check also keeps the subtraction below from wrapping.
            if (i + 2 > size) break;
            const std::uint8_t kind = data[i];
            // A length beyond the input is cut to what is left.
            const std::size_t n = std::min<std::size_t>(data[i + 1], size - i - 2);
            stream->deliver(static_cast<shared::VideoWire::Kind>(kind % 6), Data(data + i + 2, data + i + 2 + n));
            i += 2 + n;
            break;
        }
        case 1: {
            if (i >= size) break;
            const char* m = peerFuzzMessages[data[i++] % std::size(peerFuzzMessages)];
            stream->deliver(shared::VideoWire::Kind::control, Data(m, m + std::strlen(m)));
            break;
        }
        case 2: rfb->requestCredential(); break;
        case 3: rfb->becomeConnected(); break;
        case 4: {
            // Widths run from 16 to 64, the width of the pixel buffer.
            const int w = 16 + (i < size ? data[i++] % 49 : 0);
            rfb->deliverUpdate({static_cast<std::uint16_t>(w), 48, pixels.data(), 64 * 4}, {0, 0, w, 48});
            break;
        }
        case 5: rfb->drop(std::nullopt); break;
        // Advances by 0 to just under 4 in steps of 1/64, or by 1 when no byte is left.
        case 6: rt.advance(i < size ? data[i++] / 64.0 : 1); break;
        case 7:
            // Higher bits of the operation byte set the outcome: 7 answers with failure, 17 has
            // bit 0x10 and answers with success, 57 has 0x20 as well. The lists are emptied
            // afterwards so that no request is answered twice.
            for (auto& e : sidecar->entries) e.completion({(op & 0x10) != 0, "BUSY"});
            sidecar->entries.clear();
            for (auto& r : sidecar->releases) r({(op & 0x10) != 0, "BUSY", (op & 0x20) != 0});
            sidecar->releases.clear();
            break;
        case 8: rfb->reportPointer(op, op / 2); break;
        case 9: {
            video::RFBCursor cursor;
            cursor.width = cursor.height = 2;
            // Two by two pixels of four bytes.
            cursor.rgba = Data(16, op);
            rfb->deliverCursor(cursor);
            break;
        }
        }
        rt.runReady();
    }
    rt.advance(1.1);

    if (peer->closing()) {
        if (closes != 1 || !stream->cancelled || rfb->hasDelegate()) std::abort();
    } else if (closes != 0) {
        std::abort();
    }
    // Closing a session that has already closed must not report a second time.
    peer->close();
    rt.runReady();
    if (closes != 1) std::abort();
    sidecar->entries.clear();
    sidecar->releases.clear();
    // The liveness record is shared beyond this session, so this connection is taken out before
    // the next input.
    video::RFBLiveness::shared().forget(*rfb);
    return 0;
}
