// The panel's requests (also from shortcut keys and dropped files), opening and
// closing the MIDI file, and the open dialog.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "desktop/app.hpp"
#include "desktop/log.hpp"
#include "themes/pack.hpp"

namespace desktop {
namespace {

// No Standard MIDI File worth showing comes near this; it bounds what a hostile file costs.
constexpr std::size_t midi_cap = std::size_t(512) << 20;

}  // namespace

// Each action type is matched at compile time. A whole group (presets, export, recording) is
// passed on with the action itself, and the group's handler visits it again. The final
// static_assert turns any action type left unmatched into a build error.
void App::panel_action(panel::Action action, Instant now) {
    std::visit(
        [&](auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (preset_group<T>) {
                preset_action(std::move(action), now);
            } else if constexpr (export_group<T>) {
                export_action(std::move(action), now);
            } else if constexpr (recording_group<T>) {
                recording_action(std::move(action), now);
            } else if constexpr (std::is_same_v<T, panel::Action::OpenDialog>) {
                open_dialog();
            } else if constexpr (std::is_same_v<T, panel::Action::OpenPath>) {
                // A failed open has already left its reason in file_notice through open_file's
                // fail path, and the panel is then opened as well; a successful open leaves the
                // panel as it was.
                if (!open_file(a.path, now) && gpu) gpu->panel.open = true;
            } else if constexpr (std::is_same_v<T, panel::Action::CloseFile>) {
                close_file(now);
            } else if constexpr (std::is_same_v<T, panel::Action::ShowInFolder>) {
                // reveal returns at once: its routes (two D-Bus calls, then xdg-open on the
                // folder) are tried in turn on a thread of its own.
                reveals.reveal(a.path, scratch->children());
            } else if constexpr (std::is_same_v<T, panel::Action::ToggleFullscreen>) {
                toggle_fullscreen(now);
            } else if constexpr (std::is_same_v<T, panel::Action::PlayPause>) {
                // With no file loaded, play/pause and seek do nothing.
                if (playback) playback->toggle(now);
            } else if constexpr (std::is_same_v<T, panel::Action::Seek>) {
                if (playback) playback->seek(a.seconds, now);
            } else {
                static_assert(sizeof(T) == 0, "every action is handled");
            }
        },
        action.value);
}

// Every arm needs the window's settings and store, so without a window the action is dropped.
void App::preset_action(panel::Action action, Instant now) {
    if (!gpu) return;
    Gpu& g = *gpu;
    auto log = log::desktop();
    // Every arm that changes the look ends by applying it and scheduling the save.
    auto apply = [&](std::string preset, const themes::Theme& theme) {
        g.settings.preset = std::move(preset);
        g.settings.theme = theme;
        g.settings_changed(now);
    };
    std::visit(
        [&](auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, panel::Action::ApplyPreset>) {
                // Built-in ids first, then the user's slugs, each in list order.
                const themes::Theme* found = nullptr;
                // A built-in id wins over a user preset with the same slug; among user presets the
                // !found test keeps the first match.
                if (const auto* p = themes::pack::find(a.id)) found = &p->theme;
                for (const auto& u : g.store.library.presets)
                    if (!found && u.slug == a.id) found = &u.theme;
                if (!found) {
                    g.presets_notice =
                        fmt::format("Preset {} is no longer there; press Refresh", base::text::quoted(a.id));
                    return;
                }
                g.presets_notice.reset();
                const themes::Theme theme = *found;
                apply(a.id, theme);
            } else if constexpr (std::is_same_v<T, panel::Action::SavePreset>) {
                const themes::Theme copy = g.settings.theme;
                auto saved = g.store.library.save(a.name, copy);
                if (!saved) {
                    log->warn("presets: {}", base::text::escaped(saved.error()));  // it may name the file
                    g.presets_notice = saved.error();
                    return;
                }
                // The look applied and named in the notice is read back through the library under
                // the slug save returned; if that slug does not resolve, the live copy taken
                // before saving is used.
                const themes::Theme theme = g.store.library.resolve(*saved).value_or(copy);
                std::string path;
                for (const auto& u : g.store.library.presets)
                    if (u.slug == *saved) path = files::shown(u.path);
                g.presets_notice = fmt::format("Saved {} to {}", theme.name, path);
                log->info("presets: saved {} as {} ({})", base::text::quoted(theme.name), *saved, path);
                apply(*saved, theme);
            } else if constexpr (std::is_same_v<T, panel::Action::ResetLook>) {
                // The preset name is kept and only its look is restored, so any edits made on top
                // of it are dropped.
                const themes::Theme theme = g.store.library.base(g.settings.preset);
                apply(g.settings.preset, theme);
                log->info("theme: reset to {}", base::text::quoted(g.settings.preset));
            } else if constexpr (std::is_same_v<T, panel::Action::RescanPresets>) {
                // The applied look is left alone, even if its preset was removed on disk;
                // ApplyPreset reports that case.
                g.store.library.rescan();
                const std::size_t n = g.store.library.presets.size();
                log->info("presets: {} of yours after a rescan", n);
                g.presets_notice = fmt::format("{} of your presets found", n);
            } else {
                static_assert(!preset_group<T>, "every preset action is handled");
            }
        },
        action.value);
}

bool App::open_file(const std::filesystem::path& path, Instant now) {
    // An open refused by the running export returns false without going through fail, so no notice
    // is set and the recent list is untouched.
    if (export_refuses_open(path)) return false;
    auto log = log::desktop();
    // Returns false so each failure can end open_file with one return. Only a path that can no
    // longer be stat'ed is dropped from the recent list, and the settings save is scheduled for
    // now.
    auto fail = [&](const std::string& error) {
        log->error("midi: {}: {}", files::shown(path), error);
        if (gpu) {
            gpu->file_notice = fmt::format("Cannot open {}: {}", files::file_name(path), error);
            if (files::gone(path)) {
                files::forget(gpu->settings.recent, files::key(path));
                gpu->store.save_at = now;
            }
        }
        return false;
    };
    // The header first: a big file of another kind is refused before it is read.
    if (auto head = base::file::read_prefix(path, 4); head && *head != "MThd")
        if (auto refused = midi_input::file::parse(std::string_view(*head)); !refused)
            return fail(refused.error().message());
    // The read is bounded by midi_cap, 512 << 20 = 536,870,912 bytes. A read error is reported
    // with the parser's Io error wording, the same as other load failures.
    auto bytes = base::file::read_capped(path, midi_cap);
    if (!bytes) return fail(midi_input::file::Error::Io(bytes.error().message).message());
    auto file = midi_input::file::parse(std::string_view(*bytes));
    // clear alone keeps the buffer's capacity; shrink_to_fit also gives it up, before the timeline
    // is built.
    bytes->clear();
    bytes->shrink_to_fit();
    if (!file) return fail(file.error().message());

    timeline::Timeline tl = timeline::Timeline::from_file(*file);
    // The lead-in is the theme's fall time clamped to [0, 3] s: 5 gives 3, -1 gives 0. Without a
    // window it is 0.
    const double lead_in = gpu ? std::clamp(gpu->settings.theme.framing.fall_seconds, 0.0, 3.0) : 0.0;
    // Null for a non-metrical tempo, which is logged as 0 tempo changes.
    const auto* metrical = file->tempo.as_metrical();
    base::log::named("desktop::playback")
        ->info("midi: {} — {}, {} tracks, {} events, {} notes, {} pedal spans, {:.2f} s, {} tempo changes, {} time "
               "signatures",
               files::shown(path), midi_input::file::format_name(file->format), file->tracks, file->events.size(),
               tl.notes().size(), tl.pedals().size(), tl.end(), metrical ? metrical->segments.size() : 0,
               file->signatures ? file->signatures->entries.size() : 0);

    playback::Playback p{path, std::move(*file), std::move(tl), now, {}, 0, false};
    // A negative timeline end is raised to 0. Start and base at -lead_in make playback begin
    // lead_in seconds before time 0. Setting anchor starts the clock running, the same test
    // playback_end uses for "playing".
    p.clock.end = std::max(p.timeline.end(), 0.0);
    p.clock.start = -lead_in;
    p.clock.base = -lead_in;
    p.clock.anchor = now;
    // The length is rounded to hundredths: 12.345 s gives 1234.5, rounded to 1235, which is 12.35.
    record(telemetry::FileLoaded{p.timeline.notes().size(), std::round(p.timeline.end() * 100.0) / 100.0});
    // Both values are read now because p is moved into playback just below.
    const std::size_t notes = p.timeline.notes().size();
    const double end = p.timeline.end();
    playback = std::move(p);
    // Sound and export are told only after playback holds the new file.
    sound_file_opened();
    export_file_changed();
    if (gpu) {
        window::set_title(gpu->window.get(), fmt::format("{} — {}", "Nivra", files::file_name(path)));
        // The recent entry is keyed by the absolute path with "." parts removed, so one file
        // reached by two relative paths shares a single entry. It moves to the front, and the list
        // is capped at 8.
        files::remember(gpu->settings.recent, files::key(path));
        gpu->store.save_at = now;
        gpu->file_summary = files::summary(path, notes, end);
        gpu->file_notice.reset();
        // The export's video path defaults to the MIDI path with its extension replaced: song.mid
        // becomes song.mp4.
        gpu->form.video = files::with_extension(path, "mp4");
    }
    return true;
}

void App::close_file(Instant now) {
    // Sound and export are told before playback.reset, while the closing file is still loaded. The
    // recent list keeps the file.
    if (export_refuses_close()) return;
    if (!playback) return;
    log::desktop()->info("file: closed {}", files::shown(playback->path));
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

// The dialog starts in the current file's folder, or else in the most recent file's folder. Only
// one dialog may run at a time, since the single dialog slot is busy while purpose is set.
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
    // The dialog runs as a child process with its output piped. Its answer is collected later by
    // dialog_poll, so this call does not block.
    auto pick = files::Pick::start(spec, scratch->children());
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

// An empty path means the dialog was cancelled, exited with a failure, or printed nothing.
// Export's two purposes are passed on untouched.
void App::dialog_answered(files::DialogPurpose purpose, std::optional<std::filesystem::path> path, Instant now) {
    auto log = log::desktop();
    switch (purpose) {
        case files::DialogPurpose::OpenMidi:
            if (!path) {
                log->info("file: dialog closed without a file");
                return;
            }
            log->info("file: picked {}", files::shown(*path));
            if (!open_file(*path, now) && gpu) gpu->panel.open = true;
            return;
        case files::DialogPurpose::SaveVideo:
        case files::DialogPurpose::ChooseAudio:
            export_dialog_answered(purpose, std::move(path), now);
            return;
    }
}

}  // namespace desktop
