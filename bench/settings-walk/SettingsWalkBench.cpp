// The lookup's bounded walk over a simulated settings window of 400 elements, through the
// accessibility interface, against a plain breadth-first walk of the same tree in memory. The
// ratio is what the element interface costs per visited element (a read of the children and a
// messaging time-out each).
#include <benchmark/benchmark.h>

#include <deque>

#include "SimWorld/Settings.hpp"
#include "ZendriftController/Model/UniversalControl/UniversalControl.hpp"
#include "bench/BaselineRatio.hpp"

namespace {

using zd::sim::SettingsElement;

// A window of 399 elements below it: groups of four rows, 8 to a level, as deep as it takes.
zd::sim::UniversalControlState state() {
    zd::sim::UniversalControlState s;
    s.running = true;
    SettingsElement window;
    window.role = "AXWindow";
    window.title = "显示器";
    std::deque<SettingsElement*> open{&window};
    std::size_t count = 1;
    while (count < 400) {
        SettingsElement* parent = open.front();
        open.pop_front();
        for (int i = 0; i < 8 && count < 400; ++i, ++count) {
            SettingsElement child;
            child.role = i % 4 == 0 ? "AXGroup" : "AXStaticText";
            child.title = "元素 " + std::to_string(count);
            parent->children.push_back(std::move(child));
        }
        for (auto& c : parent->children) open.push_back(&c);
    }
    s.windows.push_back(std::move(window));
    return s;
}

void PlainBreadthFirst(benchmark::State& st) {
    const auto s = state();
    for (auto _ : st) {
        std::vector<const SettingsElement*> queue{&s.windows[0]};
        for (std::size_t i = 0; i < queue.size() && i < 400; ++i)
            for (const auto& c : queue[i]->children) queue.push_back(&c);
        benchmark::DoNotOptimize(queue.size());
    }
}
BENCHMARK(PlainBreadthFirst);

void DescendantsThroughTheInterface(benchmark::State& st) {
    using zd::controller::UniversalControl;
    const auto app = zd::platform::simulatedApplication(state());
    const auto window = UniversalControl::children(app, "AXWindows").front();
    const auto uptime = [] { return 0.0; };
    for (auto _ : st) {
        const auto nodes = UniversalControl::descendants(window, uptime);
        if (nodes.size() != 400) st.SkipWithError("the walk did not visit 400 elements");
        benchmark::DoNotOptimize(nodes.size());
    }
}
BENCHMARK(DescendantsThroughTheInterface);

}  // namespace

ZD_BENCHMARK_MAIN_WITH_RATIOS({{"DescendantsThroughTheInterface", "PlainBreadthFirst"}})
