// CPU time of laying out one 1920 x 1080 frame (Scene::build_with_keys) with flat
// keys and with modelled (3-D) keys, over an empty timeline and over one with
// about 1 000 visible notes (so that keys are lit), and the cost of the modelled
// keyboard's instances alone.
//
//   bench_keys                                    full run
//   NIVRA_BENCH_SMOKE=1 bench_keys --benchmark_min_time=0.01   smoke run

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "render/key_layer.hpp"
#include "render/scene.hpp"
#include "timeline/timeline.hpp"

namespace {

constexpr double kFps = 60.0;
constexpr double kSeconds = 30.0;

// Notes over keys 21..108, 0.05..0.35 s long, about `visible` in every window of
// fall time.
timeline::Timeline make_timeline(std::size_t visible, double fall) {
    timeline::Timeline tl;
    if (visible == 0) return tl;
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int> key(21, 108);
    std::uniform_real_distribution<double> length(0.05, 0.35);
    const auto count = static_cast<std::size_t>(static_cast<double>(visible) / (fall + 0.2) * kSeconds);
    std::vector<midi_input::Event> events;
    for (std::size_t i = 0; i < count; ++i) {
        const double start = kSeconds * static_cast<double>(i) / static_cast<double>(count);
        const auto k = static_cast<std::uint8_t>(key(rng));
        const auto ch = static_cast<std::uint8_t>(i % 16);
        events.push_back({start, midi_input::Source::File, 0, midi_input::EventKind::NoteOn, k, 90, ch});
        events.push_back({start + length(rng), midi_input::Source::File, 0, midi_input::EventKind::NoteOff, k, 0, ch});
    }
    std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
    for (const auto& e : events) tl.push(e);
    tl.close(kSeconds + 1.0);
    return tl;
}

// Arguments: modelled (0 flat, 1 modelled), visible notes.
void BM_FrameLayout(benchmark::State& state) {
    render::scene::Scene scene;
    scene.modelled = state.range(0) != 0;
    const timeline::Timeline tl = make_timeline(static_cast<std::size_t>(state.range(1)), scene.fall_seconds);
    std::vector<render::quads::Instance> quads;
    std::vector<render::scene::KeyInstance> keys;
    render::scene::Ambient ambient;
    ambient.lane_lines = 0.2f;
    int frame = 0;
    for (auto _ : state) {
        const render::scene::TimelineView view{1.0 + (frame++ % 1200) / kFps, &tl, false, false};
        quads.clear();
        auto layout = scene.build_with_keys({&view, 1}, 1920, 1080, ambient, quads, keys);
        benchmark::DoNotOptimize(layout);
        benchmark::DoNotOptimize(quads.data());
        benchmark::DoNotOptimize(keys.data());
    }
    state.SetLabel(scene.modelled ? "modelled" : "flat");
    state.counters["quads"] = static_cast<double>(quads.size());
    state.counters["key_instances"] = static_cast<double>(keys.size());
}
BENCHMARK(BM_FrameLayout)->ArgNames({"modelled", "visible"})->ArgsProduct({{0, 1}, {0, 1000}})->Unit(benchmark::kMicrosecond);

// The modelled keyboard's 88 instances with 10 keys lit.
void BM_ModelledKeys(benchmark::State& state) {
    render::scene::Scene scene;
    scene.modelled = true;
    const auto layout = scene.layout(1920, 1080, 0.0f);
    std::array<render::scene::KeyLight, 128> lit{};
    for (unsigned k = 60; k < 70; ++k) lit[k] = {true, {0.38f, 0.65f, 1.0f, 0.85f}};
    std::vector<render::scene::KeyInstance> keys;
    for (auto _ : state) {
        keys.clear();
        render::scene::append_modelled_keys(scene, layout, lit, keys);
        benchmark::DoNotOptimize(keys.data());
    }
}
BENCHMARK(BM_ModelledKeys)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
