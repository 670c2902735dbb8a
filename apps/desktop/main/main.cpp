// The program's entry: the signal watcher first, then logger, command line,
// --theme, telemetry log, hooks, then the event loop that drives the
// application record, and one way out.

#include <optional>
#include <system_error>

#include "base/utf8.hpp"
#include "base/file.hpp"
#include "desktop/app.hpp"
#include "desktop/hooks.hpp"
#include "desktop/leftovers.hpp"
#include "desktop/libraries.hpp"
#include "desktop/log.hpp"
#include "desktop/signals.hpp"
#include "desktop/sound.hpp"
#include "desktop/window.hpp"
#include "themes/pack.hpp"

namespace {

using desktop::App;
using desktop::Clock;
using desktop::EventLoop;

// A command-line error: logged with the usage text; the process ends with 2.
// A message of one line reads "MESSAGE. Usage: ..."; one of several lines (a
// theme file's error, with its line and a marker) is left whole, and the usage
// starts on a line of its own after it.
int usage_error(const std::string& message) {
    std::string_view text = message;
    while (text.ends_with('\n')) text.remove_suffix(1);
    const char* between = text.find('\n') == std::string_view::npos ? ". " : "\n";
    desktop::log::desktop()->error("{}{}{}", text, between, desktop::usage());
    return 2;
}

// The --theme look: a file at that path, else a built-in preset of that id, else
// the path read as a theme file. The error is the message for usage_error.
std::expected<std::pair<std::string, themes::Theme>, std::string> resolve_theme(const std::filesystem::path& path) {
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    const bool exists = !ec;
    if (!exists && base::utf8::valid(path.native()))
        if (const themes::pack::Preset* preset = themes::pack::find(path.native()))
            return std::pair{std::string(preset->id), preset->theme};
    const std::string shown = desktop::files::shown(path);
    auto text = base::file::read_text(path, base::file::text_cap);
    if (!text) return std::unexpected(fmt::format("{} {}: {}", "--theme", shown, text.error().message));
    auto theme = themes::Theme::parse(*text);
    if (!theme) return std::unexpected(fmt::format("{} {}: {}", "--theme", shown, theme.error().text()));
    return std::pair{std::string("default"), std::move(*theme)};
}

// The watcher, when it runs.
const desktop::SignalWatch* watching(const std::expected<desktop::SignalWatch, std::string>& signals) {
    return signals ? &*signals : nullptr;
}

// The first resume, the loop and its exit; the status main returns.
int run(App& app, std::expected<desktop::SignalWatch, std::string>& signals,
        const std::optional<desktop::SignalAt>& signal_at) {
    EventLoop loop;
    if (auto resumed = app.resumed(loop); !resumed) {
        // Neither the loop nor the exit handler runs. What the resume made goes
        // while the window's context is current, then the window itself.
        app.gpu.reset();
        return resumed.error().status;
    }
    desktop::window::Glue glue{&app, &loop};
    desktop::window::install_callbacks(app.gpu->window.get(), &glue);
    // From here a first signal asks the window to close: the loop below reads
    // its flag. Before the window is on screen, so that whoever sees the window
    // can close it with a signal.
    if (signals) signals->running();
    // On screen only now that every event is read as it comes.
    desktop::window::show(app.gpu->window.get());
    bool signalled = false;
    while (!loop.exiting) {
        desktop::window::pump(loop);
        if (!signalled && signals && signals->requested()) {
            signalled = true;
            if (app.gpu) app.on_close(loop);
            else loop.exit();
        }
        app.about_to_wait(loop);
    }
    // No window is left to close: a signal from here on ends the program at
    // once, but for the first while an export's video is finished (App tells
    // the watcher through finishing_export), from this step on when the exit
    // begins with that finish.
    if (signals) signals->exit_begun(app.exit_finishes_export());
    if (signal_at) signal_at->at("exit", watching(signals));
    app.exiting();
    return app.exit_status;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists, so every thread inherits the blocked signals,
    // and the watcher at once, so that a signal is heard at any moment of the
    // start: it closes the window once the loop runs, or ends a start that
    // has not got there 2 s later (hung on an X server that never answers).
    // The registry of scratch files comes first: the watcher deletes them too.
    desktop::SignalWatch::block_in_process();
    const auto scratch = std::make_shared<desktop::leftovers::Scratch>();
    auto signals = desktop::SignalWatch::start([] { desktop::window::wake(); }, scratch);
    desktop::log::install();
    auto log = desktop::log::desktop();
    log->info("{} ({}, {})", "Nivra", "nivra", "org.nivra.Nivra");
    if (!signals) {
        log->warn("signals: {}; SIGINT, SIGTERM, SIGHUP and SIGQUIT end the program without saving", signals.error());
        desktop::SignalWatch::unblock();
    }

    // The command line and --theme come before the event loop, so their errors
    // need no display.
    std::vector<std::string> raw(argv + 1, argv + argc);
    // Held so that it goes before the signal watcher does (see the way out below).
    std::optional<App> held;
    App& app = held.emplace();
    app.scratch = scratch;
    // The watcher outlives App (see the way out below).
    app.stop_requested = [&signals] { return signals && signals->requested(); };
    app.finishing_export = [&signals](bool finishing) {
        if (signals) signals->export_finishing(finishing);
    };
    {
        auto parsed = desktop::Args::parse(raw);
        if (!parsed) return usage_error(parsed.error());
        app.args = std::move(*parsed);
    }
    if (!app.args.midi) {
        if (const char* m = std::getenv("MIDI_FILE")) app.args.midi = std::filesystem::path(m);
    }
    if (app.args.theme) {
        auto look = resolve_theme(*app.args.theme);
        if (!look) return usage_error(look.error());
        app.cli_theme = std::move(*look);
    }

    // The event loop: GLFW on X11. From its first connection on, a lost X
    // server ends the run at once through App, leaving nothing behind.
    if (auto started = desktop::window::init(&app); !started) {
        log->critical("create event loop: {}", started.error());
        if (!app.args.export_) return 1;
        // A command-line export that cannot start ends with 2, and says what helps.
        log->error("export: cannot start: no X display (set DISPLAY, or run `scripts/run FILE --export OUT`, which "
                   "starts a virtual one)");
        return 2;
    }

    if (auto path = desktop::settings::telemetry_path(); !path) {
        log->warn("telemetry: no config directory on this machine, nothing is recorded");
    } else if (auto opened = telemetry::Log::open(*path)) {
        log->info("telemetry: local event log at {} (uploaded only with the Privacy toggle on)", desktop::files::shown(*path));
        app.log = std::move(*opened);
    } else {
        log->error("telemetry: cannot open {}: {}, nothing is recorded", desktop::files::shown(*path),
                   opened.error().message());
    }

    // The program's only telemetry endpoint. The host is a reserved name that
    // never resolves, so this build cannot send anywhere.
    app.endpoint.url = "https://telemetry.nivra.invalid/v1/events";

    // Scratch WAVs of earlier runs that ended without deleting them.
    for (const auto& gone : desktop::leftovers::remove_stale_wavs(desktop::sound::wav_folder()))
        log->info("export: deleted {}, which no run holds any more", desktop::files::shown(gone));

    // Developer hooks read at start; each logs when it acts.
    app.read_start_hooks(Clock::now());
    const auto signal_at = desktop::SignalAt::from_environment();

    app.record(telemetry::AppOpened{"0.0.4", "linux"});

    // Process-wide libraries start here, before any thread that uses them.
    desktop::libraries::sound_init();
    desktop::libraries::http_init();

    const int status = run(app, signals, signal_at);
    // App goes next: a connection lost from here on (the window system ends
    // last) cannot reach it, and the run's outcome stands; so does a signal.
    desktop::window::lost_connection_ends_with(status);
    if (signals) signals->ended(status);
    const auto step = [&](std::string_view here) {
        if (signal_at) signal_at->at(here, watching(signals));
    };
    step("run-end");

    // The way out. App goes first, its last threads with it; then the
    // process-wide libraries stop, once every other thread is joined, and the
    // window system ends. Meanwhile a signal ends the program at once with
    // the run's status. The watcher is joined last (its wake, which needs the
    // window system, runs only while the loop does); the signals stay blocked
    // from there, so one that comes then goes with the process, and the
    // status stands.
    held.reset();
    step("app-gone");
    desktop::libraries::http_shutdown();
    desktop::libraries::sound_shutdown();
    step("libraries-stopped");
    desktop::window::terminate();
    step("window-system-ended");
    signals = std::unexpected(std::string());
    step("watcher-joined");
    return status;
}
