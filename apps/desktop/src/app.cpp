// The application record's handlers: first resume and loop exit, window
// events, the frame loop, files, dialogs and the panel's requests.

#include <epoxy/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "desktop/app.hpp"
#include "desktop/log.hpp"
#include "desktop/read_file.hpp"
#include "desktop/text.hpp"

namespace desktop {
namespace {

using Seconds = std::chrono::duration<double>;

const char* on_off(bool b) { return b ? "on" : "off"; }

// Paths are raw bytes here, so a name that is not valid UTF-8 still makes a valid log line or
// notice, each bad sequence shown as U+FFFD.
std::string shown(const std::filesystem::path& p) { return text::lossy(p.native()); }

}  // namespace

// A drop counts as MIDI by its extension, compared without regard to case (".MID" and ".Midi"
// pass), or else by its first four bytes being the MIDI header chunk "MThd"; so a MIDI file with
// another name still opens, and one whose head cannot be read is refused.
bool dropped_is_midi(const std::filesystem::path& path) {
    const std::string ext = path.extension().native();
    // The size test skips a bare "." extension; an extension that is not UTF-8 goes straight to
    // the header check.
    if (ext.size() > 1 && text::valid_utf8(ext)) {
        std::string lower = ext.substr(1);
        // ASCII-only lowering, the same under any locale.
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lower == "mid" || lower == "midi") return true;
    }
    auto head = read_prefix(path, 4);
    return head && *head == "MThd";
}

// Events are dropped while no telemetry log is open, as when main found no config folder or could
// not open the log.
void App::record(const telemetry::Event& event) {
    if (log) log->record(event);
}

// ---------------------------------------------------------------- first resume and exit

void App::resumed(EventLoop& loop) {
    // Only the first resume builds the window and its Gpu; a later one finds gpu set and returns.
    if (gpu) return;
    // Hints go back to the defaults first so that none set earlier carries over; then a 3.3 core,
    // forward-compatible context with a transparent framebuffer is asked for.
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, GLFW_TRUE);
    GLFWwindow* window = glfwCreateWindow(960, 540, "Nivra", nullptr, nullptr);
    if (!window) {
        // glfwGetError gives the library's description, or leaves it null when none is recorded; a
        // window that cannot be made ends the process with status 1.
        const char* description = nullptr;
        glfwGetError(&description);
        log::desktop()->critical("create main window: {}", description ? description : "unknown error");
        std::exit(1);
    }
    // Gpu::create and everything after it run with this window's context current.
    glfwMakeContextCurrent(window);
    const Instant now = Clock::now();
    gpu.emplace(Gpu::create(window, cli_theme, gpu_hooks, now));
    // A file named on the command line (or by MIDI_FILE) opens only once the Gpu exists, so that
    // its title, recent list and notice are set as for any other open.
    if (args.midi) open_file(*args.midi, Clock::now());
    // A command-line export and live input are set up here by later steps of the shell.
    (void)loop;
}

// Order matters: the stream stops, a pending autosave is dropped and the settings are written at
// once when they differ from the saved ones, then the Gpu goes, and only then its window.
void App::exiting() {
    if (!gpu) return;
    gpu->stop_stream();
    gpu->store.save_at.reset();
    if (gpu->settings != gpu->store.saved) gpu->store.write(gpu->settings);
    // The window is copied out because gpu is reset before the window is destroyed.
    GLFWwindow* window = gpu->window;
    gpu.reset();
    glfwDestroyWindow(window);
}

// ---------------------------------------------------------------- window events

void App::on_resize(int width, int height) {
    if (!gpu) return;
    // Negative sizes are clamped to 0 before the unsigned conversion; the deadline set to now
    // makes the next pass draw at the new size.
    gpu->resize(static_cast<std::uint32_t>(std::max(width, 0)), static_cast<std::uint32_t>(std::max(height, 0)));
    gpu->deadline = Clock::now();
}

// The request is logged even before a window exists; main ends the loop itself in that case.
void App::on_close(EventLoop& loop) {
    log::desktop()->debug("window: close requested");
    if (!gpu) return;
    loop.exit();
}

// A MIDI drop is only queued as the pending action, carried out by about_to_wait through
// panel_action like the panel's own requests; any other drop is just logged.
void App::on_drop(const std::filesystem::path& path) {
    if (!gpu) return;
    log::desktop()->info("dropped: {}", shown(path));
    if (dropped_is_midi(path)) gpu->pending = panel::Action::OpenPath{path};
}

void App::on_key(int key, int scancode, int action, int mods) {
    if (!gpu) return;
    // Modifiers are taken from every key event, releases included, so they stay current before the
    // press filter below.
    gpu->modifiers = Modifiers{(mods & GLFW_MOD_SHIFT) != 0, (mods & GLFW_MOD_CONTROL) != 0,
                               (mods & GLFW_MOD_ALT) != 0, (mods & GLFW_MOD_SUPER) != 0};
    if (action != GLFW_PRESS) return;  // releases and auto-repeats do nothing
    const Instant now = Clock::now();
    auto log = log::desktop();
    // Super counts as Control for the shortcuts.
    const bool ctrl = gpu->modifiers.control || gpu->modifiers.super;
    // Character keys by the current layout's text for the key.
    auto letter = [&](char want) {
        const char* name = glfwGetKeyName(key, scancode);
        if (!name || std::strlen(name) != 1) return false;
        char c = name[0];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return c == want;
    };
    auto toggle = [&](bool& field, const char* what) {
        field = !field;
        log->info("{}: {}", what, on_off(field));
        gpu->settings_changed(now);
    };
    if (ctrl && letter('o')) {
        gpu->pending = panel::Action::OpenDialog{};
    } else if (ctrl && letter('w')) {
        gpu->pending = panel::Action::CloseFile{};
    } else if (ctrl && letter('r')) {
        // Recording needs live input, which a later step of the shell brings.
    } else if (key == GLFW_KEY_F1) {
        toggle(gpu->settings.hud, "hud");
    } else if (key == GLFW_KEY_F2) {
        toggle(gpu->settings.particles, "particles");
    } else if (key == GLFW_KEY_F3) {
        toggle(gpu->settings.bloom, "bloom");
    } else if (key == GLFW_KEY_F4) {
        toggle(gpu->settings.stream, "stream");
    } else if (key == GLFW_KEY_F11) {
        toggle_fullscreen(now);
    } else if (key == GLFW_KEY_ESCAPE) {
        // Escape leaves fullscreen first; only in a window does it open or close the settings
        // panel.
        if (gpu->fullscreen()) {
            toggle_fullscreen(now);
        } else {
            gpu->panel.open = !gpu->panel.open;
            log->info("settings panel: {}", on_off(gpu->panel.open));
        }
    } else if (playback) {
        playback::Key k = playback::Key::Other;
        if (key == GLFW_KEY_SPACE) k = playback::Key::Space;
        else if (key == GLFW_KEY_LEFT) k = playback::Key::Left;
        else if (key == GLFW_KEY_RIGHT) k = playback::Key::Right;
        else if (key == GLFW_KEY_HOME) k = playback::Key::Home;
        playback->key(k, now);
    }
}

void App::on_cursor(double x, double y) {
    if (!gpu) return;
    const Instant now = Clock::now();
    // Any movement shows the bar for 3 s from now.
    gpu->panel.bar_until = now + std::chrono::seconds(3);
    gpu->cursor = std::pair{static_cast<float>(x), static_cast<float>(y)};
    // While a pitch is held, moving onto another pitch releases the old one and presses the new
    // one; staying on the same pitch changes nothing, and moving off the keyboard only releases.
    if (gpu->held) {
        const auto pitch = pitch_under_cursor();
        if (pitch == gpu->held) return;
        release_key(now);
        if (pitch) press_key(*pitch, now);
    }
}

// Leaving the window hides the bar at once, forgets the cursor and releases any held pitch.
void App::on_cursor_left() {
    if (!gpu) return;
    gpu->panel.bar_until.reset();
    gpu->cursor.reset();
    release_key(Clock::now());
}

void App::on_cursor_entered() {}

void App::on_scroll(double, double dy) {
    if (!gpu || !playback) return;
    // One wheel notch is one line, and one second.
    playback->seek_by(Clock::now(), dy);
}

// Only the left button plays; a press needs a pitch under the cursor, while a release anywhere
// lets go.
void App::on_mouse_button(int button, int action, int) {
    if (!gpu || button != GLFW_MOUSE_BUTTON_LEFT) return;
    const Instant now = Clock::now();
    if (action == GLFW_PRESS) {
        if (auto pitch = pitch_under_cursor()) press_key(*pitch, now);
    } else if (action == GLFW_RELEASE) {
        release_key(now);
    }
}

void App::on_iconify(bool iconified) {
    if (!gpu) return;
    log::desktop()->info("window occluded: {} (the loop keeps rendering either way)", iconified);
}

void App::on_refresh() {
    if (gpu) gpu->deadline = Clock::now();
}

void App::press_key(std::uint8_t, Instant) {
    // Notes played with the mouse go to live input and the sound preview, both
    // of which later steps of the shell bring; without live input nothing happens.
}

void App::release_key(Instant) {
    if (!gpu) return;
    gpu->held.reset();
}

// The layout is rebuilt from the current framebuffer size, so a hit test after a resize uses the
// new geometry; without a known cursor there is no pitch.
std::optional<std::uint8_t> App::pitch_under_cursor() const {
    if (!gpu || !gpu->cursor) return std::nullopt;
    const auto layout = gpu->scene.layout(gpu->config.width, gpu->config.height, 0.0f);
    return gpu->scene.pitch_at(layout, gpu->cursor->first, gpu->cursor->second);
}

// The window state and the saved setting change together, so the next start restores the choice.
void App::toggle_fullscreen(Instant now) {
    if (!gpu) return;
    const bool on = !gpu->fullscreen();
    gpu->set_fullscreen(on);
    gpu->settings.fullscreen = on;
    log::desktop()->info("fullscreen: {}", on_off(on));
    gpu->settings_changed(now);
}

// ---------------------------------------------------------------- files and dialogs

bool App::open_file(const std::filesystem::path& path, Instant now) {
    // Reads at most midi_cap bytes, parses them and builds a timeline before touching the open
    // file; any failure returns false and leaves the current playback as it was.
    auto log = log::desktop();
    // (A running export refuses here once exports exist.)
    auto fail = [&](const std::string& error) {
        log->error("midi: {}: {}", shown(path), error);
        if (gpu) {
            gpu->file_notice = fmt::format("Cannot open {}: {}", files::file_name(path), error);
            std::error_code ec;
            (void)std::filesystem::status(path, ec);
            if (ec) {
                const std::string k = files::key(path);
                auto& recent = gpu->settings.recent;
                recent.erase(std::remove(recent.begin(), recent.end(), k), recent.end());
                gpu->store.save_at = now;
            }
        }
        return false;
    };
    auto bytes = read_capped(path, midi_cap);
    // A read error is wrapped as the parser's Io error so both kinds of failure read alike.
    if (!bytes) return fail(midi_input::file::Error::Io(bytes.error().message).message());
    auto file = midi_input::file::parse(std::string_view(*bytes));
    // The raw bytes are released (shrink_to_fit frees the capacity) before the timeline is built,
    // so they and the timeline are not held together.
    bytes->clear();
    bytes->shrink_to_fit();
    if (!file) return fail(file.error().message());

    timeline::Timeline tl = timeline::Timeline::from_file(*file);
    // The clock starts lead_in seconds before zero so the first notes have time to fall; the fall
    // time is clamped to 0..3 s (5 gives 3, -1 gives 0), and without a window there is no lead-in.
    const double lead_in = gpu ? std::clamp(gpu->settings.theme.framing.fall_seconds, 0.0, 3.0) : 0.0;
    // A tempo that is not metrical has no segments, logged as 0 tempo changes.
    const auto* metrical = file->tempo.as_metrical();
    log::get("desktop::playback")
        ->info("midi: {} — {}, {} tracks, {} events, {} notes, {} pedal spans, {:.2f} s, {} tempo changes, {} time "
               "signatures",
               shown(path), midi_input::file::format_name(file->format), file->tracks, file->events.size(),
               tl.notes().size(), tl.pedals().size(), tl.end(), metrical ? metrical->segments.size() : 0,
               file->signatures ? file->signatures->entries.size() : 0);

    playback::Playback p{path, std::move(*file), std::move(tl), now, {}, 0, false};
    // A negative timeline end is clamped to 0.
    p.clock.end = std::max(p.timeline.end(), 0.0);
    p.clock.start = -lead_in;
    p.clock.base = -lead_in;
    p.clock.anchor = now;
    // Length rounded to hundredths: 123.456 s is recorded as 123.46.
    record(telemetry::FileLoaded{p.timeline.notes().size(), std::round(p.timeline.end() * 100.0) / 100.0});
    // Counted before p is moved into playback.
    const std::size_t notes = p.timeline.notes().size();
    const double end = p.timeline.end();
    playback = std::move(p);
    if (gpu) {
        glfwSetWindowTitle(gpu->window, fmt::format("{} — {}", "Nivra", files::file_name(path)).c_str());
        // Recent files move to the front without duplicates and are capped at eight: reopening the
        // third entry makes it first, and a ninth new file drops the oldest.
        const std::string k = files::key(path);
        auto& recent = gpu->settings.recent;
        recent.erase(std::remove(recent.begin(), recent.end(), k), recent.end());
        recent.insert(recent.begin(), k);
        if (recent.size() > 8) recent.resize(8);
        gpu->store.save_at = now;
        gpu->file_summary = files::summary(path, notes, end);
        gpu->file_notice.reset();
        gpu->form.video = files::with_extension(path, "mp4");
    }
    return true;
}

// Without an open file nothing happens; the title goes back to the bare program name and a save is
// scheduled.
void App::close_file(Instant now) {
    if (!playback) return;
    log::desktop()->info("file: closed {}", shown(playback->path));
    if (gpu) {
        glfwSetWindowTitle(gpu->window, "Nivra");
        gpu->file_summary.reset();
        gpu->file_notice.reset();
        gpu->store.save_at = now;
    }
    playback.reset();
}

void App::open_dialog() {
    if (!gpu) return;
    // The dialog opens in the folder of the open file, else of the most recent one.
    std::optional<std::filesystem::path> start;
    if (playback) start = playback->path;
    else if (!gpu->settings.recent.empty()) start = std::filesystem::path(gpu->settings.recent.front());
    // Only one dialog at a time: a second request leaves a notice and changes nothing.
    if (gpu->dialog.purpose) {
        gpu->file_notice = "The file dialog is already open.";
        return;
    }
    files::DialogSpec spec;
    spec.title = "Open a MIDI file";
    spec.filters = {{"MIDI files", {"*.mid", "*.midi"}}, {"All files", {"*"}}};
    spec = files::in_folder_of(spec, start);
    auto pick = files::Pick::start(spec);
    if (!pick) {
        gpu->file_notice = fmt::format("Cannot show the file dialog: {}", pick.error());
        log::desktop()->error("file: cannot start the dialog: {}", pick.error());
        return;
    }
    // Purpose and pick are set together; about_to_wait polls only while both are present.
    gpu->dialog.purpose = files::DialogPurpose::OpenMidi;
    gpu->dialog.pick = std::move(*pick);
    log::desktop()->info("file: dialog opened");
    gpu->file_notice.reset();
}

void App::dialog_answered(files::DialogPurpose purpose, std::optional<std::filesystem::path> path, Instant now) {
    auto log = log::desktop();
    switch (purpose) {
        case files::DialogPurpose::OpenMidi:
            if (!path) {
                log->info("file: dialog closed without a file");
                return;
            }
            log->info("file: picked {}", shown(*path));
            // A failed open reopens the panel so its notice is seen.
            if (!open_file(*path, now) && gpu) gpu->panel.open = true;
            return;
        case files::DialogPurpose::SaveVideo:
        case files::DialogPurpose::ChooseAudio:
            // The export dialogs come with the export card.
            return;
    }
}

// Each alternative is picked at compile time by its type; any alternative not named here is
// ignored.
void App::panel_action(panel::Action action, Instant now) {
    std::visit(
        [&](auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, panel::Action::OpenDialog>) {
                open_dialog();
            } else if constexpr (std::is_same_v<T, panel::Action::OpenPath>) {
                if (!open_file(a.path, now) && gpu) gpu->panel.open = true;
            } else if constexpr (std::is_same_v<T, panel::Action::CloseFile>) {
                close_file(now);
            } else if constexpr (std::is_same_v<T, panel::Action::ShowInFolder>) {
                reveals.reveal(a.path);
            } else if constexpr (std::is_same_v<T, panel::Action::ToggleFullscreen>) {
                toggle_fullscreen(now);
            } else if constexpr (std::is_same_v<T, panel::Action::PlayPause>) {
                if (playback) playback->toggle(now);
            } else if constexpr (std::is_same_v<T, panel::Action::Seek>) {
                if (playback) playback->seek(a.seconds, now);
            }
            // Presets, export and recording requests are carried out by the
            // steps of the shell that bring those features.
        },
        action.value);
}

// ---------------------------------------------------------------- the frame loop

void App::stream_step() {
    // Brings the stream in line with settings.stream on each pass: it opens when wanted and
    // closed, stops when unwanted and open; a failed open turns the setting off so the next pass
    // does not try again.
    Gpu& g = *gpu;
    const bool wanted = g.settings.stream;
    if (wanted && !g.stream) {
        // The stream takes the framebuffer size it has when it opens.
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

void App::render_frame(Instant now, const std::vector<render::scene::TimelineView>& views) {
    Gpu& g = *gpu;
    // The longest gap is measured between successive calls, skipped frames included.
    if (g.last_frame) g.longest_gap = std::max(g.longest_gap, now - *g.last_frame);
    g.last_frame = now;
    const Instant frame_start = Clock::now();
    // GPU times of earlier frames are collected before anything can return early.
    if (g.timer)
        for (float ms : g.timer->collect()) g.gpu_times.push(ms);

    // Acquire: an iconified window has nothing to show, a size change makes the
    // configuration outdated.
    if (glfwGetWindowAttrib(g.window, GLFW_ICONIFIED)) {
        ++g.occluded;
        return;
    }
    int fw = 0, fh = 0;
    glfwGetFramebufferSize(g.window, &fw, &fh);
    // On a size change the frame is skipped after the resize and counted as outdated; the next
    // pass draws at the new size.
    if (static_cast<std::uint32_t>(fw) != g.config.width || static_cast<std::uint32_t>(fh) != g.config.height) {
        ++g.outdated;
        g.resize(static_cast<std::uint32_t>(std::max(fw, 0)), static_cast<std::uint32_t>(std::max(fh, 0)));
        return;
    }

    float dt = 0.0f;
    // The step is capped at 0.1 s, so after a 2 s stall animations move on only 0.1 s; the first
    // frame steps 0.
    if (g.step_at) dt = std::min(static_cast<float>(Seconds(now - *g.step_at).count()), 0.1f);
    g.step_at = now;

    render::painter::Frame frame;
    if (g.animate) {
        // One colour cycle every 4 s, channels a third of a turn apart: after 1 s, t is pi/2,
        // giving red 1.0, green 0.25 and blue 0.25, at alpha 0.35.
        const double t = Seconds(now - *g.animate).count() * 0.25 * 2.0 * std::numbers::pi;
        frame.clear = {0.5 + 0.5 * std::sin(t), 0.5 + 0.5 * std::sin(t + 2.0 * std::numbers::pi / 3.0),
                       0.5 + 0.5 * std::sin(t + 4.0 * std::numbers::pi / 3.0), 0.35};
    } else {
        const auto& bg = g.settings.theme.colors.background;
        // With the transparent setting the clear alpha is 0, so the transparent framebuffer lets
        // the desktop show through.
        frame.clear = {bg.r, bg.g, bg.b, g.settings.transparent ? 0.0 : 1.0};
    }
    frame.views = views;
    frame.size = {g.config.width, g.config.height};
    frame.dt = dt;
    const auto& ambient = g.settings.theme.ambient;
    // The vignette is drawn in the window only when the theme asks for it there.
    frame.ambient.vignette = ambient.in_window ? ambient.vignette : 0.0f;
    frame.ambient.lane_lines = ambient.lane_lines;
    frame.bloom = g.settings.bloom;
    frame.particles = g.settings.particles;
    auto& quads = g.painter->build(g.scene, frame);
    if (g.settings.hud) {
        render::hud::Stats stats;
        if (g.stats_since) {
            const double secs = Seconds(now - *g.stats_since).count();
            // Frames since the period began divided by its seconds; the guard avoids a division by
            // zero on its first frame.
            if (secs > 0) stats.fps = static_cast<float>(g.frames / secs);
        }
        stats.cpu = g.cpu_times.summary();
        if (g.timer) stats.gpu = g.gpu_times.summary();
        stats.quads = quads.size();
        g.hud.build(stats, g.cpu_times, quads);
    }
    // (The flash quad of live input is appended here.)
    g.last_instances = quads.size();
    g.last_particles = g.painter->particles.items.size();
    g.last_bloom = g.settings.bloom;
    // A timer slot is taken only when one is free; with none free the frame is not timed.
    if (g.timer && !g.timer->free.empty()) g.timer->take_slot();
    g.painter->encode(frame, 0, g.timer ? &*g.timer : nullptr);
    if (g.timer) g.timer->resolve();

    // The panel pass goes here, over the frame and before the submit.

    if (g.stream) {
        if (auto r = g.stream->publish(); !r) {
            log::desktop()->error("stream: frame not published, stream stopped: {}", r.error());
            g.stop_stream();
        }
    }
    // CPU time is measured before the swap, so waiting on the swap is not counted.
    g.cpu_times.push(static_cast<float>(std::chrono::duration<double, std::milli>(Clock::now() - frame_start).count()));
    glfwSwapBuffers(g.window);
    if (g.timer) g.timer->after_submit();
    ++g.frames;
}

// Once a second or more has passed, logs the period's figures and resets every counter; the
// counters are reset even when info lines are off.
void App::statistics(Instant now) {
    Gpu& g = *gpu;
    if (!g.stats_since) g.stats_since = now;
    const auto elapsed = now - *g.stats_since;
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

void App::about_to_wait(EventLoop& loop) {
    if (!gpu) return;
    // (The export step runs here, before anything else.)
    if (loop.exiting) return;
    stream_step();
    const Instant now = Clock::now();
    // (The live-input step and the timed developer hooks run here.)

    std::vector<render::scene::TimelineView> views;
    // The view is at the clock's position; without a file an empty timeline is shown at 0.
    if (playback) views.push_back({playback->clock.position(now), &playback->timeline, false, false});
    else views.push_back({0.0, &empty, false, false});

    Gpu& g = *gpu;
    if (now >= g.deadline) {
        render_frame(now, views);
        // Keeps a steady cadence when on time (deadline 100 ms, interval 16 ms: 116) and, when
        // late, sets it to now so the next pass draws at once instead of owing frames (now 140:
        // 140, not 116).
        g.deadline = std::max(g.deadline + g.interval, now);
    }
    statistics(now);

    // Autosave one second after the last change, when something differs.
    if (g.store.save_at && now - *g.store.save_at >= std::chrono::seconds(1)) {
        g.store.save_at.reset();
        if (g.settings != g.store.saved) g.store.write(g.settings);
    }

    if (playback) {
        auto& p = *playback;
        // The end is handled once: the clock pauses, the version moves on and ended keeps this
        // from repeating.
        if (p.clock.anchor && p.clock.finished(now) && !p.ended) {
            p.clock.pause(now);
            ++p.version;
            p.ended = true;
            log::get("desktop::playback")->info("playback: reached the end at {:.2f} s", p.clock.end);
        }
        // The status line comes at most once a second, and is built only when info lines are on.
        if (now - p.status_at >= std::chrono::seconds(1)) {
            p.status_at = now;
            auto plog = log::get("desktop::playback");
            if (plog->should_log(spdlog::level::info)) {
                const double pos = p.clock.position(now);
                std::vector<int> keys;
                for (const auto& n : p.timeline.active_at(pos)) keys.push_back(n.key);
                std::sort(keys.begin(), keys.end());
                std::string bar = "timecode";
                if (auto bb = p.file.bar_beat_at(pos)) bar = fmt::format("bar {} beat {:.2f}", bb->bar, bb->beat);
                std::string tempo;
                if (auto bpm = p.file.tempo.bpm_at_seconds(pos)) tempo = fmt::format(", {:.1f} bpm", *bpm);
                plog->info("playback: {:.2f} / {:.2f} s, {}{}, {}, {} active [{}], pedal {}", pos, p.clock.end, bar,
                           tempo, p.clock.anchor ? "playing" : "paused", keys.size(), fmt::join(keys, ", "),
                           p.timeline.pedal_down_at(pos) ? "down" : "up");
            }
        }
    }
    // (Sound preview, telemetry upkeep and the first-frame hooks run here.)

    if (auto pending = std::move(g.pending)) {
        // A moved-from optional still holds a value, so it is reset before the action runs, which
        // may queue a new one.
        g.pending.reset();
        panel_action(std::move(*pending), now);
    }
    if (gpu && gpu->dialog.purpose && gpu->dialog.pick) {
        if (auto answer = gpu->dialog.pick->poll()) {
            const auto purpose = *gpu->dialog.purpose;
            // The dialog is cleared before its answer is handled, so the answer may open a new
            // one.
            gpu->dialog = files::Dialog{};
            dialog_answered(purpose, std::move(*answer), now);
        }
    }
    // (While an export runs the loop polls instead.)
    if (gpu) loop.wait_until(gpu->deadline);
}

}  // namespace desktop
