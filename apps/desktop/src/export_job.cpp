// The shell's side of a video export: starting a job, the export step of the
// pass, finishing, cancelling and dropping a job, the command-line export, the
// export actions and dialogs, and the export's say in opening and closing files
// and in the loop exit.

#include "desktop/export_job.hpp"

#include <algorithm>
#include <cmath>
#include <sys/stat.h>

#include <epoxy/gl.h>
#include <fmt/format.h>

#include "audio/bounce.hpp"
#include "audio/score.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "desktop/app.hpp"
#include "desktop/log.hpp"
#include "desktop/window.hpp"
#include "export/ffmpeg.hpp"

namespace desktop {
namespace export_ {
namespace {

using Seconds = std::chrono::duration<double>;
using Millis = std::chrono::duration<double, std::milli>;

std::shared_ptr<spdlog::logger> job_log() { return base::log::named("desktop::export"); }

// A path as the form's entries hold it: raw, so the user edits the real name
// (log lines take files::shown, which escapes control characters).
std::string shown(const fs::path& p) { return base::utf8::lossy(p.native()); }

// The same file (device and inode) as `other`; false when either is missing.
bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The encoder for a job: its writer wakes the event loop whenever a frame has
// gone, so a loop that sleeps while the encoder is busy goes on at once.
std::expected<std::unique_ptr<::export_::Encoder>, std::string> start_encoder(
    const fs::path& program, const ::export_::Video& video, const std::optional<::export_::Audio>& audio,
    const fs::path& output) {
    auto encoder = ::export_::ffmpeg::Ffmpeg::start(program, video, audio, output, {.on_idle = [] { window::wake(); }});
    if (!encoder) return std::unexpected(encoder.error().message);
    return std::move(*encoder);
}

}  // namespace

std::uint64_t frame_count(double end, double fall) {
    const double frames = std::ceil(((std::max(end, 0.0) + kTail) + fall) * kFps);
    return static_cast<std::uint64_t>(std::max(1.0, frames));
}

std::optional<std::string> beyond_limits(std::uint32_t width, std::uint32_t height, std::uint32_t max_texture,
                                         std::uint64_t max_buffer) {
    const std::uint32_t side = std::max(width, height);
    if (side > max_texture) return fmt::format("{} px is past this GPU's {} px textures", side, max_texture);
    const std::uint64_t bytes = std::uint64_t{width} * height * 4;
    if (bytes > max_buffer) return fmt::format("a frame is {} bytes and this GPU's buffers stop at {}", bytes, max_buffer);
    return std::nullopt;
}

fs::path with_mp4(const fs::path& chosen) {
    const std::string name = chosen.filename().native();
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        std::string ext = name.substr(dot + 1);
        for (char& c : ext)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (ext == "mp4") return chosen;
    }
    fs::path out = chosen;
    out.replace_filename(name + ".mp4");
    return out;
}

FrameTarget::FrameTarget(std::uint32_t width, std::uint32_t height) {
    glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    GLint previous = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &previous);
    glGenFramebuffers(1, &fbo_);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
}

FrameTarget::FrameTarget(FrameTarget&& other) noexcept
    : texture_(std::exchange(other.texture_, 0)), fbo_(std::exchange(other.fbo_, 0)) {}

FrameTarget& FrameTarget::operator=(FrameTarget&& other) noexcept {
    if (this != &other) {
        release();
        texture_ = std::exchange(other.texture_, 0);
        fbo_ = std::exchange(other.fbo_, 0);
    }
    return *this;
}

FrameTarget::~FrameTarget() { release(); }

void FrameTarget::release() {
    if (fbo_) glDeleteFramebuffers(1, &fbo_);
    if (texture_) glDeleteTextures(1, &texture_);
    fbo_ = texture_ = 0;
}

Job::Job(render::readback::Readback readback_, render::painter::Painter painter_, FrameTarget texture_)
    : readback(std::move(readback_)), painter(std::move(painter_)), texture(std::move(texture_)) {}

Job::~Job() {
    stage.take();
    if (wav) sound::discard(*wav);
}

Progress Job::progress(Instant now) const {
    Progress p;
    p.next = next;
    p.frames = frames;
    if (const auto* sound = std::get_if<Stage::Sound>(&stage.value)) {
        const std::uint64_t total = sound->render.total();
        p.sound = total == 0 ? 1.0 : static_cast<double>(sound->render.progress()) / static_cast<double>(total);
    }
    if (encoding_since) {
        const double secs = Seconds(now - *encoding_since).count();
        if (secs > 0) p.realtime = (static_cast<double>(next) / video.fps) / secs;
    }
    if (p.realtime > 0) {
        const double left_frames = next < frames ? static_cast<double>(frames - next) : 0.0;
        p.left = left_frames / video.fps / p.realtime;
    }
    return p;
}

std::expected<bool, std::string> Job::await_sound(Instant now) {
    auto* sound = std::get_if<Stage::Sound>(&stage.value);
    if (!sound) return true;
    std::optional<sound::Result> result = sound->render.poll();
    if (!result) return false;
    sound->render.join();  // it has just sent its one message
    if (!*result) return std::unexpected("rendering the sound: " + result->error());
    const sound::Rendered& r = **result;
    std::string limited;
    if (r.min_gain < 1.0f)
        limited = fmt::format(", limited to the {:.3f} ceiling on {:.1f} % of the take, at most by {:.1f} dB",
                              ::audio::bounce::kCeiling, r.limited * 100.0, -20.0 * std::log10(r.min_gain));
    job_log()->info("export: sound rendered from {} in {:.2f} s, {:.2f} s of audio, peak {:.3f}{}",
                    base::text::quoted(r.soundfont), r.elapsed, r.seconds, r.peak, limited);
    const ::export_::Audio audio{wav->path(), 0.0, static_cast<double>(frames) / video.fps};
    auto encoder = start_encoder(ffmpeg, video, audio, output);
    if (!encoder) return std::unexpected(encoder.error());
    stage.value = Stage::Encoding{std::move(*encoder)};  // the finished render goes
    encoding_since = now;
    return true;
}

void Job::paint(const timeline::Timeline& timeline) {
    const themes::Theme& look = settings.theme;
    look.apply_effects(painter);
    render::painter::Frame f;
    const auto& bg = look.colors.background;
    f.clear = {bg.r, bg.g, bg.b, 1.0};
    f.views.push_back({from + static_cast<double>(next) / video.fps, &timeline, false, false});
    f.size = {video.width, video.height};
    f.dt = 1.0f / static_cast<float>(video.fps);
    const auto& ambient = look.ambient;
    f.ambient.lane_lines = ambient.lane_lines;
    if (ambient.in_export) {
        f.ambient.vignette = ambient.vignette;
        f.ambient.reflection = ambient.reflection;
        f.ambient.reflection_height = ambient.reflection_height;
    }
    if (f.ambient.reflection > 0) f.ambient.margin = ambient.margin;
    f.bloom = settings.bloom;
    f.particles = settings.particles;
    if (!settings.particles) painter.particles.items.clear();
    painter.build(scene, f);
    painter.encode(f, texture.fbo());
}

std::expected<void, std::string> Job::render_next(const timeline::Timeline& timeline) {
    paint(timeline);
    const auto slot = readback.stage(texture.texture());
    if (!slot) return std::unexpected(std::string("no free readback slot"));
    // Submitting is the fence and flush that after_submit records.
    readback.after_submit(*slot, ++submissions);
    pending.push_back(*slot);
    ++next;
    return {};
}

std::expected<void, std::string> Job::drain_one() {
    if (pending.empty()) return {};
    const std::size_t slot = pending.front();
    pending.pop_front();
    const Instant t0 = Clock::now();
    if (auto r = readback.take(slot, frame); !r) return std::unexpected(r.error().message);
    const Instant t1 = Clock::now();
    auto* encoding = std::get_if<Stage::Encoding>(&stage.value);
    if (!encoding) return std::unexpected(std::string("no encoder to write the frame to"));
    if (auto r = encoding->encoder->write_frame(frame); !r) return std::unexpected(r.error().message);
    // Handing over waited for the frame before, if it was still on its way.
    const Instant t2 = Clock::now();
    if (handed) pipe_write += t2 - *handed;
    handed = t2;
    ++written;
    gpu_wait += t1 - t0;
    ++timed;
    return {};
}

std::expected<bool, std::string> Job::encoder_busy(Instant now) {
    auto* encoding = std::get_if<Stage::Encoding>(&stage.value);
    if (!encoding) return false;
    const auto busy = encoding->encoder->busy();
    if (!busy) return std::unexpected(busy.error().message);
    if (!*busy && handed) {
        pipe_write += std::max(now - *handed, Clock::duration::zero());
        handed.reset();
    }
    return *busy;
}

void Job::end_input() {
    if (auto* encoding = std::get_if<Stage::Encoding>(&stage.value)) encoding->encoder->end_input();
    ending = true;
}

void Job::hurry() {
    if (auto* encoding = std::get_if<Stage::Encoding>(&stage.value)) encoding->encoder->limit_no_data(kExitNoData);
}

std::expected<Outcome, std::string> Job::finish(Job job, Instant) {
    while (!job.pending.empty())
        if (auto r = job.drain_one(); !r) return std::unexpected(r.error());
    Stage taken = job.stage.take();
    auto* encoding = std::get_if<Stage::Encoding>(&taken.value);
    if (!encoding) return std::unexpected(std::string("the export finished before its encoder started"));
    auto done = encoding->encoder->finish();
    encoding->encoder.reset();
    if (!done) return std::unexpected(done.error().message);
    const double seconds = std::max(Seconds(Clock::now() - job.started).count(), 0.0);
    const double realtime = seconds > 0 ? (static_cast<double>(job.next) / job.video.fps) / seconds : 0.0;
    job_log()->info("export: wrote {} ({} frames, {:.1f} MB) in {:.1f} s, {:.2f}x realtime", files::shown(done->path),
                    done->frames, static_cast<double>(done->bytes) / 1e6, seconds, realtime);
    return Outcome{Outcome::Wrote{done->path, done->frames, done->bytes, seconds, realtime}};
}

Outcome Job::cancel(Job job, Instant now, sound::Abandoned& abandoned) {
    const Progress snapshot = job.progress(now);
    Stage taken = job.stage.take();
    const bool encoding = std::holds_alternative<Stage::Encoding>(taken.value);
    if (auto* sound = std::get_if<Stage::Sound>(&taken.value); sound && job.wav) {
        // Not waited for: the thread may still be building the score or
        // writing the WAV. Later passes collect it and delete the WAV.
        abandoned.adopt(std::move(sound->render), std::move(*job.wav));
        job.wav.reset();
    }
    taken = Stage{};  // an encoder is killed here
    bool removed = false;
    if (job.written > 0 || !job.output_existed) {
        std::error_code ec;
        removed = fs::remove(job.output, ec);
        // Nothing there (the encoder had not made its file yet), or nothing written yet.
        if (!removed && (!ec || !encoding)) removed = true;
        if (!removed) job_log()->warn("export: cancelled, but {} stays: {}", files::shown(job.output), ec.message());
    } else {
        // The encoder never wrote into what was there before: it stays untouched.
        removed = true;
    }
    job_log()->info("export: cancelled at frame {}/{}, ffmpeg stopped, {} {}", snapshot.next, snapshot.frames,
                    files::shown(job.output), removed ? "removed" : "left in place");
    return Outcome{Outcome::Cancelled{job.output, removed}};
}

}  // namespace export_

std::expected<void, std::string> App::start_export(const export_::Request& request, bool cli) {
    using namespace export_;
    if (export_) return std::unexpected(std::string("an export is already running"));
    if (!playback) return std::unexpected(std::string("needs a MIDI file to export"));
    if (!gpu) return std::unexpected(std::string("the window is not up yet"));
    auto log = job_log();
    // Only used when the request names no audio file.
    const std::optional<sound::Font> font = sound::resolve(args.soundfont, gpu->settings.soundfont);

    const ::export_::Video video{request.size.width(), request.size.height(), kFps};
    GLint max_texture = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_texture);
    const auto texture_limit = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(max_texture, 0)), kMaxTextureCap);
    if (auto beyond = beyond_limits(video.width, video.height, texture_limit, kMaxBufferBytes))
        return std::unexpected(*beyond);

    auto program = ::export_::ffmpeg::locate();
    if (!program) return std::unexpected(program.error().message);

    // The video must not overwrite what it is made from.
    std::vector<fs::path> inputs = {playback->path};
    if (request.audio) inputs.push_back(*request.audio);
    for (const fs::path& input : inputs)
        if (same_file(request.output, input))
            return std::unexpected(fmt::format("the output {} is one of the export's inputs", files::shown(request.output)));

    const double fall = gpu->scene.fall_seconds;
    const double from = -fall;
    const std::uint64_t frames = frame_count(playback->timeline.end(), fall);
    const double duration = static_cast<double>(frames) / kFps;

    auto painter = render::painter::Painter::create(false, true);
    if (!painter) return std::unexpected(painter.error());

    std::error_code ec;
    const bool output_existed = fs::exists(fs::symlink_status(request.output, ec));

    Stage stage;
    std::optional<::export_::Audio> audio;
    std::optional<sound::TempWav> wav;
    if (request.audio) {
        // The audio's MIDI time zero lands at `fall` seconds into the video.
        audio = ::export_::Audio{*request.audio, fall - request.offset, duration};
    } else if (font) {
        // The encoder starts once the sound is in the WAV, in the export step.
        auto reserved = sound::reserve_wav();
        if (!reserved) return std::unexpected(reserved.error());
        log->info("export: rendering {} from {} into {} at {} Hz, frame 0 is sample 0 at {:.2f} s", font->describe(),
                  files::shown(font->path), files::shown(reserved->path()), sound::kExportRate, from);
        auto render = sound::Render::start(font->path, playback->timeline, reserved->path(), from, duration);
        if (!render) return std::unexpected(render.error());
        stage.value = Stage::Sound{std::move(*render)};
        wav = std::move(*reserved);
    } else {
        log->warn("export: no SoundFont, so the video has no sound");
    }
    const bool encoding = !wav;
    if (encoding) {
        auto encoder = start_encoder(*program, video, audio, request.output);
        if (!encoder) return std::unexpected(encoder.error());
        stage.value = Stage::Encoding{std::move(*encoder)};
    }

    Job job(render::readback::Readback(video.width, video.height, kSlots), std::move(*painter),
            FrameTarget(video.width, video.height));
    if (audio)
        log->info("export: audio {} muxed as AAC {}, its {:.3f} s is MIDI time zero, so it starts {:.3f} s into the "
                  "video and is {}",
                  files::shown(audio->path), "192k", request.offset, audio->offset,
                  audio->offset < 0 ? "trimmed at the front" : "delayed by silence");
    log->info("export: {}x{} at {} fps, {} frames ({:.2f} s from {:.2f} s), ffmpeg {}", video.width, video.height,
              video.fps, frames, duration, from, files::shown(*program));
    // Taken now, after the encoder started: its start is part of the set-up,
    // not of the time the video took.
    const Instant now = Clock::now();
    job.started = job.reported = now;
    if (encoding) job.encoding_since = now;
    job.stage = std::move(stage);
    job.wav = std::move(wav);
    job.output = request.output;
    job.ffmpeg = *program;
    job.settings = gpu->settings;
    job.scene = gpu->scene;
    job.frame.reserve(video.frame_bytes());
    job.from = from;
    job.frames = frames;
    job.video = video;
    job.output_existed = output_existed;
    record(telemetry::ExportStarted{frames});
    export_ = std::move(job);
    cli_export = cli;
    outcome.reset();
    return {};
}

void App::export_ended(EventLoop& loop, export_::Outcome result) {
    if (auto* failed = std::get_if<export_::Outcome::Failed>(&result.value))
        log::desktop()->error("export: failed: {}", failed->error);
    if (cli_export) {
        // Scripts read the status: 0 only for a whole video (a job cut short at
        // the loop exit never comes here).
        exit_status = std::holds_alternative<export_::Outcome::Wrote>(result.value) ? 0 : 1;
        loop.exit();
    }
    outcome = std::move(result);
}

void App::export_step(EventLoop& loop) {
    export_renders.collect();
    if (!gpu || !export_ || !playback) return;
    using namespace export_;
    const Instant deadline = gpu->deadline;
    auto fail = [&](std::string error) {
        export_.reset();  // kills the encoder, deletes the scratch sound
        export_ended(loop, Outcome{Outcome::Failed{std::move(error)}});
    };
    for (;;) {
        Job& job = *export_;
        job.held = false;
        const auto encoding = job.await_sound(Clock::now());
        if (!encoding) return fail(encoding.error());
        if (!*encoding) return;  // the sound still renders: looked at again next pass
        // The encoder writes on a thread of its own. While a frame is on its way the
        // step renders ahead into the free slots, then leaves the pass to the window.
        const auto busy = job.encoder_busy(Clock::now());
        if (!busy) return fail(busy.error());
        if (job.next >= job.frames) {
            if (*busy) {
                job.held = true;
                return;
            }
            if (!job.pending.empty()) {
                if (auto r = job.drain_one(); !r) return fail(r.error());
                continue;
            }
            if (!job.ending) {
                job.end_input();
                continue;
            }
            // The encoder has ended: finishing waits for nothing.
            Job taken = std::move(*export_);
            export_.reset();
            auto done = Job::finish(std::move(taken), Clock::now());
            export_ended(loop, done ? std::move(*done) : Outcome{Outcome::Failed{done.error()}});
            return;
        }
        if (job.pending.size() >= kSlots) {
            if (*busy) {
                job.held = true;
                return;
            }
            if (auto r = job.drain_one(); !r) return fail(r.error());
        }
        if (auto r = job.render_next(playback->timeline); !r) return fail(r.error());

        const Instant now = Clock::now();
        if (now - job.reported >= std::chrono::seconds(1)) {
            job.reported = now;
            const Progress p = job.progress(now);
            const double timed = job.timed;
            job_log()->info(
                "export: frame {}/{} ({:.0f} %), {:.2f}x realtime; per frame: gpu wait {:.2f} ms, pipe write {:.2f} ms",
                p.next, p.frames, static_cast<double>(p.next) * 100.0 / static_cast<double>(p.frames), p.realtime,
                job.timed ? Millis(job.gpu_wait).count() / timed : 0.0,
                job.timed ? Millis(job.pipe_write).count() / timed : 0.0);
            job.gpu_wait = job.pipe_write = {};
            job.timed = 0;
        }
        if (now >= deadline) return;
    }
}

std::expected<void, Stop> App::start_cli_export() {
    export_::Request request{*args.export_, args.audio, args.audio_offset, args.size};
    if (auto started = start_export(request, true); !started) {
        log::desktop()->error("export: cannot start: {}", started.error());
        return std::unexpected(Stop{2});
    }
    return {};
}

void App::export_action(panel::Action action, Instant now) {
    auto log = log::desktop();
    std::visit(
        [&](auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, panel::Action::ChooseVideo>) {
                if (!gpu) return;
                std::filesystem::path suggested;
                if (auto r = gpu->form.request()) suggested = r->output;
                else if (playback) suggested = files::with_extension(playback->path, "mp4");
                else suggested = fmt::format("video.{}", "mp4");
                if (gpu->dialog.purpose) return;
                files::DialogSpec spec;
                spec.title = "Save the video as";
                spec.filters = {{"MP4 video", {"*.mp4"}}};
                spec.save = true;
                spec.file_name = files::file_name(suggested);
                spec = files::in_folder_of(spec, suggested);
                start_dialog(files::DialogPurpose::SaveVideo, spec,
                             fmt::format("export: save dialog opened at {}", files::shown(suggested)));
            } else if constexpr (std::is_same_v<T, panel::Action::ChooseAudio>) {
                if (!gpu) return;
                std::optional<std::filesystem::path> start;
                if (auto r = gpu->form.request(); r && r->audio) start = r->audio;
                else if (playback) start = playback->path;
                if (gpu->dialog.purpose) return;
                files::DialogSpec spec;
                spec.title = "Choose the audio to mux in";
                spec.filters = {{"Audio files", {"*.wav", "*.flac", "*.mp3", "*.m4a", "*.aac", "*.ogg", "*.aiff"}},
                                {"All files", {"*"}}};
                spec = files::in_folder_of(spec, start);
                start_dialog(files::DialogPurpose::ChooseAudio, spec, "export: audio dialog opened");
            } else if constexpr (std::is_same_v<T, panel::Action::StartExport>) {
                if (!gpu) return;
                auto request = gpu->form.request();
                if (!request) return;
                if (auto started = start_export(*request, false); !started) {
                    log->error("export: cannot start: {}", started.error());
                    outcome = export_::Outcome{export_::Outcome::Failed{started.error()}};
                }
            } else if constexpr (std::is_same_v<T, panel::Action::CancelExport>) {
                if (!export_) return;
                export_::Job job = std::move(*export_);
                export_.reset();
                outcome = export_::Job::cancel(std::move(job), now, export_renders);
            }
        },
        action.value);
}

void App::start_dialog(files::DialogPurpose purpose, const files::DialogSpec& spec, const std::string& opened) {
    auto pick = files::Pick::start(spec);
    if (!pick) {
        log::desktop()->error("export: cannot start the dialog: {}", pick.error());
        return;
    }
    gpu->dialog.purpose = purpose;
    gpu->dialog.pick = std::move(*pick);
    log::desktop()->info("{}", opened);
}

bool App::export_refuses_open(const std::filesystem::path& path) {
    if (!export_) return false;
    log::desktop()->warn("file: {} not opened, an export is running", files::shown(path));
    if (gpu) gpu->file_notice = "An export is running; the file can change when it finishes.";
    return true;
}

bool App::export_refuses_close() {
    if (!export_) return false;
    log::desktop()->warn("file: not closed, an export is running");
    return true;
}

void App::export_file_changed() { outcome.reset(); }

void App::export_dialog_answered(files::DialogPurpose purpose, std::optional<std::filesystem::path> path, Instant) {
    auto log = log::desktop();
    if (purpose == files::DialogPurpose::SaveVideo) {
        if (!path) return log->info("export: save dialog closed without a file");
        const auto video = export_::with_mp4(*path);
        log->info("export: video will be written to {}", files::shown(video));
        if (gpu) gpu->form.video = export_::shown(video);
    } else if (purpose == files::DialogPurpose::ChooseAudio) {
        if (!path) return log->info("export: audio dialog closed without a file");
        log->info("export: audio picked {}", files::shown(*path));
        if (gpu) gpu->form.audio = export_::shown(*path);
    }
}

void App::export_exit() {
    if (export_ && gpu) {
        export_::Job job = std::move(*export_);
        export_.reset();
        if (cli_export) exit_status = 1;  // cut short
        const Instant now = Clock::now();
        if (std::holds_alternative<export_::Stage::Sound>(job.stage.value)) {
            log::desktop()->warn("export: stopped while the sound was rendering, nothing written");
            export_::Job::cancel(std::move(job), now, export_renders);
        } else {
            const auto p = job.progress(now);
            log::desktop()->warn("export: stopped at frame {}/{}, finishing the file with what was rendered", p.next,
                                 p.frames);
            job.hurry();
            if (auto done = export_::Job::finish(std::move(job), now); !done)
                log::desktop()->error("export: failed: {}", done.error());
        }
    }
    export_.reset();  // without a window: released with nothing more to do
    // The window is hidden by now, so the sound threads still running may take their time.
    export_renders.wait_all();
}

}  // namespace desktop
