// A video export job's own mechanics: the offscreen frame, painting a frame
// with the job's look, rendering ahead into the read-back ring, handing frames
// to the encoder, the sound stage's end, finishing and cancelling. What starts
// a job and drives it each pass is the shell's (export_shell.cpp).

#include "desktop/export_job.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include <epoxy/gl.h>
#include <fmt/format.h>

#include "audio/bounce.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/files.hpp"
#include "desktop/window.hpp"
#include "export/ffmpeg.hpp"

namespace desktop::export_ {
namespace {

using Seconds = std::chrono::duration<double>;
using Millis = std::chrono::duration<double, std::milli>;

// How often a wait at the exit looks again.
constexpr std::chrono::milliseconds kExitStep{20};

}  // namespace

// Every export message goes to this one named logger, which the clean-ups use too.
std::shared_ptr<spdlog::logger> job_log() { return base::log::named("desktop::export"); }

// Starts ffmpeg writing to the partial video through its folder's descriptor, with an idle
// callback that wakes the window; a failed start becomes its message.
std::expected<std::unique_ptr<::export_::Encoder>, std::string> start_encoder(
    const fs::path& program, const ::export_::Video& video, const std::optional<::export_::Audio>& audio,
    const PartialVideo& partial, std::shared_ptr<process::Children> children) {
    auto encoder = ::export_::ffmpeg::Ffmpeg::start(
        program, video, audio, partial.path(),
        {.on_idle = [] { window::wake(); }, .output_folder = partial.folder_fd(), .children = std::move(children)});
    if (!encoder) return std::unexpected(encoder.error().message);
    return std::move(*encoder);
}

// Counts the frames for the clamped end, kTail and the fall time, rounded up. If these added up to
// 13 s at a kFps of 60, that is 780 frames; 12.99 s gives ceil(779.4) = 780. An empty piece still
// gets one frame.
std::uint64_t frame_count(double end, double fall) {
    const double frames = std::ceil(((std::max(end, 0.0) + kTail) + fall) * kFps);
    return static_cast<std::uint64_t>(std::max(1.0, frames));
}

// Checks the longer side against the texture limit first, then the RGBA8 byte count against the
// buffer limit. The count is done in 64 bits (3840 × 2160 × 4 = 33,177,600). Returns the first
// limit passed, or nothing.
std::optional<std::string> beyond_limits(std::uint32_t width, std::uint32_t height, std::uint32_t max_texture,
                                         std::uint64_t max_buffer) {
    const std::uint32_t side = std::max(width, height);
    if (side > max_texture) return fmt::format("{} px is past this GPU's {} px textures", side, max_texture);
    const std::uint64_t bytes = std::uint64_t{width} * height * 4;
    if (bytes > max_buffer) return fmt::format("a frame is {} bytes and this GPU's buffers stop at {}", bytes, max_buffer);
    return std::nullopt;
}

// Keeps a name already ending in .mp4 in any case, .MP4 included; otherwise it appends to the
// whole name, so "clip.mov" becomes "clip.mov.mp4". A leading dot is no extension, so ".mp4"
// becomes ".mp4.mp4".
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

// Makes an RGBA8 texture with one mip level and no initial data, and a framebuffer that draws into
// it.
FrameTarget::FrameTarget(std::uint32_t width, std::uint32_t height) {
    glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    // The caller's draw framebuffer is saved here and rebound at the end, so making a target
    // leaves that binding as it was.
    GLint previous = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &previous);
    glGenFramebuffers(1, &fbo_);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
}

// Moves leave zeros behind, so releasing a moved-from target deletes nothing.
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

// Zero names are skipped and both are zeroed after deletion, so a second release does nothing.
void FrameTarget::release() {
    if (fbo_) glDeleteFramebuffers(1, &fbo_);
    if (texture_) glDeleteTextures(1, &texture_);
    fbo_ = texture_ = 0;
}

Job::Job(render::readback::Readback readback_, render::painter::Painter painter_, FrameTarget texture_)
    : readback(std::move(readback_)), painter(std::move(painter_)), texture(std::move(texture_)) {}

// The stage is dropped first, then the partial file is removed and the WAV discarded. A partial
// file that cannot be removed is logged, not thrown.
Job::~Job() {
    stage.take();
    // The encoder that wrote it is gone.
    if (auto stays = partial.remove()) job_log()->warn("export: {}", *stays);
    if (wav) sound::discard(*wav);
}

// Takes a snapshot for display: which storage wait is under way and for how long, the sound
// render's fraction, and speed against real time with the time left it implies.
Progress Job::progress(Instant now) const {
    Progress p;
    p.next = next;
    p.frames = frames;
    if (const auto* reserving = std::get_if<Stage::Reserving>(&stage.value)) {
        p.storage = Progress::Storage::Start;
        p.storage_seconds = Seconds(now - reserving->since).count();
    } else if (const auto* concluding = std::get_if<Stage::Concluding>(&stage.value)) {
        p.storage = Progress::Storage::Finish;
        p.storage_seconds = Seconds(now - concluding->since).count();
    } else if (const auto* cancelling = std::get_if<Stage::Cancelling>(&stage.value)) {
        const Teardown& teardown = cancelling->teardown;
        p.stopping = teardown.stopping();
        // While the encoder is still stopping, no storage wait is shown; only once it has stopped
        // is the wait the deletion.
        if (!teardown.stopping()) p.storage = Progress::Storage::Delete;
        p.storage_seconds = Seconds(now - teardown.since()).count();
    }
    p.cancelling = cancelled.has_value();
    if (const auto* sound = std::get_if<Stage::Sound>(&stage.value)) {
        const std::uint64_t total = sound->render.total();
        // An empty render counts as complete instead of dividing by zero.
        p.sound = total == 0 ? 1.0 : static_cast<double>(sound->render.progress()) / static_cast<double>(total);
    }
    if (encoding_since) {
        const double secs = Seconds(now - *encoding_since).count();
        // Realtime is video seconds made per wall second: 600 frames at 60 fps in 5 s is 10 s / 5
        // s = 2.0x.
        if (secs > 0) p.realtime = (static_cast<double>(next) / video.fps) / secs;
    }
    if (p.realtime > 0) {
        // With 1200 frames left at 60 fps and 2.0x, 20 s of video take 10 s; next past frames
        // clamps the count to zero.
        const double left_frames = next < frames ? static_cast<double>(frames - next) : 0.0;
        p.left = left_frames / video.fps / p.realtime;
    }
    return p;
}

// Returns true when no sound render is pending and false while one runs. When it ends, the encoder
// is started with the WAV as its audio and the stage moves to Encoding.
std::expected<bool, std::string> Job::await_sound(Instant now) {
    auto* sound = std::get_if<Stage::Sound>(&stage.value);
    if (!sound) return true;
    std::optional<sound::Result> result = sound->render.poll();
    if (!result) return false;
    sound->render.join();  // it has just sent its one message
    if (!*result) return std::unexpected("rendering the sound: " + result->error());
    const sound::Rendered& r = **result;
    std::string limited;
    // A min_gain under 1 means the limiter acted; its depth is -20·log10(min_gain), so 0.5 is
    // about 6.0 dB.
    if (r.min_gain < 1.0f)
        limited = fmt::format(", limited to the {:.3f} ceiling on {:.1f} % of the take, at most by {:.1f} dB",
                              ::audio::bounce::kCeiling, r.limited * 100.0, -20.0 * std::log10(r.min_gain));
    job_log()->info("export: sound rendered from {} in {:.2f} s, {:.2f} s of audio, peak {:.3f}{}",
                    base::text::quoted(r.soundfont), r.elapsed, r.seconds, r.peak, limited);
    // The audio is given no offset and the video's length, frames / fps, so it spans the same time
    // as the frames.
    const ::export_::Audio audio{wav->path(), 0.0, static_cast<double>(frames) / video.fps};
    auto encoder = start_encoder(ffmpeg, video, audio, partial, children);
    if (!encoder) return std::unexpected(encoder.error());
    stage.value = Stage::Encoding{std::move(*encoder)};  // the finished render goes
    encoding_since = now;
    return true;
}

// Paints frame next into the offscreen target at timeline time from + next / fps; frame 90 at 30
// fps from 2 s is 5 s.
void Job::paint(const timeline::Timeline& timeline) {
    const themes::Theme& look = settings.theme;
    look.apply_effects(painter);
    render::painter::Frame f;
    const auto& bg = look.colors.background;
    f.clear = {bg.r, bg.g, bg.b, 1.0};
    f.views.push_back({from + static_cast<double>(next) / video.fps, &timeline, false, false});
    f.size = {video.width, video.height};
    // The step is fixed per frame, so effects advance by frames and not by how long painting took.
    f.dt = 1.0f / static_cast<float>(video.fps);
    const auto& ambient = look.ambient;
    f.ambient.lane_lines = ambient.lane_lines;
    // Vignette and reflection reach the video only when the theme allows them in export; the
    // margin applies only when a reflection is drawn.
    if (ambient.in_export) {
        f.ambient.vignette = ambient.vignette;
        f.ambient.reflection = ambient.reflection;
        f.ambient.reflection_height = ambient.reflection_height;
    }
    if (f.ambient.reflection > 0) f.ambient.margin = ambient.margin;
    f.bloom = settings.bloom;
    f.particles = settings.particles;
    // With particles off, the painter's live particles are cleared too, so none left over from
    // earlier frames get drawn.
    if (!settings.particles) painter.particles.items.clear();
    painter.build(scene, f);
    painter.encode(f, texture.fbo());
}

// Paints and submits one frame without waiting for the GPU. Slots join pending in painting order,
// so frames reach the encoder in order. A missing free slot is an error, not a wait.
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

// Hands the oldest pending frame to the encoder. The readback take may wait for the GPU and is
// timed as gpu_wait; the write may wait on the pipe. An empty queue counts as success.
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
    // pipe_write adds the time since the previous hand-over. encoder_busy closes that span when
    // the encoder goes idle, so idle stretches are not counted.
    if (handed) pipe_write += t2 - *handed;
    handed = t2;
    ++written;
    gpu_wait += t1 - t0;
    ++timed;
    return {};
}

// Returns false when not encoding, an error when the encoder cannot answer, and otherwise whether
// it is still busy.
std::expected<bool, std::string> Job::encoder_busy(Instant now) {
    auto* encoding = std::get_if<Stage::Encoding>(&stage.value);
    if (!encoding) return false;
    const auto busy = encoding->encoder->busy();
    if (!busy) return std::unexpected(busy.error().message);
    // The first idle answer closes the span opened at the last hand-over; max keeps a clock step
    // backwards from adding a negative time.
    if (!*busy && handed) {
        pipe_write += std::max(now - *handed, Clock::duration::zero());
        handed.reset();
    }
    return *busy;
}

// Ends the encoder's input if there is an encoder; ending is set either way.
void Job::end_input() {
    if (auto* encoding = std::get_if<Stage::Encoding>(&stage.value)) encoding->encoder->end_input();
    ending = true;
}

// Staged frames are dropped only after one frame has been written, and the encoder gets kExitIdle
// as its idle limit.
void Job::stop_early() {
    // A video needs a frame: until one has gone, the staged ones are kept.
    if (written > 0) pending.clear();
    if (auto* encoding = std::get_if<Stage::Encoding>(&stage.value)) encoding->encoder->limit_idle(kExitIdle);
}

// Logs at most once a second. The per-frame averages cover only frames since the last report,
// because the sums are reset after each one.
void Job::report(Instant now) {
    if (now - reported < std::chrono::seconds(1)) return;
    reported = now;
    const Progress p = progress(now);
    const double n = timed;
    // With timed at zero the averages show as 0 instead of dividing by zero.
    job_log()->info(
        "export: frame {}/{} ({:.0f} %), {:.2f}x realtime; per frame: gpu wait {:.2f} ms, pipe write {:.2f} ms", p.next,
        p.frames, static_cast<double>(p.next) * 100.0 / static_cast<double>(p.frames), p.realtime,
        timed ? Millis(gpu_wait).count() / n : 0.0, timed ? Millis(pipe_write).count() / n : 0.0);
    gpu_wait = pipe_write = {};
    timed = 0;
}

void WaitWords::at(std::string_view head, Instant since, Instant now) {
    // Speaks at since + kWaitWords × (said + 1). After a long pass said jumps to the whole steps
    // gone: with a 5 s step and 17 s gone it becomes 3, and the next line comes at 20 s.
    if (now - since < kWaitWords * static_cast<std::int64_t>(said + 1)) return;
    // One line however long the pass took; the next one kWaitWords on.
    said = static_cast<std::uint64_t>((now - since) / kWaitWords);
    job_log()->info("export: {} ({:.0f} s so far)", head, Seconds(now - since).count());
}

// Checks done before each sleep, so a condition already met returns at once. Returns false when
// the limit passes and true when done holds.
bool Job::wait_saying(const char* what, const std::function<bool()>& done, Clock::duration limit) {
    const Instant since = Clock::now();
    const std::string head = fmt::format("the exit waits for {}", what);
    WaitWords words;
    while (!done()) {
        std::this_thread::sleep_for(kExitStep);
        const Instant now = Clock::now();
        if (now - since >= limit) return false;
        words.at(head, since, now);
    }
    return true;
}

// Ends the job at exit or on a stop. Pending frames are drained if the display is there, the
// encoder takes its last frame and closes the file, and the job concludes. It then waits up to
// kStorageAtExit for the storage.
Outcome Job::finish(bool stopping, bool display) {
    const auto failed = [](std::string error) { return Outcome{Outcome::Failed{std::move(error)}}; };
    if (!std::holds_alternative<Stage::Concluding>(stage.value)) {
        while (display && !pending.empty()) {
            if (auto r = drain_one(); !r) {
                // A drain error fails the export unless it is stopping; when stopping, draining
                // just ends.
                if (!stopping) return failed(r.error());
                break;  // it has gone: what it wrote is judged below
            }
        }
        pending.clear();  // out of reach without the display
        if (auto* encoding = std::get_if<Stage::Encoding>(&stage.value)) {
            ::export_::Encoder& encoder = *encoding->encoder;
            // An encoder that cannot say whether it is busy counts as settled, so it does not hold
            // the exit.
            const auto settled = [&] {
                const auto busy = encoder.busy();
                return !busy || !*busy;
            };
            wait_saying("the encoder to take its last frame", settled);
            // The waits' results are not checked: after a timed-out wait the input is still ended
            // and the job concludes.
            encoder.end_input();
            wait_saying("the encoder to finish the file", settled);
        }
        // conclude returns an outcome only on failure; otherwise the stage is now Concluding and
        // the storage wait below applies.
        if (auto ended = conclude(stopping)) return std::move(*ended);
    }
    std::optional<Outcome> done;
    // A zero limit polls without blocking, and the answer is kept in done when it arrives.
    if (wait_saying("the output's storage to answer", [&] { return (done = concluded(std::chrono::milliseconds(0))).has_value(); },
                    kStorageAtExit))
        return std::move(*done);
    // The helper is left to itself: it puts a video it judges whole in place
    // once the storage answers.
    stage.take();
    return failed(fmt::format("the output's storage did not answer within {} s; a helper process judges the video and "
                              "puts it in place at {} (or keeps it beside it) once it answers",
                              std::chrono::duration_cast<std::chrono::seconds>(kStorageAtExit).count(),
                              files::shown(output)));
}

// Taking the stage out first leaves it empty on any failure. The encoder finishes and is dropped
// before its file goes to a Conclusion.
std::optional<Outcome> Job::conclude(bool stopping) {
    const auto failed = [](std::string error) { return Outcome{Outcome::Failed{std::move(error)}}; };
    Stage taken = stage.take();
    auto* encoding = std::get_if<Stage::Encoding>(&taken.value);
    if (!encoding) return failed("the export finished before its encoder started");
    const ::export_::Finished end = encoding->encoder->finish();
    encoding->encoder.reset();
    auto conclusion = Conclusion::start(partial, end, stopping, frames);
    if (!conclusion) return failed(conclusion.error());
    stage.value = Stage::Concluding{std::move(*conclusion), end, Clock::now()};
    return std::nullopt;
}

// Copies what outcome_of needs, so a conclusion can still be judged once it has left the job for
// the clean-ups.
ConclusionFacts Job::facts(const ::export_::Finished& end) const {
    return ConclusionFacts{output, cancelled, started, video.fps, end};
}

// Gives nothing until the helper answers within limit. The facts are read before the stage is
// cleared, because they use concluding->end.
std::optional<Outcome> Job::concluded(std::chrono::milliseconds limit) {
    auto* concluding = std::get_if<Stage::Concluding>(&stage.value);
    if (!concluding) return std::nullopt;
    auto result = concluding->conclusion.poll(limit);
    if (!result) return std::nullopt;
    const ConclusionFacts f = facts(concluding->end);
    stage.take();
    return outcome_of(*result, f);
}

// Turns the helper's answer into an outcome and a log line. A cancel wins unless the video was
// already placed; a placed video is reported as written, with the cancel noted.
Outcome outcome_of(const Conclusion::Result& result, const ConclusionFacts& facts) {
    auto log = job_log();
    using Kind = Conclusion::Result::Kind;
    const fs::path& output = facts.output;
    if (facts.cancelled && result.kind != Kind::Placed) {
        // Said once the helper has answered: what it did with the video.
        const std::string at =
            fmt::format("export: cancelled at frame {}/{}", facts.cancelled->next, facts.cancelled->frames);
        std::optional<std::string> stays = result.note;
        // A failed helper that did not remove the video gives its error as what stays, in place of
        // any note.
        if (!result.removed && result.kind == Kind::Failed) stays = result.error;
        if (stays) log->warn("{}; {} is as it was; {}", at, files::shown(output), *stays);
        else log->info("{}; {} is as it was, the video deleted", at, files::shown(output));
        return Outcome{Outcome::Cancelled{output, std::move(stays)}};
    }
    if (result.note) log->warn("export: {}", *result.note);
    if (result.kind == Kind::Cancelled) return Outcome{Outcome::Cancelled{output, result.note}};
    if (result.kind == Kind::Failed) return Outcome{Outcome::Failed{result.error}};
    if (facts.cancelled)
        log->warn("export: cancelled too late: the video had been put in place at {} already", files::shown(output));
    const ::export_::Finished& end = facts.end;
    // Speed is measured from the job's start: 1800 frames at 60 fps in 15 s is 30 s / 15 s = 2.0x;
    // zero seconds gives 0.
    const double seconds = std::max(Seconds(Clock::now() - facts.started).count(), 0.0);
    const double realtime = seconds > 0 ? (static_cast<double>(end.frames) / facts.fps) / seconds : 0.0;
    // The frames in the file, as its moov box counts them: an encoder stopped
    // by a signal holds fewer than it took. Else only what it was handed.
    const std::string count = result.frames ? fmt::format("{} frames", *result.frames)
                                            : fmt::format("{} frames handed to the encoder", end.frames);
    log->info("export: wrote {} ({}, {:.1f} MB) in {:.1f} s, {:.2f}x realtime{}", files::shown(output), count,
              static_cast<double>(result.bytes) / 1e6, seconds, realtime, result.cut_short ? ", cut short" : "");
    return Outcome{Outcome::Wrote{output, result.frames.value_or(end.frames), result.bytes, seconds, realtime,
                                  result.cut_short, facts.cancelled.has_value()}};
}

// Records the progress at the cancel once; any later call does nothing. A concluding job keeps its
// stage and tells its helper, a reserving job is dropped, and any other stage becomes a Teardown.
void Job::cancel(Instant now, sound::Abandoned& abandoned) {
    if (cancelled) return;
    cancelled = progress(now);
    cancelled_at = now;
    if (auto* concluding = std::get_if<Stage::Concluding>(&stage.value)) {
        // The encoder has ended and its file is with a helper, which may be
        // held by the storage anywhere up to its rename: told to delete it
        // instead; what it did is said once it answers.
        concluding->conclusion.cancel();
        job_log()->info("export: cancelling at frame {}/{}: the helper that puts the video in place is told to "
                        "delete it instead; what it did is said once the output's storage answers",
                        cancelled->next, cancelled->frames);
        return;
    }
    Stage taken = stage.take();
    // A start dropped unanswered: its helper undoes what it made once the
    // storage answers. Nothing else was started.
    if (std::holds_alternative<Stage::Reserving>(taken.value)) return;
    stage.value = Stage::Cancelling{teardown_of(std::move(taken), now, abandoned)};
}

// Builds the same teardown as a cancel does, but leaves the job unmarked as cancelled.
Teardown Job::wind_down(Instant now, sound::Abandoned& abandoned) {
    return teardown_of(stage.take(), now, abandoned);
}

Teardown Job::teardown_of(Stage taken, Instant now, sound::Abandoned& abandoned) {
    if (auto* sound = std::get_if<Stage::Sound>(&taken.value); sound && wav && !sound->render.finished()) {
        // Not waited for: the thread may still be building the score or
        // writing the WAV. Later passes collect it and delete the WAV. One
        // that has ended leaves its WAV to the job, which deletes it as it goes.
        abandoned.adopt(std::move(sound->render), std::move(*wav));
        wav.reset();
    }
    // The encoder goes before its file; its kill may wait (one stuck in the
    // kernel), so on a thread of its own.
    std::unique_ptr<::export_::Encoder> encoder;
    // Only an Encoding stage has an encoder; any other stage gives a Teardown with none, which
    // then only deletes the video.
    if (auto* encoding = std::get_if<Stage::Encoding>(&taken.value)) encoder = std::move(encoding->encoder);
    return Teardown(std::move(encoder), std::move(partial), now);
}

// Moves a cancel forward each pass: nothing while it waits, an outcome when done. At once, or past
// kCallLimit, the rest goes to left, and its ticket is put in pending.
std::optional<Outcome> Job::cancelling(Instant now, Cleanups& left, bool at_once) {
    if (!cancelled) return std::nullopt;
    auto log = job_log();
    const std::string at = fmt::format("export: cancelled at frame {}/{}", cancelled->next, cancelled->frames);
    // Overdue is counted from the cancel, not from the stage's own start.
    const bool overdue = at_once || now - cancelled_at >= base::bounded::kCallLimit;
    if (auto* concluding = std::get_if<Stage::Concluding>(&stage.value)) {
        if (auto done = concluded(std::chrono::milliseconds(0))) return done;
        if (!overdue) return std::nullopt;
        // Its helper goes on, heeding the cancel up to its rename; what it
        // did is said once the storage answers.
        ConclusionFacts f = facts(concluding->end);
        Conclusion conclusion = std::move(concluding->conclusion);
        stage.take();
        const std::string waits = fmt::format("the output's storage has not answered: {} stays as it was unless the "
                                              "video was already being put in place",
                                              files::shown(output));
        log->warn("{}, but {}; what came of it is said once it answers", at, waits);
        Outcome o{Outcome::Cancelled{output, waits}};
        o.pending = left.add(std::move(conclusion), std::move(f));
        return o;
    }
    auto* c = std::get_if<Stage::Cancelling>(&stage.value);
    if (!c) {
        // Cancelled before the output's storage answered the start.
        stage.take();
        log->info("{} while the output's storage was asked for the video file", at);
        return Outcome{Outcome::Cancelled{output, std::nullopt}};
    }
    Teardown& teardown = c->teardown;
    // This reads, for example, "export: cancelled at frame 40/900, ffmpeg stopped, ", and the log
    // line appends straight onto it.
    const std::string stopped = fmt::format("{}, {}", at, teardown.encoded() ? "ffmpeg stopped, " : "");
    if (auto gone = teardown.poll(std::chrono::milliseconds(0))) {
        if (gone->stays) log->warn("{}but {}", stopped, *gone->stays);
        else log->info("{}{} removed", stopped, files::shown(teardown.video()));
        stage.take();
        return Outcome{Outcome::Cancelled{output, std::move(gone->stays)}};
    }
    // The encoder's stop is bounded by its kill; the storage is given as long
    // as a deletion waits anywhere else.
    if (!at_once && (teardown.stopping() || now - teardown.since() < base::bounded::kCallLimit)) return std::nullopt;
    const std::string waits =
        fmt::format("the partial {} could not be removed yet: {} is deleted once the output's storage answers",
                    files::file_name(output), files::shown(teardown.video()));
    log->warn("{}but {}", stopped, waits);
    Outcome o{Outcome::Cancelled{output, waits}};
    Stage taken = stage.take();
    // The Teardown moves into left with this outcome as the end it will amend, and the job's stage
    // is left empty.
    o.pending = left.add(std::move(std::get<Stage::Cancelling>(taken.value).teardown), o);
    return o;
}

// Cancels and settles a job in one call: the encoder is stopped at once, and anything unfinished
// goes to left. The job is destroyed on return, so its destructor's removal and WAV discard run
// then.
Outcome Job::cancel_now(Job job, Instant now, sound::Abandoned& abandoned, Cleanups& left) {
    job.cancel(now, abandoned);
    if (auto* c = std::get_if<Stage::Cancelling>(&job.stage.value)) c->teardown.stop_now();
    if (auto done = job.cancelling(now, left, true)) return std::move(*done);
    return Outcome{Outcome::Cancelled{job.output, std::nullopt}};
}

}  // namespace desktop::export_
