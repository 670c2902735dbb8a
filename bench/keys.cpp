// CPU time of laying out one 1920 x 1080 frame (Scene::build_with_keys) with flat
// keys and with modelled (3-D) keys, over an empty timeline and over one with
// about 1 000 visible notes (so that keys are lit), and the cost of the modelled
// keyboard's instances alone.
//
//   bench_keys                                    full run
//   NIVRA_BENCH_SMOKE=1 bench_keys --benchmark_min_time=0.01   smoke run

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "bench_util.hpp"
#include "render/key_layer.hpp"
#include "render/scene.hpp"
#include "timeline/timeline.hpp"

namespace {

constexpr double kFps = 60.0;
constexpr double kSeconds = 30.0;

// Arguments: modelled (0 flat, 1 modelled), visible notes.
void BM_FrameLayout(benchmark::State& state) {
    render::scene::Scene scene;
    scene.modelled = state.range(0) != 0;
    const timeline::Timeline tl = bench::spread_notes(static_cast<std::size_t>(state.range(1)), kSeconds,
                                                      scene.fall_seconds, 7);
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
