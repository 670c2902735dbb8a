#pragma once
// The developer switches (TARVO_*): those read when the window is set up, and
// the overrides they apply. The ones read at start live on App.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/bounded.hpp"
#include "desktop/event_loop.hpp"
#include "desktop/settings.hpp"
#include "desktop/signals.hpp"

namespace desktop {

enum class PresentMode;

// The developer switches read when the window is set up.
struct GpuHooks {
    std::optional<std::string> present_mode;  // TARVO_PRESENT_MODE
    std::optional<std::string> fps;           // TARVO_FPS
    std::optional<std::string> particles;     // TARVO_PARTICLES (presence, value)
    std::optional<std::string> bloom;         // TARVO_BLOOM
    std::optional<std::string> stream;        // TARVO_STREAM
    bool panel = false;                       // TARVO_PANEL
    bool bar = false;                         // TARVO_BAR
    bool fullscreen = false;                  // TARVO_FULLSCREEN
    bool animate = false;                     // TARVO_ANIMATE
    bool flash = false;                       // TARVO_FLASH

    static GpuHooks from_environment();

    // Each of these logs its line when its switch acts.
    std::optional<PresentMode> forced_present_mode() const;
    std::optional<Clock::duration> frame_interval() const;
    // The particles, bloom and stream overrides of the live settings, for this run only.
    void override_settings(settings::Settings& live, settings::RunOnly& run_only) const;
    bool pinned_bar() const;
    bool starts_fullscreen() const;
    std::optional<Instant> animate_from(Instant now) const;
    bool flashes() const;
};

// TARVO_SIGNAL_AT=STEP:SIGNAL, for the tests of the program's way out: as
// main reaches STEP ("exit", the exit's start; "run-end", the run's status
// decided; "app-gone"; "libraries-stopped"; "window-system-ended";
// "watcher-joined"), the program sends itself SIGNAL (INT, TERM, HUP or QUIT)
// and waits until the signal watcher has dealt with it, so that the signal
// comes exactly there, however busy the machine.
struct SignalAt {
    std::string step;
    int signo = 0;

    // None when unset; a value it cannot read is logged and left off.
    static std::optional<SignalAt> from_environment();
    // Acts when `here` is its step: logs, sends the signal to the process,
    // and waits (at most 10 s) until `watch` has taken it; without a watcher
    // it goes on at once.
    void at(std::string_view here, const SignalWatch* watch) const;
};

// A file a test makes at a moment of its own (TARVO_EXPORT_CANCEL_ON), looked
// for off the window's thread: the test's storage may be a share that stops
// answering, where a look waits in the kernel for as long as it does. A helper
// process (base/bounded.hpp) looks every kLookEvery and answers once the file
// is there; the pass only asks its channel. Not a thread: one held in the
// kernel would keep the program from ending (an exit waits for every thread),
// where the helper, never the program's child, ends at its next look after
// the watch is dropped or the program has gone, or once its storage answers.
class MarkWatch {
public:
    static constexpr std::chrono::milliseconds kLookEvery{20};

    explicit MarkWatch(std::filesystem::path path) : path_(std::move(path)) {}
    const std::filesystem::path& path() const { return path_; }
    // Whether the helper has seen the file, its first call starting the
    // helper; it never waits, and makes no call on the file's storage. The
    // error when no helper could start, or it ended without an answer: it
    // looks no more.
    std::expected<bool, std::string> seen();

private:
    std::filesystem::path path_;
    std::optional<base::bounded::Helper> helper_;
};

// The frame interval from TARVO_FPS: 1/N s for N >= 1, else none.
std::optional<Clock::duration> fps_interval(const std::optional<std::string>& value);
// "0", "off" and "false" switch off, anything else on.
bool override_value(const std::string& value);

}  // namespace desktop
