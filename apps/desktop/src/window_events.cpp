// Window events: resizing, closing, dropped files, the key table, playing notes
// on the drawn keyboard with the mouse, seeking with the wheel, redraw requests.

#include <algorithm>

#include "base/utf8.hpp"
#include "base/file.hpp"
#include "desktop/app.hpp"
#include "desktop/log.hpp"

namespace desktop {
namespace {

const char* on_off(bool b) { return b ? "on" : "off"; }

playback::Key playback_key(keys::Key key) {
    switch (key) {
        case keys::Key::Space: return playback::Key::Space;
        case keys::Key::Left: return playback::Key::Left;
        case keys::Key::Right: return playback::Key::Right;
        case keys::Key::Home: return playback::Key::Home;
        default: return playback::Key::Other;
    }
}

}  // namespace

keys::Shortcut keys::shortcut(const Event& event, bool fullscreen) {
    if (event.state != State::Press) return Shortcut::None;  // releases and auto-repeats do nothing
    const bool ctrl = event.modifiers.control || event.modifiers.super;
    auto letter = [&](char want) {
        if (event.text.size() != 1) return false;
        char c = event.text[0];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return c == want;
    };
    if (ctrl && letter('o')) return Shortcut::OpenDialog;
    if (ctrl && letter('w')) return Shortcut::CloseFile;
    if (ctrl && letter('r')) return Shortcut::ToggleRecording;
    switch (event.key) {
        case Key::F1: return Shortcut::ToggleHud;
        case Key::F2: return Shortcut::ToggleParticles;
        case Key::F3: return Shortcut::ToggleBloom;
        case Key::F4: return Shortcut::ToggleStream;
        case Key::F11: return Shortcut::ToggleFullscreen;
        case Key::Escape: return fullscreen ? Shortcut::ToggleFullscreen : Shortcut::TogglePanel;
        default: return Shortcut::Other;
    }
}

bool dropped_is_midi(const std::filesystem::path& path) {
    const std::string ext = path.extension().native();
    if (ext.size() > 1 && base::utf8::valid(ext)) {
        std::string lower = ext.substr(1);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lower == "mid" || lower == "midi") return true;
    }
    auto head = base::file::read_prefix(path, 4);
    return head && *head == "MThd";
}

void App::on_resize(int width, int height) {
    if (!gpu) return;
    gpu->resize(static_cast<std::uint32_t>(std::max(width, 0)), static_cast<std::uint32_t>(std::max(height, 0)));
    gpu->deadline = Clock::now();
}

void App::on_close(EventLoop& loop) {
    log::desktop()->debug("window: close requested");
    if (!gpu) return;
    loop.exit();
}

void App::on_drop(const std::filesystem::path& path) {
    if (!gpu) return;
    log::desktop()->info("dropped: {}", files::shown(path));
    if (dropped_is_midi(path)) gpu->pending = panel::Action::OpenPath{path};
}

void App::on_key(const keys::Event& event) {
    if (!gpu) return;
    gpu->modifiers = event.modifiers;
    // The panel first: while one of its fields has the keyboard, keys are its
    // alone, and so is Esc while a list or picker is open. Behind input the
    // panel has not had yet, a press waits for the pass that hands it over:
    // that input may give the keyboard to a field or take it away.
    const bool press = event.state == keys::State::Press;
    if (press && gpu->panel.queued()) {
        gpu->panel.feed(panel::KeyChanged{event.code, true, event});
        return;
    }
    if (event.state != keys::State::Repeat && event.code >= 0) gpu->panel.feed(panel::KeyChanged{event.code, press});
    if (gpu->panel.keeps(event)) return;
    key_pressed(event, Clock::now());
}

void App::key_pressed(const keys::Event& event, Instant now) {
    const keys::Shortcut shortcut = keys::shortcut(event, gpu->fullscreen());
    if (shortcut == keys::Shortcut::None) return;
    auto log = log::desktop();
    auto toggle = [&](bool& field, const char* what) {
        field = !field;
        log->info("{}: {}", what, on_off(field));
        gpu->settings_changed(now);
    };
    switch (shortcut) {
        case keys::Shortcut::None: break;
        case keys::Shortcut::OpenDialog: gpu->pending = panel::Action::OpenDialog{}; break;
        case keys::Shortcut::CloseFile: gpu->pending = panel::Action::CloseFile{}; break;
        case keys::Shortcut::ToggleRecording: toggle_recording(now); break;
        case keys::Shortcut::ToggleHud: toggle(gpu->settings.hud, "hud"); break;
        case keys::Shortcut::ToggleParticles: toggle(gpu->settings.particles, "particles"); break;
        case keys::Shortcut::ToggleBloom: toggle(gpu->settings.bloom, "bloom"); break;
        case keys::Shortcut::ToggleStream: toggle(gpu->settings.stream, "stream"); break;
        case keys::Shortcut::ToggleFullscreen: toggle_fullscreen(now); break;
        case keys::Shortcut::TogglePanel:
            gpu->panel.open = !gpu->panel.open;
            log->info("settings panel: {}", on_off(gpu->panel.open));
            break;
        case keys::Shortcut::Other:
            if (playback) playback->key(playback_key(event.key), now);
            if (live)
                if (auto offset = live::latency_step(event.key, live->clock.offset)) {
                    live->clock.offset = *offset;
                    base::log::named("desktop::live")->info("live: latency offset {:.1f} ms", *offset * 1000.0);
                    gpu->settings.latency_ms = *offset * 1000.0;
                    gpu->store.save_at = now;
                }
            break;
    }
}

void App::on_char(char32_t codepoint) {
    // Text typed into the window; nothing but the panel's text fields takes it.
    if (gpu) gpu->panel.feed(panel::Typed{static_cast<unsigned>(codepoint)});
}

void App::on_focus(bool focused) {
    if (gpu) gpu->panel.feed(panel::FocusChanged{focused});
}

void App::on_cursor(double x, double y) {
    if (!gpu) return;
    const Instant now = Clock::now();
    gpu->panel.bar_until = now + std::chrono::seconds(3);  // even for motion the panel takes
    gpu->panel.feed(panel::PointerMoved{static_cast<float>(x), static_cast<float>(y)});
    // Kept also over the panel: a click once the window has gone plays the key
    // under the pointer, not under the last position the scene saw.
    gpu->cursor = std::pair{static_cast<float>(x), static_cast<float>(y)};
    if (gpu->panel.pointer_taken()) return;
    if (gpu->held) {
        const auto pitch = pitch_under_cursor();
        if (pitch == gpu->held) return;
        release_key(now);
        if (pitch) press_key(*pitch, now);
    }
}

void App::on_cursor_left() {
    if (!gpu) return;
    gpu->panel.bar_until.reset();
    gpu->panel.feed(panel::PointerLeft{});
    gpu->cursor.reset();
    if (gpu->panel.pointer_taken()) return;
    release_key(Clock::now());
}

void App::on_cursor_entered() {}

void App::on_scroll(double dx, double dy) {
    if (!gpu) return;
    gpu->panel.feed(panel::Wheel{static_cast<float>(dx), static_cast<float>(dy)});
    if (gpu->panel.pointer_taken() || !playback) return;
    // One wheel notch is one line, and one second.
    playback->seek_by(Clock::now(), dy);
}

void App::on_mouse_button(int button, bool pressed) {
    if (!gpu) return;
    gpu->panel.feed(panel::ButtonChanged{button, pressed});
    if (gpu->panel.pointer_taken() || button != 0) return;
    const Instant now = Clock::now();
    if (pressed) {
        if (auto pitch = pitch_under_cursor()) press_key(*pitch, now);
    } else {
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

void App::press_key(std::uint8_t pitch, Instant now) {
    if (!live) return;  // no live input: mouse notes do nothing
    if (pitch > 127) {
        // Only a developer hook can ask for one; a key byte above 127 would
        // corrupt the timeline, the take and a written file.
        base::log::named("desktop::live")->warn("live: key {} is not a MIDI key (0..127), not played", pitch);
        return;
    }
    live->events.push_back({now, live::kMouse, midi_input::EventKind::NoteOn, pitch, 96, 0});
    if (preview) preview->play(audio::CueAction::note_on(0, pitch, 96));  // heard at once, also while paused
    if (gpu) gpu->held = pitch;
}

void App::release_key(Instant now) {
    if (!gpu) return;
    const auto held = std::exchange(gpu->held, std::nullopt);
    if (!held) return;
    if (live) live->events.push_back({now, live::kMouse, midi_input::EventKind::NoteOff, *held, 0, 0});
    if (preview) preview->play(audio::CueAction::note_off(0, *held));
}

std::optional<std::uint8_t> App::pitch_under_cursor() const {
    if (!gpu || !gpu->cursor) return std::nullopt;
    const auto layout = gpu->scene.layout(gpu->config.width, gpu->config.height, 0.0f);
    return gpu->scene.pitch_at(layout, gpu->cursor->first, gpu->cursor->second);
}

void App::toggle_fullscreen(Instant now) {
    if (!gpu) return;
    const bool on = !gpu->fullscreen();
    gpu->set_fullscreen(on);
    gpu->settings.fullscreen = on;
    log::desktop()->info("fullscreen: {}", on_off(on));
    gpu->settings_changed(now);
}

}  // namespace desktop
