// Video export speed against the render-only loop. Both draw the same frames
// of the demo piece offscreen with the export's own job (default look, bloom
// and particles on, 60 fps video time):
// - render only: paint each frame into the export texture, nothing read back
//   (one glFinish at the end, so every frame was really drawn);
// - export: the job's own ring of three read-back slots, each frame written to
//   an encoder that discards its input (a small script run as the encoder
//   program), then the encoder finished, as the export step does.
// Prints frames per second of both, their ratio (the export should reach 0.9
// of the render-only loop at 1080p) and the export's split per frame: render
// and submit, GPU wait, pipe write. Rounds alternate between the two loops so
// a change of load on a shared machine reaches both; the median round counts.
//
//   bench_export                        1080p and 4K (minutes on llvmpipe)
//   NIVRA_BENCH_SMOKE=1 bench_export    tiny frames, finishes in seconds
//   taskset -c 0,1 bench_export         pinned to two cpus (bench/export.sh runs both)
// Other arguments (a benchmark runner's flags) are ignored. Runs headless (EGL
// surfaceless); pins the GL version to 3.3 unless MESA_GL_VERSION_OVERRIDE is set.

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <epoxy/gl.h>

#include "bench_util.hpp"
#include "desktop/export_job.hpp"
#include "export/ffmpeg.hpp"
#include "gltest/context.hpp"
#include "midi_input/file.hpp"
#include "render/painter.hpp"
#include "timeline/timeline.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using desktop::export_::Job;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void die(const std::string& what) {
    std::fprintf(stderr, "bench_export: %s\n", what.c_str());
    std::exit(1);
}

// A job as the export starts it, without an encoder yet, its video reserved
// beside `output`; the first frame shows the piece one fall time before zero.
Job make_job(std::uint32_t w, std::uint32_t h, const fs::path& output) {
    auto painter = render::painter::Painter::create(false, true);
    if (!painter) die(painter.error());
    auto file = base::file::Replacement::reserve(output);
    if (!file) die(file.error());
    Job job(render::readback::Readback(w, h, desktop::export_::kSlots), std::move(*painter),
            desktop::export_::FrameTarget(w, h));
    job.partial = desktop::export_::PartialVideo(std::move(*file), output, std::make_shared<desktop::leftovers::Scratch>());
    job.output = output;
    job.settings.theme.apply(job.scene);
    job.frame.reserve(std::size_t{w} * h * 4);
    job.from = -job.scene.fall_seconds;
    job.video = {w, h, desktop::export_::kFps};
    return job;
}

double render_only(const timeline::Timeline& tl, std::uint32_t w, std::uint32_t h, std::uint64_t frames,
                   const fs::path& output) {
    Job job = make_job(w, h, output);
    const auto t0 = Clock::now();
    for (job.next = 0; job.next < frames; ++job.next) job.paint(tl);
    glFinish();
    return static_cast<double>(frames) / seconds_since(t0);
}

struct ExportRun {
    double fps = 0, render_ms = 0, gpu_wait_ms = 0, pipe_write_ms = 0;
};

ExportRun export_frames(const timeline::Timeline& tl, std::uint32_t w, std::uint32_t h, std::uint64_t frames,
                        const fs::path& encoder, const fs::path& output) {
    // Written beside the output and put in place at the end, as the export does.
    Job job = make_job(w, h, output);
    job.frames = frames;
    auto started = export_::ffmpeg::Ffmpeg::start(encoder, job.video, std::nullopt, job.partial.path());
    if (!started) die(started.error().message);
    job.stage.value = desktop::export_::Stage::Encoding{std::move(*started)};
    Clock::duration rendering{};
    const auto t0 = Clock::now();
    job.started = job.reported = t0;
    job.encoding_since = t0;
    while (job.next < job.frames) {
        if (job.pending.size() >= desktop::export_::kSlots)
            if (auto r = job.drain_one(); !r) die(r.error());
        const auto r0 = Clock::now();
        if (auto r = job.render_next(tl); !r) die(r.error());
        rendering += Clock::now() - r0;
    }
    const auto gpu_wait = job.gpu_wait, pipe_write = job.pipe_write;
    const double timed = job.timed;
    // The last frames go out inside finish: counted in the rate, not in the split.
    const auto done = job.finish(false, true);
    if (const auto* failed = std::get_if<desktop::export_::Outcome::Failed>(&done.value)) die(failed->error);
    ExportRun run;
    run.fps = static_cast<double>(frames) / seconds_since(t0);
    using Ms = std::chrono::duration<double, std::milli>;
    run.render_ms = Ms(rendering).count() / static_cast<double>(frames);
    run.gpu_wait_ms = timed > 0 ? Ms(gpu_wait).count() / timed : 0;
    run.pipe_write_ms = timed > 0 ? Ms(pipe_write).count() / timed : 0;
    return run;
}

timeline::Timeline demo() {
    std::ifstream in(std::string(NIVRA_SOURCE_DIR) + "/assets/demo.mid", std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    auto file = midi_input::file::parse(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!file) die("demo: " + file.error().message());
    return timeline::Timeline::from_file(*file);
}

int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

std::string machine_state() {
    std::ifstream load("/proc/loadavg");
    std::string l1, l5, l15;
    load >> l1 >> l5 >> l15;
    std::ifstream mem("/proc/meminfo");
    std::string key, unit;
    long kib = 0, available = 0, total = 0;
    while (mem >> key >> kib >> unit) {
        if (key == "MemTotal:") total = kib;
        if (key == "MemAvailable:") available = kib;
    }
    char text[160];
    std::snprintf(text, sizeof text, "load average %s %s %s, %.1f of %.1f GiB available, %d cpus usable",
                  l1.c_str(), l5.c_str(), l15.c_str(), available / 1048576.0, total / 1048576.0, usable_cpus());
    return text;
}

}  // namespace

int main() {
    setenv("MESA_GL_VERSION_OVERRIDE", "3.3", 0);
    const bool smoke = std::getenv("NIVRA_BENCH_SMOKE") != nullptr;
    auto context = gltest::Context::create();
    if (!context) die(std::string("no GL context: ") + context.error());

    // The discarding encoder: reads every frame, then writes the boxes of a whole MP4.
    const fs::path dir = fs::temp_directory_path() / ("bench-export-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path encoder = dir / "ffmpeg";
    std::ofstream(encoder) << "#!/bin/sh\nfor last; do :; done\ncat > /dev/null\n"
                              "printf '\\0\\0\\0\\10ftyp\\0\\0\\0\\10moov\\0\\0\\0\\10mdat' > \"${last#file:}\"\n";
    fs::permissions(encoder, fs::perms::owner_all);

    const timeline::Timeline tl = demo();
    struct Size {
        const char* name;
        std::uint32_t w, h;
        std::uint64_t frames;
        int rounds;
    };
    const std::vector<Size> sizes = smoke ? std::vector<Size>{{"160x90", 160, 90, 12, 1}}
                                          : std::vector<Size>{{"1080p", 1920, 1080, 120, 3}, {"4K", 3840, 2160, 30, 3}};
    std::printf("bench_export: GL %s, %s; demo piece, bloom and particles on\n", context->version().c_str(),
                reinterpret_cast<const char*>(glGetString(GL_RENDERER)));
    std::printf("before: %s\n", machine_state().c_str());
    for (const Size& z : sizes) {
        render_only(tl, z.w, z.h, 6, dir / "render.mp4");  // warm-up: shaders, buffers, caches
        std::vector<std::pair<double, ExportRun>> rounds;
        for (int r = 0; r < z.rounds; ++r) {
            const double only = render_only(tl, z.w, z.h, z.frames, dir / "render.mp4");
            const ExportRun ex = export_frames(tl, z.w, z.h, z.frames, encoder, dir / "out.mp4");
            std::printf("%-6s round %d: %3llu frames  render only %6.2f frames/s  export %6.2f frames/s  ratio %.2f  "
                        "(per frame: render+submit %.2f ms, gpu wait %.2f ms, pipe write %.2f ms)\n",
                        z.name, r + 1, static_cast<unsigned long long>(z.frames), only, ex.fps, ex.fps / only,
                        ex.render_ms, ex.gpu_wait_ms, ex.pipe_write_ms);
            rounds.emplace_back(ex.fps / only, ex);
        }
        std::sort(rounds.begin(), rounds.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::printf("%-6s median ratio %.2f (target 0.90 at 1080p)\n", z.name, rounds[rounds.size() / 2].first);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("after: %s; peak resident %.0f MiB\n", machine_state().c_str(), usage.ru_maxrss / 1024.0);
    fs::remove_all(dir);
    return 0;
}
