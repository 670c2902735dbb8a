// Time of one control-panel pass as the frame loop runs it.
//
// Workload: the whole panel (top bar, transport with a file open, and the
// settings window open or closed) at 960 x 540 and 1920 x 1080, content scale
// 1, the pointer resting over the bar. The session column is full: a file with
// its summary and notices, an export running after one that failed with a
// several-line message, eight recent files, four user presets, live input
// with a take being recorded, a running stream, the settings and log paths,
// and usage data on with an install id on disk (read by the Privacy card as the
// shell lets it). The look column draws every row it has: both label sections
// on and the colour fade on with eight stops. 600 passes per run after 30
// warm-up passes, on one thread. "build" is the toolkit's input, layout and
// tessellation (Panel::pass); "build+draw" adds its GL draw into an offscreen
// RGBA8 target on the headless context, waited for with glFinish (llvmpipe).
//
// Reports per run: median and 95th percentile in milliseconds.
//
//   bench_panel                      full run
//   NIVRA_BENCH_SMOKE=1 bench_panel  60 passes per run
// Other arguments (a benchmark runner's flags) are ignored.

#include <epoxy/gl.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "desktop/panel.hpp"
#include "gltest/context.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The configuration folder of the run: a log and an install id.
struct Folder {
    fs::path dir = fs::temp_directory_path() / ("bench-panel-" + std::to_string(::getpid()));
    fs::path log = dir / "events.jsonl";
    fs::path settings = dir / "settings.toml";
    Folder() {
        fs::create_directories(dir);
        std::ofstream(log) << "{\"event\":\"app_opened\"}\n";
        std::ofstream(dir / "install-id") << "0123456789abcdef0123456789abcdef\n";
    }
    ~Folder() { fs::remove_all(dir); }
};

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
    const Folder folder;
    desktop::settings::Settings settings;
    settings.telemetry_upload = true;
    settings.stream = true;
    settings.theme.notes.labels.show = true;
    settings.theme.keyboard.labels.show = true;
    settings.theme.colors.gradient = true;
    settings.theme.colors.stops.resize(8, settings.theme.colors.stops.back());
    for (int i = 0; i < 8; ++i) settings.recent.push_back("/home/user/music/piece " + std::to_string(i) + ".mid");
    desktop::export_::Form form;
    themes::library::Library library;
    library.dir = folder.dir / "presets";
    for (int i = 0; i < 4; ++i) {
        themes::Theme theme;
        theme.name = "Look " + std::to_string(i);
        library.presets.push_back({"look-" + std::to_string(i), *library.dir / ("look-" + std::to_string(i) + ".toml"),
                                   theme});
    }
    const std::string summary = "piece 0.mid: 1200 notes, 3:20";
    const desktop::export_::Outcome failed{desktop::export_::Outcome::Failed{
        "ffmpeg failed: exit status 1\n[libx264] broken pipe\nConversion failed!"}};
    bool open = run.open;
    panel.feed(desktop::panel::PointerMoved{run.width / 2.0f, 30.0f});
    std::vector<double> ms;
    for (int i = 0; i < passes + 30; ++i) {
        desktop::panel::View view{.settings = settings, .form = form, .library = library};
        view.file_open = true;
        view.transport = desktop::panel::Transport{i / 60.0, 200.0, true};
        view.file_summary = summary;
        view.file_notice = "Cannot open /home/user/music/gone.mid: No such file or directory";
        view.record_notice = "Saved the take to /home/user/Music/Nivra/Recording 2026-01-01 10.00.00.mid";
        view.presets_notice = "4 of your presets found";
        view.audio_notice = "GeneralUser-GS.sf2: 261 presets, 48000 Hz on 2 channels";
        view.upload_notice = "sent 2 events (59 bytes)";
        view.live = true;
        view.export_progress = desktop::export_::Progress{std::nullopt, 1200, 5400, 2.5, 105.0, {}, 0.0};
        view.outcome = &failed;
        view.sound_name = "GeneralUser GS";
        view.recording = desktop::panel::Recording{65.4, 120};
        view.stream_status = desktop::panel::StreamStatus{"add a Screen Capture source of this window", "pipewire",
                                                          desktop::panel::Receivers::Unknown};
        view.settings_path = &folder.settings;
        view.log_path = &folder.log;
        view.install_id = &panel.install_id;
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
