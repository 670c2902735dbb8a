// The panel's requests (also from shortcut keys and dropped files), opening and
// closing the MIDI file, and the open dialog.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "desktop/app.hpp"
#include "desktop/log.hpp"

namespace desktop {
namespace {

// No Standard MIDI File worth showing comes near this; it bounds what a hostile file costs.
constexpr std::size_t midi_cap = std::size_t(512) << 20;

std::string shown(const std::filesystem::path& p) { return base::utf8::lossy(p.native()); }

}  // namespace

void App::panel_action(panel::Action action, Instant now) {
    std::visit(
        [&](auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, panel::Action::ApplyPreset> ||
                          std::is_same_v<T, panel::Action::SavePreset> ||
                          std::is_same_v<T, panel::Action::ResetLook> ||
                          std::is_same_v<T, panel::Action::RescanPresets>) {
                preset_action(std::move(action), now);
            } else if constexpr (std::is_same_v<T, panel::Action::ChooseVideo> ||
                                 std::is_same_v<T, panel::Action::ChooseAudio> ||
                                 std::is_same_v<T, panel::Action::StartExport> ||
                                 std::is_same_v<T, panel::Action::CancelExport>) {
                export_action(std::move(action), now);
            } else if constexpr (std::is_same_v<T, panel::Action::StartRecording> ||
                                 std::is_same_v<T, panel::Action::StopRecording>) {
                recording_action(std::move(action), now);
            } else if constexpr (std::is_same_v<T, panel::Action::OpenDialog>) {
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
            } else {
                static_assert(sizeof(T) == 0, "every action is handled");
            }
        },
        action.value);
}

void App::preset_action(panel::Action, Instant) {
    // Applying, saving and rescanning presets and resetting the look.
}

bool App::open_file(const std::filesystem::path& path, Instant now) {
    if (export_refuses_open(path)) return false;
    auto log = log::desktop();
    auto fail = [&](const std::string& error) {
        log->error("midi: {}: {}", shown(path), error);
        if (gpu) {
            gpu->file_notice = fmt::format("Cannot open {}: {}", files::file_name(path), error);
            if (files::gone(path)) {
                files::forget(gpu->settings.recent, files::key(path));
                gpu->store.save_at = now;
            }
        }
        return false;
    };
    auto bytes = base::file::read_capped(path, midi_cap);
    if (!bytes) return fail(midi_input::file::Error::Io(bytes.error().message).message());
    auto file = midi_input::file::parse(std::string_view(*bytes));
    bytes->clear();
    bytes->shrink_to_fit();
    if (!file) return fail(file.error().message());

    timeline::Timeline tl = timeline::Timeline::from_file(*file);
    const double lead_in = gpu ? std::clamp(gpu->settings.theme.framing.fall_seconds, 0.0, 3.0) : 0.0;
    const auto* metrical = file->tempo.as_metrical();
    base::log::named("desktop::playback")
        ->info("midi: {} — {}, {} tracks, {} events, {} notes, {} pedal spans, {:.2f} s, {} tempo changes, {} time "
               "signatures",
               shown(path), midi_input::file::format_name(file->format), file->tracks, file->events.size(),
               tl.notes().size(), tl.pedals().size(), tl.end(), metrical ? metrical->segments.size() : 0,
               file->signatures ? file->signatures->entries.size() : 0);

    playback::Playback p{path, std::move(*file), std::move(tl), now, {}, 0, false};
    p.clock.end = std::max(p.timeline.end(), 0.0);
    p.clock.start = -lead_in;
    p.clock.base = -lead_in;
    p.clock.anchor = now;
    record(telemetry::FileLoaded{p.timeline.notes().size(), std::round(p.timeline.end() * 100.0) / 100.0});
    const std::size_t notes = p.timeline.notes().size();
    const double end = p.timeline.end();
    playback = std::move(p);
    sound_file_opened();
    export_file_changed();
    if (gpu) {
        window::set_title(gpu->window.get(), fmt::format("{} — {}", "Nivra", files::file_name(path)));
        files::remember(gpu->settings.recent, files::key(path));
        gpu->store.save_at = now;
        gpu->file_summary = files::summary(path, notes, end);
        gpu->file_notice.reset();
        gpu->form.video = files::with_extension(path, "mp4");
    }
    return true;
}

void App::close_file(Instant now) {
    if (export_refuses_close()) return;
    if (!playback) return;
    log::desktop()->info("file: closed {}", shown(playback->path));
    sound_file_closed();
    export_file_changed();
    if (gpu) {
        window::set_title(gpu->window.get(), "Nivra");
        gpu->file_summary.reset();
        gpu->file_notice.reset();
        gpu->store.save_at = now;
    }
    playback.reset();
}

void App::open_dialog() {
    if (!gpu) return;
    std::optional<std::filesystem::path> start;
    if (playback) start = playback->path;
    else if (!gpu->settings.recent.empty()) start = std::filesystem::path(gpu->settings.recent.front());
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
            if (!open_file(*path, now) && gpu) gpu->panel.open = true;
            return;
        case files::DialogPurpose::SaveVideo:
        case files::DialogPurpose::ChooseAudio:
            export_dialog_answered(purpose, std::move(path), now);
            return;
    }
}

}  // namespace desktop
