// Stroke-to-action latency of the display-recovery hot keys on a private Xvfb: an XTest press of
// Ctrl+Alt+Super+R until the hot key's action runs on the main executor, against a bare Xlib
// client that grabs Ctrl+Alt+Super+Q and blocks in XNextEvent for the same XTest press. The ratio is
// the hot keys' own cost: the descriptor wait, the hop to the main executor, the grab table, the
// handler and the latch.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>

#include <memory>

#include "Tests/Fixtures/VirtualXDisplay.hpp"
#include "ZendriftController/App/DisplayRecoveryHotKey.hpp"
#include "bench/BaselineRatio.hpp"

namespace {

zd::testing::VirtualXDisplay& hotKeyBenchDisplay() {
    static zd::testing::VirtualXDisplay display;
    return display;
}

constexpr unsigned hotKeyBenchModifiers = ControlMask | Mod1Mask | Mod4Mask;

void hotKeyBenchHoldModifiers(bool down) {
    auto& x = hotKeyBenchDisplay();
    for (const auto s : {XK_Control_L, XK_Alt_L, XK_Super_L}) x.key(s, down);
}

void BareXTestRoundTrip(benchmark::State& state) {
    auto& x = hotKeyBenchDisplay();
    if (!x.running()) return state.SkipWithError(zd::testing::VirtualXDisplay::whyUnavailable);
    Display* listener = XOpenDisplay(x.name().c_str());
    const auto q = XKeysymToKeycode(listener, XK_q);
    XGrabKey(listener, q, hotKeyBenchModifiers, DefaultRootWindow(listener), False, GrabModeAsync, GrabModeAsync);
    XSync(listener, False);
    hotKeyBenchHoldModifiers(true);
    const auto stroke = [&] {
        x.key(XK_q, true);
        XEvent event;
        do XNextEvent(listener, &event);
        while (event.type != KeyPress);
        x.key(XK_q, false);
    };
    for (int i = 0; i < 20; ++i) stroke();
    for (auto _ : state) stroke();
    hotKeyBenchHoldModifiers(false);
    XCloseDisplay(listener);
}
BENCHMARK(BareXTestRoundTrip)->Unit(benchmark::kMicrosecond);

void HotKeyStrokeToAction(benchmark::State& state) {
    auto& x = hotKeyBenchDisplay();
    if (!x.running()) return state.SkipWithError(zd::testing::VirtualXDisplay::whyUnavailable);
    asio::io_context io;
    std::size_t actions = 0;
    zd::controller::DisplayRecoveryHotKey hotKey(
        [&](zd::platform::GlobalHotKeys::Handler handler) {
            return zd::platform::GlobalHotKeys::install(io.get_executor(), io.get_executor(), std::move(handler), x.name());
        },
        [&](zd::core::ControllerShortcut) { ++actions; });
    hotKey.registerKeys();
    hotKeyBenchHoldModifiers(true);
    const auto stroke = [&] {
        const auto before = actions;
        x.key(XK_r, true);
        while (actions == before) io.run_one();
        x.key(XK_r, false);
    };
    for (int i = 0; i < 20; ++i) stroke();
    for (auto _ : state) stroke();
    hotKeyBenchHoldModifiers(false);
    hotKey.unregister();
}
BENCHMARK(HotKeyStrokeToAction)->Unit(benchmark::kMicrosecond);

}  // namespace

ZD_BENCHMARK_MAIN_WITH_RATIOS({{"HotKeyStrokeToAction", "BareXTestRoundTrip"}})
