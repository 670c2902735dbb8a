// Frame read-back rate on the GL device: the ring of three pixel-pack buffers of
// render::readback::Readback against a synchronous glReadPixels that delivers the
// same top-first BGRA rows, at 1920 x 1080 and 3840 x 2160. Every frame is a
// painted empty keyboard (vignette, lane lines, keys, strip, pedal bar).
//
// On Mesa's llvmpipe a read into a pixel buffer waits for rasterisation, so the
// ring is expected within about 15 % of the synchronous read there; it pays off
// on real GPUs, where the copy overlaps the next frames.
//
//   bench_readback                    full run (about a minute on llvmpipe)
//   NIVRA_BENCH_SMOKE=1 bench_readback  tiny frames, finishes in seconds
// Other arguments (a benchmark runner's flags) are ignored. Runs headless (EGL
// surfaceless); pins the GL version to 3.3 unless MESA_GL_VERSION_OVERRIDE is set.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include <epoxy/gl.h>

#include "gltest/context.hpp"
#include "render/painter.hpp"
#include "render/readback.hpp"
#include "timeline/timeline.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Setup {
    render::scene::Scene scene;
    timeline::Timeline empty;
    render::painter::Frame frame;
};

void paint(render::painter::Painter& painter, Setup& s, const gltest::OffscreenTarget& target) {
    painter.build(s.scene, s.frame);
    painter.encode(s.frame, target.framebuffer());
}

double ring_fps(render::painter::Painter& painter, Setup& s, std::uint32_t w, std::uint32_t h, int frames) {
    gltest::OffscreenTarget target(w, h);
    render::readback::Readback rb(w, h, 3);
    std::vector<std::uint8_t> out;
    std::deque<std::size_t> queue;
    std::size_t checksum = 0;
    const auto t0 = Clock::now();
    for (int f = 0; f < frames; ++f) {
        if (queue.size() == 3) {
            if (!rb.take(queue.front(), out)) std::abort();
            checksum += out[out.size() / 2];
            queue.pop_front();
        }
        paint(painter, s, target);
        const auto slot = rb.stage(target.texture());
        if (!slot) std::abort();
        rb.after_submit(*slot, static_cast<std::uint64_t>(f));
        queue.push_back(*slot);
    }
    while (!queue.empty()) {
        if (!rb.take(queue.front(), out)) std::abort();
        checksum += out[out.size() / 2];
        queue.pop_front();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (checksum == 1) std::puts("");  // keeps the copies alive
    return frames / seconds;
}

double sync_fps(render::painter::Painter& painter, Setup& s, std::uint32_t w, std::uint32_t h, int frames) {
    gltest::OffscreenTarget target(w, h);
    const std::size_t row = std::size_t{w} * 4;
    std::vector<std::uint8_t> raw(row * h), out(row * h);
    std::size_t checksum = 0;
    const auto t0 = Clock::now();
    for (int f = 0; f < frames; ++f) {
        paint(painter, s, target);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, target.framebuffer());
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glReadPixels(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_BGRA, GL_UNSIGNED_BYTE, raw.data());
        for (std::uint32_t y = 0; y < h; ++y)
            std::copy_n(raw.data() + (h - 1 - y) * row, row, out.data() + y * row);
        checksum += out[out.size() / 2];
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (checksum == 1) std::puts("");
    return frames / seconds;
}

}  // namespace

int main() {
    setenv("MESA_GL_VERSION_OVERRIDE", "3.3", 0);
    const bool smoke = std::getenv("NIVRA_BENCH_SMOKE") != nullptr;
    auto context = gltest::Context::create();
    if (!context) {
        std::fprintf(stderr, "bench_readback: no GL context: %s\n", context.error().c_str());
        return 1;
    }
    auto painter = render::painter::Painter::create(false, true);
    if (!painter) {
        std::fprintf(stderr, "bench_readback: %s\n", painter.error().c_str());
        return 1;
    }
    Setup s;
    s.frame.clear = {0.05, 0.06, 0.09, 1.0};
    s.frame.views = {render::scene::TimelineView{0.0, &s.empty, false, false}};
    s.frame.ambient.vignette = 0.4f;
    s.frame.ambient.lane_lines = 0.2f;
    struct Size {
        const char* name;
        std::uint32_t w, h;
        int frames;
    };
    const std::vector<Size> sizes = smoke ? std::vector<Size>{{"160x90", 160, 90, 6}}
                                          : std::vector<Size>{{"1080p", 1920, 1080, 120}, {"4K", 3840, 2160, 40}};
    std::printf("bench_readback: GL %s, %s\n", context->version().c_str(),
                reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
    for (const Size& z : sizes) {
        s.frame.size = {z.w, z.h};
        ring_fps(*painter, s, z.w, z.h, 3);  // warm-up: buffers, shaders, caches
        const double ring = ring_fps(*painter, s, z.w, z.h, z.frames);
        const double sync = sync_fps(*painter, s, z.w, z.h, z.frames);
        std::printf("%-6s %3d frames  ring of 3 %7.1f frames/s  synchronous glReadPixels %7.1f frames/s  ratio %.2f\n",
                    z.name, z.frames, ring, sync, ring / sync);
    }
    return 0;
}
