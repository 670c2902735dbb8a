// The control panel drawn over a presented window frame: the values it reads,
// one pass of it, and what the shell does with its edits and its action.

#include <epoxy/gl.h>

#include <algorithm>

#include "desktop/app.hpp"

namespace desktop {
namespace {

std::optional<std::string_view> borrowed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

const std::filesystem::path* borrowed(const std::optional<std::filesystem::path>& path) {
    return path ? &*path : nullptr;
}

panel::Receivers receivers(std::optional<bool> answer) {
    if (!answer) return panel::Receivers::Unknown;
    return *answer ? panel::Receivers::Yes : panel::Receivers::No;
}

}  // namespace

panel::View App::panel_view(Instant now) {
    Gpu& g = *gpu;
    panel::View view{.settings = g.settings, .form = g.form, .library = g.store.library};
    if (live) {
        view.live = true;
        if (live->recorder)
            view.recording = panel::Recording{std::max(live->clock.stamp(now) - live->recorder->start, 0.0),
                                              live->recorder->notes};
    }
    if (export_) view.export_progress = export_->progress(now);
    view.outcome = outcome ? &*outcome : nullptr;
    if (font) view.sound_name = font->describe();
    view.file_open = playback.has_value();
    view.dialog = g.dialog.purpose;
    if (g.stream)
        view.stream_status = panel::StreamStatus{g.stream->describe(), g.stream->path(), receivers(g.stream->receivers())};
    view.file_summary = borrowed(g.file_summary);
    view.file_notice = borrowed(g.file_notice);
    view.choosing = g.dialog.purpose == files::DialogPurpose::OpenMidi;
    if (playback)
        view.transport = panel::Transport{playback->clock.position(now), playback->clock.end, playback->clock.playing()};
    view.record_notice = borrowed(record_notice);
    view.settings_path = borrowed(g.store.path);
    view.saving_held = g.store.leave_file;
    view.log_path = borrowed(g.log_path);
    view.presets_notice = borrowed(g.presets_notice);
    // The Audio card's line is about the running preview's SoundFont: it goes
    // once the Font file entry names another path, and comes back with it. A
    // preview whose status has not been read yet has no line of its own.
    if (preview && audio_status && font && std::filesystem::path(preview->soundfont()) == font->path)
        view.audio_notice = borrowed(g.audio_notice);
    // The Export card's promise: also without a preview, from the font itself.
    view.sound_unloadable = font_unloadable();
    view.upload_notice = borrowed(g.upload_notice);
    view.install_id = &g.panel.install_id;
    view.window_fullscreen = g.fullscreen();
    return view;
}

void App::panel_pass(Instant now) {
    Gpu& g = *gpu;
    const Instant panel_now = Clock::now();
    const settings::Settings before = g.settings;
    panel::View view = panel_view(now);

    panel::BarFlags flags{g.panel.open};
    flags.bar_visible = g.panel.pinned || (g.panel.bar_until && panel_now < *g.panel.bar_until);
    std::optional<panel::Action> action = g.panel.pass(view, flags);
    if (flags.keep_bar) g.panel.bar_until = panel_now + std::chrono::seconds(3);
    const bool changed = g.settings != before;

    // Over the frame in the default framebuffer, keeping what is there.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(0, 0, static_cast<GLsizei>(g.config.width), static_cast<GLsizei>(g.config.height));
    g.panel.render();

    if (view.reset_everything) g.store.reset_everything(g.settings);
    if (changed) g.settings_changed(now);  // shows from the next frame, saved a second later
    if (action) g.pending = std::move(action);
    for (const keys::Event& press : g.panel.take_presses()) key_pressed(press, now);
}

}  // namespace desktop
