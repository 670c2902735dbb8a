// The sound preview as the shell keeps it: opened, fed the playback clock and
// the volume each pass, told about the open file, and closed at exit.

#include <chrono>

#include <fmt/format.h>

#include "audio/preview.hpp"
#include "base/file.hpp"
#include "base/text.hpp"
#include "desktop/app.hpp"
#include "desktop/libraries.hpp"
#include "desktop/log.hpp"

namespace desktop {
namespace {

using namespace std::chrono_literals;

// The Audio card's line for a status: the font's file name stands in for an empty bank name.
std::string notice(const audio::Status& s, const std::string& file) {
    if (const auto* ready = std::get_if<audio::Ready>(&s))
        return fmt::format("{}: {} presets, {} Hz on {} channels", ready->name.empty() ? file : ready->name,
                           ready->presets, ready->sample_rate, ready->channels);
    if (const auto* failed = std::get_if<audio::Failed>(&s)) return failed->message;
    return fmt::format("Loading {}...", file);
}

}  // namespace

void libraries::sound_init() {
    // The audio library is started here, before any thread exists. Without a
    // driver the preview reports "no audio output device" and the program runs silent.
    std::string error;
    if (!audio::init_output(error)) log::desktop()->debug("audio: no audio driver started: {}", error);
}

void libraries::sound_shutdown() {
    // And stopped here, after every sound thread has been joined.
    audio::quit_output();
}

void App::drop_preview() {
    if (!preview) return;
    sound_threads.adopt(std::move(*preview).retire());
    preview.reset();
}

void App::open_preview(const std::filesystem::path& path, Instant) {
    log::desktop()->info("audio: loading SoundFont {}", files::shown(path));
    const float volume = static_cast<float>(gpu->settings.volume);
    drop_preview();
    preview.emplace(
        audio::Preview::open(path.string(), playback ? playback->timeline : timeline::Timeline{}, volume, audio_output));
    clock_sent.reset();
    volume_sent = volume;
    audio_status.reset();
}

void App::sound_upkeep(Instant now) {
    // Keeps the preview in line with the settings, the file and the export.
    if (!gpu) return;
    audio::drain_output_events();
    sound_threads.reap();
    if (preview) preview->flush();

    font = sound::resolve(args.soundfont, gpu->settings.soundfont);
    const bool wanted = !export_ && gpu->settings.audio && font.has_value();
    if (!wanted) {
        if (preview) {
            drop_preview();
            log::desktop()->info("audio: preview off");
            audio_status.reset();
            gpu->audio_notice.reset();
        }
        return;
    }

    const std::filesystem::path& path = font->path;
    if (preview && std::filesystem::path(preview->soundfont()) == path) {
        // The wanted SoundFont plays already.
    } else if (font_request && font_request->first == path) {
        // A new path replaces a running preview once it has stayed the same for a
        // second and names a file, so typing a path does not reload on every key.
        if (now - font_request->second >= 1s && base::file::regular_file(path)) open_preview(path, now);
    } else {
        font_request = {path, now};
        if (!preview) open_preview(path, now);
    }

    if (!preview || !playback) return;
    if (clock_sent != playback->version) {
        preview->set_clock(playback->clock);
        clock_sent = playback->version;
    }
    if (const float v = static_cast<float>(gpu->settings.volume); !(v == volume_sent)) {
        preview->set_volume(v);
        volume_sent = v;
    }
    const audio::Status s = preview->status();
    if (!audio_status || *audio_status != s) {
        if (const auto* ready = std::get_if<audio::Ready>(&s)) {
            log::desktop()->info("audio: {} loaded in {:.2f} s, {} presets, playing at {} Hz on {} channels",
                                 base::text::quoted(ready->name), ready->load_seconds, ready->presets,
                                 ready->sample_rate, ready->channels);
        } else if (const auto* failed = std::get_if<audio::Failed>(&s)) {
            log::desktop()->error("audio: {}", failed->message);
        }
        gpu->audio_notice = notice(s, files::file_name(preview->soundfont()));
        audio_status = s;
    }
    if ((!audio_stats_at || now - *audio_stats_at >= 1s) && playback->clock.playing() &&
        std::holds_alternative<audio::Ready>(s)) {
        audio_stats_at = now;
        audio::Stats& st = preview->stats();
        const auto callbacks = st.callbacks.exchange(0);
        const auto frames = st.frames.exchange(0);
        const auto render_ns = st.max_render_ns.exchange(0);
        const auto log = log::desktop();
        if (log->should_log(spdlog::level::info))
            log->info("audio: {} callbacks, {} frames, buffer {} frames, latency {:.2f} ms, render max {:.2f} ms",
                      callbacks, frames, st.last_frames.load(), st.lead_ns.load() / 1e6, render_ns / 1e6);
    }
}

bool App::font_unloadable() {
    if (!font) return false;
    if (preview && audio_status && std::filesystem::path(preview->soundfont()) == font->path &&
        !std::holds_alternative<audio::Loading>(*audio_status)) {
        const auto* failed = std::get_if<audio::Failed>(&*audio_status);
        return failed && failed->unloadable;
    }
    return font_check.unloadable(font->path);
}

void App::sound_file_opened() {
    // The preview takes the new file's score; the next pass sends its clock.
    if (preview) preview->set_score(playback->timeline);
    clock_sent.reset();
}

void App::sound_file_closed() {
    // The preview falls silent with an empty score and a paused clock at zero.
    if (preview) {
        preview->set_score(timeline::Timeline{});
        preview->set_clock(midi_input::clock::FileClock{0.0, -0.0, -0.0, std::nullopt});
    }
    clock_sent.reset();
}

void App::sound_exit() {
    // The preview stops and every preview thread is joined.
    drop_preview();
    sound_threads.stop_all();
}

}  // namespace desktop
