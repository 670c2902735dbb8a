// CPU cost of laying out one frame (Scene::build_with_keys) at 1920 x 1080.
//
// Workload: one falling view over a synthetic timeline whose notes are spread
// over keys 21..108 with lengths 0.05..0.35 s, dense enough that about N notes
// are visible in every frame; N = 0, 1 000, 10 000 and 100 000 with labels off,
// and 10 000 with note labels on. 600 frames at 60 fps per run, on one thread.
//
// Reports per run: visible notes per frame, median and 95th percentile of the
// layout time, both per note, and the heap allocations per frame after the
// first (warm-up) frame.
//
//   bench_layout                    full run
//   NIVRA_BENCH_SMOKE=1 bench_layout  tiny sizes, finishes in seconds
// Other arguments (a benchmark runner's flags) are ignored.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "bench_util.hpp"
#include "render/scene.hpp"
#include "timeline/timeline.hpp"

namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr double kFps = 60.0;


void run(std::size_t visible, bool labels, int frames) {
    render::scene::Scene scene;
    scene.note_labels.show = labels;
    const double fall = scene.fall_seconds;
    const double seconds = fall + 1.0 + frames / kFps;
    const timeline::Timeline tl = bench::spread_notes(visible, seconds, fall, 42);
    std::vector<render::quads::Instance> quads;
    std::vector<render::scene::KeyInstance> keys;
    render::scene::Ambient ambient;
    ambient.lane_lines = 0.2f;
    std::vector<double> ns;
    ns.reserve(static_cast<std::size_t>(frames));
    long allocations_after_warmup = 0;
    double notes_sum = 0.0;
    for (int f = 0; f < frames; ++f) {
        const render::scene::TimelineView view{0.5 + f / kFps, &tl, false, false};
        const long before = g_allocations.load(std::memory_order_relaxed);
        const auto t0 = std::chrono::steady_clock::now();
        quads.clear();
        const auto layout = scene.build_with_keys({&view, 1}, 1920, 1080, ambient, quads, keys);
        const auto t1 = std::chrono::steady_clock::now();
        if (f > 0) allocations_after_warmup += g_allocations.load(std::memory_order_relaxed) - before;
        ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
        // Notes are the quads before the keyboard: everything before the split but the
        // 124 flat key quads, the floods, the lane lines and the labels.
        std::size_t note_quads = 0;
        for (std::size_t i = 0; i < layout.split; ++i)
            if (quads[i].kind & render::quads::GRADIENT) ++note_quads;
        notes_sum += static_cast<double>(note_quads);
    }
    const auto [median, p95] = bench::percentiles(ns);
    const double notes = notes_sum / frames;
    const double per = notes > 0 ? 1.0 / notes : 0.0;
    std::printf("%7zu target %-10s visible %9.0f  median %9.3f ms  p95 %9.3f ms  per note %7.1f / %7.1f ns  "
                "allocations/frame %.2f\n",
                visible, labels ? "labels on" : "labels off", notes, median / 1e6, p95 / 1e6, median * per,
                p95 * per, static_cast<double>(allocations_after_warmup) / (frames - 1));
}

}  // namespace

int main() {
    const bool smoke = std::getenv("NIVRA_BENCH_SMOKE") != nullptr;
    const int frames = smoke ? 20 : 600;
    std::printf("bench_layout: 1920x1080, one falling view, %d frames per run\n", frames);
    if (smoke) {
        run(0, false, frames);
        run(1000, false, frames);
        run(1000, true, frames);
        return 0;
    }
    for (std::size_t n : {std::size_t{0}, std::size_t{1000}, std::size_t{10000}, std::size_t{100000}}) run(n, false, frames);
    run(10000, true, frames);
    return 0;
}
