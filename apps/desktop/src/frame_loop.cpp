// One pass of the frame loop, run each time the event loop has handled its
// events and is about to wait. The pass is the list of steps in about_to_wait;
// the steps that belong to a feature live in that feature's file.

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "desktop/app.hpp"
#include "desktop/log.hpp"

namespace desktop {
namespace {

using Seconds = std::chrono::duration<double>;

const char* on_off(bool b) { return b ? "on" : "off"; }

}  // namespace

// The order matters. The export step runs first, and nothing else runs once the loop is exiting. A
// frame is rendered only when the deadline has passed, and the deadline moves to max(deadline +
// interval, now). With an interval of 16.67 ms and a deadline of 100 ms: at now = 105 the next
// deadline is 116.67, keeping the cadence; at now = 140 it is 140, so a late frame brings on one
// more frame rather than a run of catch-up frames.
void App::about_to_wait(EventLoop& loop) {
    if (!gpu) return;
    export_step(loop);
    if (loop.exiting) return;
    stream_step();
    const Instant now = Clock::now();
    live_step(now);
    hooks_due(now);
    const auto drawn = views(now);
    bool presented = false;
    if (now >= gpu->deadline) {
        presented = render_frame(now, drawn);
        gpu->deadline = std::max(gpu->deadline + gpu->interval, now);
    }
    statistics(now);
    autosave(now);
    present_samples(presented);
    playback_end(now);
    sound_upkeep(now);
    telemetry_upkeep(now);
    first_frame_hooks(now);
    pending_action(now);
    dialog_poll(now);
    wake(loop);
}

// Brings the stream in line with the setting. A failed open switches the setting off, so the open
// is not retried on every pass.
void App::stream_step() {
    Gpu& g = *gpu;
    const bool wanted = g.settings.stream;
    if (wanted && !g.stream) {
        auto opened = stream_out::open("Nivra", g.config.width, g.config.height);
        if (!opened) {
            log::desktop()->error("stream: cannot start: {}", opened.error());
            g.settings.stream = false;
            return;
        }
        log::desktop()->info("stream: {} started; {}", (*opened)->path(), (*opened)->describe());
        g.stream = std::move(*opened);
        record(telemetry::StreamStarted{g.stream->path()});
    } else if (!wanted && g.stream) {
        g.stop_stream();
    }
}

// When neither a file nor live input exists, an empty timeline is still passed, so the painter
// always has one view.
std::vector<render::scene::TimelineView> App::views(Instant now) const {
    std::vector<render::scene::TimelineView> out;
    if (playback) out.push_back({playback->clock.position(now), &playback->timeline, false, false});
    // Live notes rise from the keys, in the live colour when a file is shown under them.
    if (live) out.push_back({live->clock.position(now), &live->timeline, true, playback.has_value()});
    if (!playback && !live) out.push_back({0.0, &empty, false, false});
    return out;
}

bool App::render_frame(Instant now, const std::vector<render::scene::TimelineView>& views) {
    Gpu& g = *gpu;
    // The gap is measured between render attempts, including ones later skipped as iconified or
    // outdated.
    if (g.last_frame) g.longest_gap = std::max(g.longest_gap, now - *g.last_frame);
    g.last_frame = now;
    const Instant frame_start = Clock::now();
    if (g.timer)
        for (float ms : g.timer->collect()) g.gpu_times.push(ms);

    // Acquire: an iconified window has nothing to show, a size change makes the
    // configuration outdated.
    if (window::iconified(g.window.get())) {
        // A skipped frame still moves the deadline on in about_to_wait, but it is not counted in
        // frames.
        ++g.occluded;
        return false;
    }
    const window::Size fb = window::framebuffer_size(g.window.get());
    if (static_cast<std::uint32_t>(fb.width) != g.config.width ||
        static_cast<std::uint32_t>(fb.height) != g.config.height) {
        // The frame is skipped after resizing, and the next one renders at the new size. A zero
        // dimension is ignored by resize, so the frame stays outdated until the window has a
        // nonzero size again.
        ++g.outdated;
        g.resize(static_cast<std::uint32_t>(std::max(fb.width, 0)), static_cast<std::uint32_t>(std::max(fb.height, 0)));
        return false;
    }

    float dt = 0.0f;
    // dt is capped at 0.1 s, so after a 2 s gap (iconified, say) the first frame steps by 0.1 s.
    if (g.step_at) dt = std::min(static_cast<float>(Seconds(now - *g.step_at).count()), 0.1f);
    g.step_at = now;

    render::painter::Frame frame;
    if (g.animate) {
        // One colour cycle every 4 s, with the three channels a third of a cycle apart, over a
        // partly transparent clear.
        const double t = Seconds(now - *g.animate).count() * 0.25 * 2.0 * std::numbers::pi;
        frame.clear = {0.5 + 0.5 * std::sin(t), 0.5 + 0.5 * std::sin(t + 2.0 * std::numbers::pi / 3.0),
                       0.5 + 0.5 * std::sin(t + 4.0 * std::numbers::pi / 3.0), 0.35};
    } else {
        const auto& bg = g.settings.theme.colors.background;
        frame.clear = {bg.r, bg.g, bg.b, g.settings.transparent ? 0.0 : 1.0};
    }
    frame.views = views;
    frame.size = {g.config.width, g.config.height};
    frame.dt = dt;
    const auto& ambient = g.settings.theme.ambient;
    frame.ambient.vignette = ambient.in_window ? ambient.vignette : 0.0f;
    frame.ambient.lane_lines = ambient.lane_lines;
    frame.bloom = g.settings.bloom;
    frame.particles = g.settings.particles;
    auto& quads = g.painter->build(g.scene, frame);
    if (g.settings.hud) {
        render::hud::Stats stats;
        if (g.stats_since) {
            const double secs = Seconds(now - *g.stats_since).count();
            if (secs > 0) stats.fps = static_cast<float>(g.frames / secs);
        }
        stats.cpu = g.cpu_times.summary();
        if (g.timer) stats.gpu = g.gpu_times.summary();
        stats.quads = quads.size();
        g.hud.build(stats, g.cpu_times, quads);
    }
    flash_quad(quads);
    g.last_instances = quads.size();
    g.last_particles = g.painter->particles.items.size();
    g.last_bloom = g.settings.bloom;
    // When no query slot is free, this frame's GPU time is not measured.
    if (g.timer && !g.timer->free.empty()) g.timer->take_slot();
    g.painter->encode(frame, 0, g.timer ? &*g.timer : nullptr);
    if (g.timer) g.timer->resolve();

    panel_pass(now);

    if (g.stream) {
        if (auto r = g.stream->publish(); !r) {
            log::desktop()->error("stream: frame not published, stream stopped: {}", r.error());
            g.stop_stream();
        }
    }
    // CPU time is taken before present, so waiting on the swap is not counted.
    g.cpu_times.push(static_cast<float>(std::chrono::duration<double, std::milli>(Clock::now() - frame_start).count()));
    window::present(g.window.get());
    if (g.timer) g.timer->after_submit();
    ++g.frames;
    return true;
}

void App::statistics(Instant now) {
    Gpu& g = *gpu;
    if (!g.stats_since) g.stats_since = now;
    const auto elapsed = now - *g.stats_since;
    // Statistics are gathered over windows of at least one second. The counters reset at the end
    // of each window even when info logging is off.
    if (elapsed < std::chrono::seconds(1)) return;
    auto log = log::desktop();
    if (log->should_log(spdlog::level::info)) {
        const double secs = Seconds(elapsed).count();
        const auto cpu = g.cpu_times.summary();
        const auto gpu_s = g.gpu_times.summary();
        log->info(
            "frames: {} in {:.2f} s ({:.1f}/s), {} offscreen, longest gap {:.1f} ms, skipped: {} timeout / {} occluded "
            "/ {} outdated; cpu p50 {:.2f} p95 {:.2f} max {:.2f} ms, gpu p50 {:.2f} p95 {:.2f} max {:.2f} ms ({} "
            "samples), {} instances, {} particles, bloom {}",
            g.frames, secs, g.frames / secs, g.offscreen,
            std::chrono::duration<double, std::milli>(g.longest_gap).count(), g.timeouts, g.occluded, g.outdated,
            cpu.p50, cpu.p95, cpu.max, gpu_s.p50, gpu_s.p95, gpu_s.max, gpu_s.count, g.last_instances,
            g.last_particles, on_off(g.last_bloom));
    }
    g.longest_gap = {};
    g.stats_since = now;
    g.frames = g.offscreen = g.timeouts = g.occluded = g.outdated = 0;
    g.last_instances = g.last_particles = 0;
    g.last_bloom = false;
}

void App::autosave(Instant now) { gpu->store.autosave(gpu->settings, now); }

void App::playback_end(Instant now) {
    if (!playback) return;
    auto& p = *playback;
    // The end is checked only while the clock runs. The ended flag logs it once, and version is
    // bumped when the clock pauses at the end.
    if (p.clock.anchor && p.clock.finished(now) && !p.ended) {
        p.clock.pause(now);
        ++p.version;
        p.ended = true;
        base::log::named("desktop::playback")->info("playback: reached the end at {:.2f} s", p.clock.end);
    }
    if (now - p.status_at < std::chrono::seconds(1)) return;
    p.status_at = now;
    auto plog = base::log::named("desktop::playback");
    if (!plog->should_log(spdlog::level::info)) return;
    const double pos = p.clock.position(now);
    std::vector<int> keys;
    for (const auto& n : p.timeline.active_at(pos)) keys.push_back(n.key);
    std::sort(keys.begin(), keys.end());
    std::string bar = "timecode";
    // A file without bar and beat data is shown as "timecode".
    if (auto bb = p.file.bar_beat_at(pos)) bar = fmt::format("bar {} beat {:.2f}", bb->bar, bb->beat);
    std::string tempo;
    if (auto bpm = p.file.tempo.bpm_at_seconds(pos)) tempo = fmt::format(", {:.1f} bpm", *bpm);
    plog->info("playback: {:.2f} / {:.2f} s, {}{}, {}, {} active [{}], pedal {}", pos, p.clock.end, bar, tempo,
               p.clock.anchor ? "playing" : "paused", keys.size(), fmt::join(keys, ", "),
               p.timeline.pedal_down_at(pos) ? "down" : "up");
}

void App::pending_action(Instant now) {
    if (!gpu) return;
    // A moved-from optional still holds a value, hence the reset. An action queued while this one
    // runs is handled on the next pass.
    if (auto pending = std::move(gpu->pending)) {
        gpu->pending.reset();
        panel_action(std::move(*pending), now);
    }
}

void App::dialog_poll(Instant now) {
    if (!gpu || !gpu->dialog.purpose || !gpu->dialog.pick) return;
    // poll gives nothing while the dialog is still open. The slot is cleared before the answer is
    // handled, so the handler may open another dialog.
    if (auto answer = gpu->dialog.pick->poll()) {
        const auto purpose = *gpu->dialog.purpose;
        gpu->dialog = files::Dialog{};
        dialog_answered(purpose, std::move(*answer), now);
    }
}

void App::wake(EventLoop& loop) {
    if (!gpu) return;
    // While an export runs the loop does not sleep: the export step fills the
    // time between window frames. Only while the step is held, waiting for its
    // sound to render or its encoder to take a frame, does the loop sleep until
    // the next window frame, and the thread it waits for wakes it sooner.
    if (export_ && !export_->held) loop.poll();
    else loop.wait_until(gpu->deadline);
}

}  // namespace desktop
