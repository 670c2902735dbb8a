// Time of one control-panel pass as the frame loop runs it.
//
// Workload: the whole panel (top bar, transport with a file open, and the
// settings window open or closed) at 960 x 540 and 1920 x 1080, content scale
// 1, the pointer resting over the bar. 600 passes per run after 30 warm-up
// passes, on one thread. "build" is the toolkit's input, layout and
// tessellation (Panel::pass); "build+draw" adds its GL draw into an offscreen
// RGBA8 target on the headless context, waited for with glFinish (llvmpipe).
//
// Reports per run: median and 95th percentile in milliseconds.
//
//   bench_panel                      full run
//   NIVRA_BENCH_SMOKE=1 bench_panel  60 passes per run
// Other arguments (a benchmark runner's flags) are ignored.

#include <epoxy/gl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_util.hpp"
#include "desktop/panel.hpp"
#include "gltest/context.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
    int width, height;
    bool open;
    bool draw;
};

bench::Percentiles measure(const Run& run, int passes) {
    desktop::panel::Panel panel;
    panel.set_up(nullptr, 1.0f, run.draw);
    panel.set_screen(static_cast<float>(run.width), static_cast<float>(run.height));
    std::optional<gltest::OffscreenTarget> target;
    if (run.draw) target.emplace(run.width, run.height);
    desktop::settings::Settings settings;
    desktop::export_::Form form;
    themes::library::Library library;
    bool open = run.open;
    panel.feed(desktop::panel::PointerMoved{run.width / 2.0f, 30.0f});
    std::vector<double> ms;
    for (int i = 0; i < passes + 30; ++i) {
        desktop::panel::View view{.settings = settings, .form = form, .library = library};
        view.file_open = true;
        view.transport = desktop::panel::Transport{i / 60.0, 200.0, true};
        desktop::panel::BarFlags flags{open};
        flags.bar_visible = true;
        const auto start = Clock::now();
        (void)panel.pass(view, flags);
        if (run.draw) {
            target->bind();
            glViewport(0, 0, run.width, run.height);
            panel.render();
            glFinish();
        }
        if (i >= 30) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return bench::percentiles(ms);
}

}  // namespace

int main() {
    const bool smoke = std::getenv("NIVRA_BENCH_SMOKE") != nullptr;
    const int passes = smoke ? 60 : 600;
    auto context = gltest::Context::create();
    if (!context) std::fprintf(stderr, "no headless GL context (%s): build-only runs\n", context.error().c_str());
    std::printf("%-10s %-9s %-11s %10s %10s\n", "size", "settings", "measured", "median ms", "p95 ms");
    for (bool draw : {false, true}) {
        if (draw && !context) continue;
        for (auto [w, h] : {std::pair{960, 540}, std::pair{1920, 1080}}) {
            for (bool open : {false, true}) {
                const auto p = measure({w, h, open, draw}, passes);
                std::printf("%4dx%-5d %-9s %-11s %10.3f %10.3f\n", w, h, open ? "open" : "closed",
                            draw ? "build+draw" : "build", p.median, p.p95);
            }
        }
    }
    return 0;
}
