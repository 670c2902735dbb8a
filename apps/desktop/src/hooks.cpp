// Every developer switch (TARVO_*) in one place: those read at start, those
// read when the window is set up with the overrides they apply, and the hooks
// the frame loop acts on.

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <unistd.h>
#include <utility>

#include "base/utf8.hpp"
#include "base/number.hpp"
#include "base/text.hpp"
#include "desktop/app.hpp"
#include "desktop/log.hpp"
#include "desktop/window.hpp"

namespace desktop {
namespace {

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

bool present(const char* name) { return std::getenv(name) != nullptr; }

// A finite decimal number of seconds, as for --audio-offset; the words for
// infinity and not-a-number parse but leave the hook off like any bad value.
std::optional<double> env_seconds(const char* name) {
    // Invalid UTF-8 is turned away before parsing, so the number parser only ever sees valid text.
    const char* v = std::getenv(name);
    if (!v || !base::utf8::valid(v)) return std::nullopt;
    const auto seconds = base::number::parse_f64(v);
    // The words for infinity and not-a-number parse, and this check turns them away like any other
    // bad value.
    if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
    return seconds;
}

// A start instant plus a number of seconds that must be finite, not negative
// and of a sensible size (a day at most).
std::optional<Instant> after(Instant start, std::optional<double> seconds) {
    // A negative or non-finite value also lands here as nullopt. For example, start plus 2.5 gives
    // start + 2500 ms, while 90000 gives nullopt.
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0 || *seconds > 86400.0) return std::nullopt;
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
}

}  // namespace

// ---------------------------------------------------------------- read at start

void App::read_start_hooks(Instant start) {
    // Being set at all turns the hook on, even with an empty value.
    open_dialog_hook = present("TARVO_OPEN_DIALOG");
    // Any valid UTF-8 value is kept, even an empty one. first_frame_hooks warns about words it
    // does not know.
    if (const char* v = std::getenv("TARVO_EXPORT_PANEL"); v && base::utf8::valid(v)) export_panel = v;
    // An empty value is ignored, so a watch is only made for a non-empty path.
    if (const char* v = std::getenv("TARVO_EXPORT_CANCEL_ON"); v && *v) export_cancel_on.emplace(v);
    // A negative value is kept here. record_span later turns it into a span of zero.
    record_for = env_seconds("TARVO_RECORD");
    if (const char* v = std::getenv("TARVO_PRESS"); v && base::utf8::valid(v))
        if (auto k = base::number::parse_unsigned(v, 255)) press_pitch = static_cast<std::uint8_t>(*k);
    // This stays a number of seconds rather than an instant, because the seek waits until playback
    // exists.
    seek_to = env_seconds("TARVO_SEEK");
    // Close and minimise count from the start instant, not from the first frame.
    close_at = after(start, env_seconds("TARVO_CLOSE"));
    minimise_at = after(start, env_seconds("TARVO_MINIMISE"));
    // These are only read here. The window set-up turns them into overrides.
    gpu_hooks = GpuHooks::from_environment();
}

// ---------------------------------------------------------------- the way out

std::optional<SignalAt> SignalAt::from_environment() {
    const char* v = std::getenv("TARVO_SIGNAL_AT");
    if (!v) return std::nullopt;
    const std::string_view value = v;
    // The split is at the last colon, so the step itself may contain colons. For example,
    // "export:encode:TERM" gives the step "export:encode" and SIGTERM.
    const auto colon = value.rfind(':');
    // Without a colon the name is empty and matches no word, so a bare "INT" is rejected.
    const std::string_view name = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
    SignalAt at;
    for (const auto& [word, signo] : {std::pair{"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}, {"QUIT", SIGQUIT}})
        if (name == word) at.signo = signo;
    // The code takes a signal number of zero to mean that none of the four words matched.
    if (at.signo == 0) {
        log::desktop()->warn("{}={}: not STEP:INT, TERM, HUP or QUIT, ignored", "TARVO_SIGNAL_AT",
                             base::text::escaped(value));
        return std::nullopt;
    }
    // This line is only reached after a match, which needs a colon, so colon is never npos here.
    // ":INT" gives an empty step.
    at.step = std::string(value.substr(0, colon));
    return at;
}

// The hook is not used up: it fires every time the named step is passed.
void SignalAt::at(std::string_view here, const SignalWatch* watch) const {
    if (here != step) return;
    log::desktop()->info("{}={}:{}: sending {}", "TARVO_SIGNAL_AT", base::text::escaped(step), ::sigabbrev_np(signo),
                         ::strsignal(signo));
    // The count taken before the signal lets the wait below tell whether the watcher has received
    // this signal.
    const std::uint64_t before = watch ? watch->taken() : 0;
    ::kill(::getpid(), signo);
    if (!watch) return;
    // The watcher either ends the process or takes the signal and goes on.
    for (int i = 0; i < 10'000 && watch->taken() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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

// For example, "60" gives 1000000000 / 60 = 16666666 ns. "0" or a non-number gives nullopt, and
// then no frame interval is forced.
std::optional<Clock::duration> fps_interval(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    auto n = base::number::parse_unsigned(*value, 0xFFFFFFFFull);
    if (!n || *n == 0) return std::nullopt;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(1'000'000'000ull / *n));
}

// Only the exact words "0", "false" and "off" mean off. Any other value, including an empty one,
// "no" or "OFF", means on.
bool override_value(const std::string& value) { return !(value == "0" || value == "false" || value == "off"); }

std::optional<PresentMode> GpuHooks::forced_present_mode() const {
    if (!present_mode) return std::nullopt;
    const std::string& v = *present_mode;
    std::optional<PresentMode> forced;
    // An unknown word leaves forced empty, and it is returned without any log line.
    if (v == "fifo") forced = PresentMode::Fifo;
    else if (v == "mailbox") forced = PresentMode::Mailbox;
    else if (v == "immediate") forced = PresentMode::Immediate;
    else if (v == "autovsync") forced = PresentMode::AutoVsync;
    if (forced) log::desktop()->info("present mode: {} (forced by {})", name(*forced), "TARVO_PRESENT_MODE");
    return forced;
}

std::optional<Clock::duration> GpuHooks::frame_interval() const {
    auto iv = fps_interval(fps);
    // The dereference holds because iv is only set when the same parse succeeded.
    if (iv) log::desktop()->info("{}={}", "TARVO_FPS", *base::number::parse_unsigned(*fps, 0xFFFFFFFFull));
    return iv;
}

void GpuHooks::override_settings(settings::Settings& live, settings::RunOnly& run_only) const {
    // An unset variable leaves both the live setting and its run_only entry untouched. A set one
    // writes the same value to both.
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

// The sweep's clock starts at the instant passed in, which is the window set-up when called from
// there.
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

std::expected<bool, std::string> MarkWatch::seen() {
    using base::bounded::Helper;
    // The helper is started once, on the first call. Every later call only polls it.
    if (!helper_) {
        const char* const at = path_.c_str();
        auto started = Helper::start([at](const base::bounded::Channel& channel) {
            // System calls only, in a copy of the program (base/bounded.hpp).
            constexpr timespec pause{0, std::chrono::nanoseconds(kLookEvery).count()};
            for (; !channel.gone(); ::nanosleep(&pause, nullptr)) {
                // The check is only whether the path exists. Its contents and type do not matter.
                if (::access(at, F_OK) != 0) continue;
                const char there = 1;
                // A single byte is the whole answer. The helper ends right after sending it.
                channel.reply(&there, sizeof there);
                return;
            }
        });
        if (!started) return std::unexpected(started.error());
        helper_ = std::move(*started);
    }
    const auto state = helper_->poll();
    // A helper that ended without a reply is an error, and the caller then drops the watch.
    if (state == Helper::State::Ended) return std::unexpected(std::string("its helper ended without an answer"));
    // A helper that is still looking gives false, so the next frame polls again.
    return state == Helper::State::Replied;
}

namespace {
// How long a pressed key is held and how long after Run "cancel" presses Cancel.
constexpr auto kPressHold = std::chrono::seconds(1);
// A window minimised by TARVO_MINIMISE is restored this long after it was minimised.
constexpr auto kRestoreAfter = std::chrono::seconds(15);
constexpr auto kCancelAfter = std::chrono::seconds(2);

// An unset instant is never reached.
bool reached(const std::optional<Instant>& at, Instant now) { return at && now >= *at; }

// How long TARVO_RECORD records: nothing for a negative or not-a-number value,
// and at most a day, so the sum with an instant cannot overflow.
Clock::duration record_span(double seconds) {
    // Written this way, NaN also fails the test, since every comparison with NaN is false. For
    // example, -3 becomes 0 and 100000 becomes 86400.
    if (!(seconds >= 0.0)) seconds = 0.0;
    seconds = std::min(seconds, 86400.0);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}
}  // namespace

void App::hooks_due(Instant now) {
    // Without a window the hooks are still used up and logged; only the window calls are skipped.
    auto* w = gpu ? gpu->window.get() : nullptr;
    // Each timed hook is reset before it acts, so it acts only once. The restore it schedules
    // falls 15 s later, never in the same call.
    if (reached(minimise_at, now)) {
        minimise_at.reset();
        restore_at = now + kRestoreAfter;
        log::desktop()->info("{} set: minimising the window", "TARVO_MINIMISE");
        if (w) window::iconify(w);
    }
    if (reached(restore_at, now)) {
        restore_at.reset();
        log::desktop()->info("{} set: restoring the window", "TARVO_MINIMISE");
        if (w) window::restore(w);
    }
    if (reached(close_at, now)) {
        close_at.reset();
        log::desktop()->info("{} set: closing the file", "TARVO_CLOSE");
        close_file(now);
    }
    // The seek stays pending until playback exists, and it is then done once.
    if (seek_to && playback) {
        log::desktop()->info("{} set: seeking to {} s", "TARVO_SEEK", *seek_to);
        playback->seek(*seek_to, now);
        seek_to.reset();
    }
    if (press_pitch) {
        const auto pitch = *press_pitch;
        press_pitch.reset();
        // Keys 128 to 255, which were let through when read at start, end here.
        if (pitch > 127) {
            log::desktop()->warn("{} set: {} is not a MIDI key (0..127), ignored", "TARVO_PRESS", pitch);
        } else {
            log::desktop()->info("{} set: pressing key {} for {}", "TARVO_PRESS", pitch, "1s");
            press_key(pitch, now);
            press_release_at = now + kPressHold;
        }
    }
    if (reached(press_release_at, now)) {
        press_release_at.reset();
        release_key(now);
    }
}

// Each one-shot hook is consumed when it acts, and passes run only once the
// window exists, so acting on whatever is still set is acting on the first frame.
void App::first_frame_hooks(Instant now) {
    // Returning without using anything up keeps every hook waiting until the Gpu exists.
    if (!gpu) return;
    if (open_dialog_hook) {
        open_dialog_hook = false;
        gpu->panel.open = true;
        open_dialog();
    }
    if (export_panel) {
        // Moving the value out and resetting it means the panel word is handled only once.
        const std::string value = std::move(*export_panel);
        export_panel.reset();
        gpu->panel.open = true;
        // The audio path is filled in before the action is queued. A lossy conversion stands in
        // for invalid UTF-8.
        if (const char* audio = std::getenv("TARVO_EXPORT_AUDIO")) gpu->form.audio = base::utf8::lossy(audio);
        using A = panel::Action;
        std::optional<A> action;
        // "run" and "cancel" both start an export. "cancel" also schedules Cancel two seconds
        // later, below.
        if (value == "run" || value == "cancel") action = A{A::StartExport{}};
        else if (value == "save") action = A{A::ChooseVideo{}};
        else if (value == "audio") action = A{A::ChooseAudio{}};
        else log::desktop()->warn("{}={}: not run, cancel, save or audio", "TARVO_EXPORT_PANEL",
                                  base::text::escaped(value));
        if (value == "cancel") export_cancel_at = now + kCancelAfter;
        // An unknown word still opens the panel, and it leaves pending empty.
        gpu->pending = std::move(action);
        log::desktop()->info("{}={}: pressed on the first frame", "TARVO_EXPORT_PANEL", base::text::escaped(value));
    }
    if (reached(export_cancel_at, now)) {
        export_cancel_at.reset();
        gpu->pending = panel::Action{panel::Action::CancelExport{}};
        log::desktop()->info("{}=cancel: Cancel pressed", "TARVO_EXPORT_PANEL");
    }
    // A test's own moment, which it marks with a file.
    if (export_cancel_on && export_) {
        const auto seen = export_cancel_on->seen();
        if (!seen) {
            log::desktop()->warn("{}: cannot look for {}: {}; Cancel will not be pressed", "TARVO_EXPORT_CANCEL_ON",
                                 base::text::escaped(export_cancel_on->path().native()), seen.error());
            export_cancel_on.reset();
        } else if (*seen) {
            export_cancel_on.reset();
            gpu->pending = panel::Action{panel::Action::CancelExport{}};
            log::desktop()->info("{}: Cancel pressed", "TARVO_EXPORT_CANCEL_ON");
        }
    }
    if (record_for) {
        const double seconds = *record_for;
        record_for.reset();
        gpu->panel.open = true;
        start_recording(now);
        // For example, TARVO_RECORD=5 stops recording 5 s after the first frame. A negative value
        // gives a span of zero, so the check below stops the recording in this same call.
        record_stop_at = now + record_span(seconds);
        log::desktop()->info("{}={}: Record pressed on the first frame", "TARVO_RECORD", seconds);
    }
    if (reached(record_stop_at, now)) {
        record_stop_at.reset();
        log::desktop()->info("{}: Stop pressed", "TARVO_RECORD");
        stop_recording(now);
    }
}

}  // namespace desktop
