// Every developer switch (TARVO_*) in one place: those read at start, those
// read when the window is set up with the overrides they apply, and the hooks
// the frame loop acts on.

#include <cmath>
#include <cstdlib>

#include "base/utf8.hpp"
#include "base/number.hpp"
#include "desktop/app.hpp"
#include "desktop/log.hpp"

namespace desktop {
namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

bool present(const char* name) { return std::getenv(name) != nullptr; }

std::optional<double> env_seconds(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !base::utf8::valid(v)) return std::nullopt;
    return base::number::parse_f64(v);
}

// A start instant plus a number of seconds that must be finite, not negative
// and of a sensible size (a day at most).
std::optional<Instant> after(Instant start, std::optional<double> seconds) {
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0 || *seconds > 86400.0) return std::nullopt;
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
}

}  // namespace

// ---------------------------------------------------------------- read at start

void App::read_start_hooks(Instant start) {
    open_dialog_hook = present("TARVO_OPEN_DIALOG");
    if (const char* v = std::getenv("TARVO_EXPORT_PANEL"); v && base::utf8::valid(v)) export_panel = v;
    record_for = env_seconds("TARVO_RECORD");
    if (const char* v = std::getenv("TARVO_PRESS"); v && base::utf8::valid(v))
        if (auto k = base::number::parse_unsigned(v, 255)) press_pitch = static_cast<std::uint8_t>(*k);
    seek_to = env_seconds("TARVO_SEEK");
    close_at = after(start, env_seconds("TARVO_CLOSE"));
    minimise_at = after(start, env_seconds("TARVO_MINIMISE"));
    gpu_hooks = GpuHooks::from_environment();
}

// ---------------------------------------------------------------- read when the window is set up

GpuHooks GpuHooks::from_environment() {
    GpuHooks h;
    h.present_mode = env("TARVO_PRESENT_MODE");
    h.fps = env("TARVO_FPS");
    h.particles = env("TARVO_PARTICLES");
    h.bloom = env("TARVO_BLOOM");
    h.stream = env("TARVO_STREAM");
    h.panel = present("TARVO_PANEL");
    h.bar = present("TARVO_BAR");
    h.fullscreen = present("TARVO_FULLSCREEN");
    h.animate = present("TARVO_ANIMATE");
    h.flash = present("TARVO_FLASH");
    return h;
}

std::optional<Clock::duration> fps_interval(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    auto n = base::number::parse_unsigned(*value, 0xFFFFFFFFull);
    if (!n || *n == 0) return std::nullopt;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(1'000'000'000ull / *n));
}

bool override_value(const std::string& value) { return !(value == "0" || value == "false" || value == "off"); }

std::optional<PresentMode> GpuHooks::forced_present_mode() const {
    if (!present_mode) return std::nullopt;
    const std::string& v = *present_mode;
    std::optional<PresentMode> forced;
    if (v == "fifo") forced = PresentMode::Fifo;
    else if (v == "mailbox") forced = PresentMode::Mailbox;
    else if (v == "immediate") forced = PresentMode::Immediate;
    else if (v == "autovsync") forced = PresentMode::AutoVsync;
    if (forced) log::desktop()->info("present mode: {} (forced by {})", name(*forced), "TARVO_PRESENT_MODE");
    return forced;
}

std::optional<Clock::duration> GpuHooks::frame_interval() const {
    auto iv = fps_interval(fps);
    if (iv) log::desktop()->info("{}={}", "TARVO_FPS", *base::number::parse_unsigned(*fps, 0xFFFFFFFFull));
    return iv;
}

void GpuHooks::override_settings(settings::Settings& live, settings::RunOnly& run_only) const {
    auto apply = [](const std::optional<std::string>& v, const char* var, bool& field, std::optional<bool>& run) {
        if (!v) return;
        field = override_value(*v);
        run = field;
        log::desktop()->info("{} overrides the saved setting for this run: {}", var, field ? "on" : "off");
    };
    apply(particles, "TARVO_PARTICLES", live.particles, run_only.particles);
    apply(bloom, "TARVO_BLOOM", live.bloom, run_only.bloom);
    apply(stream, "TARVO_STREAM", live.stream, run_only.stream);
}

bool GpuHooks::pinned_bar() const {
    if (bar) log::desktop()->info("{} set: the top bar stays shown", "TARVO_BAR");
    return bar;
}

bool GpuHooks::starts_fullscreen() const {
    if (fullscreen) log::desktop()->info("{} set: starting fullscreen", "TARVO_FULLSCREEN");
    return fullscreen;
}

std::optional<Instant> GpuHooks::animate_from(Instant now) const {
    if (!animate) return std::nullopt;
    log::desktop()->info("{} set: clear colour sweeps, alpha held at {}", "TARVO_ANIMATE", 0.35);
    return now;
}

bool GpuHooks::flashes() const {
    if (flash) log::desktop()->info("{} set: the window goes white for the first frame after every live note-on", "TARVO_FLASH");
    return flash;
}

// ---------------------------------------------------------------- acted on by the frame loop

void App::hooks_due(Instant) {
    // The timed hooks: minimise, restore, close, seek, press and release.
}

void App::first_frame_hooks(Instant) {
    // The one-shot hooks of the first frame and the timers they set.
}

}  // namespace desktop
