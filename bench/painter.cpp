// The painter's cost per frame.
//
// 1. Build time (frame layout + particles: ageing, spawning, sprites) at 1920 x 1080
//    with about 0, 1 000 and 10 000 visible notes, particles off and on; 600 frames
//    at 60 fps per run, after a warm-up of 60 frames so the particles reach their
//    steady count.
// 2. Frame time on the GL device (build + encode + glFinish) with bloom off and
//    on, flat and modelled keys, at 960 x 540, 1920 x 1080 and 3840 x 2160, with
//    1 000 visible notes and particles on. On Mesa's llvmpipe this is the software
//    rasteriser's time; run it under `taskset -c 0,1` to see two cores.
//
// Reports the median and 95th percentile per run.
//
//   bench_painter                      full run (a few minutes on llvmpipe)
//   NIVRA_BENCH_SMOKE=1 bench_painter  tiny sizes, finishes in seconds
// Other arguments (a benchmark runner's flags) are ignored. Runs headless (EGL
// surfaceless); pins the GL version to 3.3 unless MESA_GL_VERSION_OVERRIDE is set.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <epoxy/gl.h>

#include "bench_util.hpp"
#include "gltest/context.hpp"
#include "render/painter.hpp"
#include "timeline/timeline.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kFps = 60.0;

render::painter::Frame frame_at(const timeline::Timeline& tl, int f, std::uint32_t w, std::uint32_t h) {
    render::painter::Frame frame;
    frame.clear = {0.02, 0.02, 0.04, 1.0};
    frame.views = {render::scene::TimelineView{0.5 + f / kFps, &tl, false, false}};
    frame.size = {w, h};
    frame.dt = static_cast<float>(1.0 / kFps);
    frame.ambient.lane_lines = 0.2f;
    frame.ambient.vignette = 0.4f;
    return frame;
}

void build_run(render::painter::Painter& painter, std::size_t visible, bool particles, int frames) {
    const render::scene::Scene scene;
    const int warmup = 60;
    const timeline::Timeline tl = bench::spread_notes(visible, scene.fall_seconds + 1.0 + (warmup + frames) / kFps,
                                                      scene.fall_seconds, 42, true);
    painter.particles.items.clear();
    std::vector<double> ms;
    std::size_t quads = 0, alive = 0;
    for (int f = 0; f < warmup + frames; ++f) {
        auto frame = frame_at(tl, f, 1920, 1080);
        frame.particles = particles;
        const auto t0 = Clock::now();
        const auto& list = painter.build(scene, frame);
        const auto t1 = Clock::now();
        if (f < warmup) continue;
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        quads += list.size();
        alive += painter.particles.items.size();
    }
    const bench::Percentiles s = bench::percentiles(ms);
    std::printf("build 1920x1080 %6zu notes  particles %-3s  median %7.3f ms  p95 %7.3f ms  quads %8.0f  particles %6.0f\n",
                visible, particles ? "on" : "off", s.median, s.p95, static_cast<double>(quads) / frames,
                static_cast<double>(alive) / frames);
}

void frame_run(render::painter::Painter& painter, std::uint32_t w, std::uint32_t h, bool bloom, bool modelled,
               int frames) {
    render::scene::Scene scene;
    scene.modelled = modelled;
    const timeline::Timeline tl = bench::spread_notes(1000, scene.fall_seconds + 1.0 + (frames + 5) / kFps,
                                                      scene.fall_seconds, 42, true);
    gltest::OffscreenTarget target(w, h);
    painter.particles.items.clear();
    std::vector<double> ms;
    for (int f = 0; f < frames + 5; ++f) {
        auto frame = frame_at(tl, f, w, h);
        frame.bloom = bloom;
        frame.particles = true;
        const auto t0 = Clock::now();
        painter.build(scene, frame);
        painter.encode(frame, target.framebuffer());
        glFinish();
        const auto t1 = Clock::now();
        if (f >= 5) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    const bench::Percentiles s = bench::percentiles(ms);
    std::printf("frame %4ux%-4u bloom %-3s keys %-8s  median %8.2f ms  p95 %8.2f ms\n", w, h, bloom ? "on" : "off",
                modelled ? "modelled" : "flat", s.median, s.p95);
}

}  // namespace

int main() {
    setenv("MESA_GL_VERSION_OVERRIDE", "3.3", 0);
    const bool smoke = std::getenv("NIVRA_BENCH_SMOKE") != nullptr;
    auto context = gltest::Context::create();
    if (!context) {
        std::fprintf(stderr, "bench_painter: no headless GL context: %s\n", context.error().c_str());
        return 1;
    }
    auto painter = render::painter::Painter::create(false, true);
    if (!painter) {
        std::fprintf(stderr, "bench_painter: %s\n", painter.error().c_str());
        return 1;
    }
    std::printf("bench_painter: GL %s\n", context->version().c_str());
    if (smoke) {
        build_run(*painter, 1000, true, 20);
        frame_run(*painter, 160, 90, true, true, 3);
        return 0;
    }
    for (std::size_t n : {std::size_t{0}, std::size_t{1000}, std::size_t{10000}})
        for (bool particles : {false, true}) build_run(*painter, n, particles, 600);
    const struct {
        std::uint32_t w, h;
        int frames;
    } sizes[] = {{960, 540, 60}, {1920, 1080, 30}, {3840, 2160, 12}};
    for (const auto& size : sizes)
        for (bool modelled : {false, true})
            for (bool bloom : {false, true}) frame_run(*painter, size.w, size.h, bloom, modelled, size.frames);
    return 0;
}
