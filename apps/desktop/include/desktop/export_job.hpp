#pragma once
// A running video export: the open file rendered offscreen at 60 frames per
// second, read back through a ring of three slots and written to the encoder,
// with the sound muxed in. One job at a time lives in App.export_; the frame
// loop's export step (export_shell.cpp) advances it and every end of it leaves
// an Outcome. The job runs on the main thread, on the window's GL context; its
// sound renders and its encoder writes on threads of their own, and each wakes
// the event loop when it has something for the job; its calls on the output's
// storage are made by helper processes (export_storage.hpp), which the step
// looks at each pass.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/file.hpp"
#include "base/thread.hpp"
#include "desktop/event_loop.hpp"
#include "desktop/export_cleanup.hpp"
#include "desktop/export_form.hpp"
#include "desktop/export_outcome.hpp"
#include "desktop/export_storage.hpp"
#include "desktop/leftovers.hpp"
#include "desktop/settings.hpp"
#include "desktop/sound.hpp"
#include "export/encoder.hpp"
#include "render/painter.hpp"
#include "render/readback.hpp"
#include "render/scene.hpp"
#include "timeline/timeline.hpp"

namespace spdlog {
class logger;
}

namespace desktop::export_ {

namespace fs = std::filesystem;

inline constexpr std::uint32_t kFps = 60;
inline constexpr std::size_t kSlots = 3;
// Video after the end of the timeline.
inline constexpr double kTail = 1.0;
// At the loop exit the file is finished only while the encoder works: one that
// does nothing at all for this long (no CPU time, no byte read or written, in
// any process of its group, none running or blocked in the kernel) while its
// last frame or its end is on its way is stopped, as a closed window cannot
// wait for a stalled encoder. One that works keeps its own limits.
inline constexpr std::chrono::milliseconds kExitIdle{2000};
// How long the exit waits for the output's storage to answer the conclusion's
// helper, as long as the encoder may take to end: past it the program ends,
// and the helper puts the video in place once the storage answers.
inline constexpr std::chrono::milliseconds kStorageAtExit{120'000};
// How often a wait for the encoder or the output's storage says what it waits for.
inline constexpr std::chrono::seconds kWaitWords{5};
// Limits a frame must fit: the GPU's texture size (capped) and buffer size.
inline constexpr std::uint32_t kMaxTextureCap = 8192;
inline constexpr std::uint64_t kMaxBufferBytes = 256ull << 20;

// Frames of a video whose timeline ends at `end`, beginning one fall time before zero.
std::uint64_t frame_count(double end, double fall);
// Why a frame of that size cannot be rendered with these limits; none when it can.
std::optional<std::string> beyond_limits(std::uint32_t width, std::uint32_t height, std::uint32_t max_texture,
                                         std::uint64_t max_buffer);
// A saved video's name with ".mp4" added unless it already ends in it (any case).
fs::path with_mp4(const fs::path& chosen);
// The export's logger, "desktop::export".
std::shared_ptr<spdlog::logger> job_log();
// The encoder for a job (ffmpeg, at `program`), writing `partial` through its
// folder's descriptor; its writer wakes the event loop
// whenever a frame has gone or it has ended, so a loop that sleeps while the
// encoder is busy goes on at once. The error is the encoder's text. Called on
// the main thread only (a start, or the export step once the sound is
// rendered): the encoder is bound to the thread that starts it and dies when
// that thread ends, and main's ends only with the program. Listed in
// `children`, the run's, which an end at once kills.
std::expected<std::unique_ptr<::export_::Encoder>, std::string> start_encoder(
    const fs::path& program, const ::export_::Video& video, const std::optional<::export_::Audio>& audio,
    const PartialVideo& partial, std::shared_ptr<process::Children> children);

// The offscreen "export frame": a GL_RGBA8 texture with a framebuffer of its own.
class FrameTarget {
public:
    FrameTarget() = default;
    FrameTarget(std::uint32_t width, std::uint32_t height);
    FrameTarget(FrameTarget&& other) noexcept;
    FrameTarget& operator=(FrameTarget&& other) noexcept;
    FrameTarget(const FrameTarget&) = delete;
    FrameTarget& operator=(const FrameTarget&) = delete;
    ~FrameTarget();
    unsigned texture() const { return texture_; }
    unsigned fbo() const { return fbo_; }

private:
    void release();
    unsigned texture_ = 0, fbo_ = 0;
};

// What a wait says while it lasts, kept with it: a line each time another
// kWaitWords of it has passed, "export: {head} ({n} s so far)", so that a
// command-line export that waits for hung storage is not silent.
struct WaitWords {
    std::uint64_t said = 0;  // lines so far
    // At `now`, of a wait begun at `since`: the line, when one is due.
    void at(std::string_view head, Instant since, Instant now);
};

struct Stage {
    // A helper looks at the output and reserves the video beside it; nothing
    // else has started. The request chooses the sound once it has answered.
    struct Reserving {
        Reservation reservation;
        Request request;
        Instant since;
        WaitWords words{};
    };
    // The "export sound" thread renders the WAV, and wakes the loop once it
    // has; the encoder has not started and no frame is rendered yet.
    struct Sound {
        sound::Render render;
    };
    // The encoder runs: frames are rendered and written.
    struct Encoding {
        std::unique_ptr<::export_::Encoder> encoder;
    };
    // The encoder has ended; a helper judges its file and puts it in place.
    struct Concluding {
        Conclusion conclusion;
        ::export_::Finished end;
        Instant since;
        WaitWords words{};
    };
    // Cancelled before the encoder ended: its stop and then the deletion of
    // the partial video, looked at pass after pass (Teardown).
    struct Cancelling {
        Teardown teardown;
    };
    // Left behind whenever the stage is taken out.
    struct Done {};
    std::variant<Reserving, Sound, Encoding, Concluding, Cancelling, Done> value = Done{};

    // The stage, leaving Done.
    Stage take() { return Stage{std::exchange(value, Done{})}; }
};

struct Job {
    render::readback::Readback readback;
    Stage stage;
    fs::path output;
    fs::path ffmpeg;
    // The run's children, where the encoder is listed.
    std::shared_ptr<process::Children> children;
    settings::Settings settings;
    render::scene::Scene scene;
    render::painter::Painter painter;
    std::deque<std::size_t> pending;  // staged slots, oldest first
    std::vector<std::uint8_t> frame;
    // The SoundFont's sound while it renders and is muxed; deleted with the job.
    std::optional<sound::TempWav> wav;
    // What the encoder writes until it is put in place; deleted with the job.
    // None until the start's helper has answered.
    PartialVideo partial;
    FrameTarget texture;
    Instant started;
    Instant reported;
    Clock::duration gpu_wait{};
    // From handing a frame to the encoder until it was seen gone into the program.
    Clock::duration pipe_write{};
    std::optional<Instant> encoding_since;
    double from = 0.0;  // file time of frame 0
    std::uint64_t frames = 0;
    std::uint64_t next = 0;
    ::export_::Video video;
    std::uint32_t timed = 0;
    // Frames handed to the encoder.
    std::uint64_t written = 0;
    std::uint64_t submissions = 0;
    // When the frame still on its way to the encoder was handed over.
    std::optional<Instant> handed;
    // The encoder's input was ended after the last frame; it is finishing.
    bool ending = false;
    // The last export step stopped because it could do nothing more before a
    // thread of the job wakes the loop: the sound still renders, or the encoder
    // has a frame (or the end of its input) on its way. The loop may sleep
    // until then or until the window's next frame.
    bool held = false;
    // Where a cancel came (Cancelling, or a Concluding told to delete the
    // video), and when: its outcome is the cancel's.
    std::optional<Progress> cancelled;
    Instant cancelled_at{};

    Job(render::readback::Readback readback, render::painter::Painter painter, FrameTarget texture);
    Job(Job&&) = default;
    Job& operator=(Job&&) = default;
    // Drops the stage first (an encoder is killed, a helper left to itself),
    // then deletes the partial video (waiting at most
    // base::bounded::kCallLimit, and saying what stays) and the WAV. The
    // frame loop never drops a job that holds an encoder or a video: it
    // winds it down first (wind_down), so that it never waits.
    ~Job();

    Progress progress(Instant now) const;
    // Draws frame `next` of `timeline` into the texture, with the job's look.
    void paint(const timeline::Timeline& timeline);
    // Paints frame `next` of `timeline`, stages it into a free slot and submits it.
    std::expected<void, std::string> render_next(const timeline::Timeline& timeline);
    // Hands the oldest staged frame to the encoder (waiting only while the frame
    // before it is still on its way); nothing to do when none is staged.
    std::expected<void, std::string> drain_one();
    // Never waits: whether the encoder still has a frame (or the end of its input)
    // on its way, or the error that ends the job. False when it is not encoding.
    std::expected<bool, std::string> encoder_busy(Instant now);
    // After the last frame: the encoder's input is ended, and it finishes on its own.
    void end_input();
    // At the loop exit: the frames staged but not yet handed over are dropped
    // (their drain would wait on an encoder busy with its lookahead) once one
    // frame has gone, and from now on the encoder may do nothing at all for at
    // most kExitIdle.
    void stop_early();
    // The progress line, when a whole second has passed since the last one;
    // it starts the per-frame averages anew.
    void report(Instant now);
    // Frames the encoder can still be given: those handed over, and those
    // staged while the display that reads them back is there. None: a stop
    // writes nothing.
    std::uint64_t frames_for_encoder(bool display) const { return written + (display ? pending.size() : 0); }
    // At the exit (or once the display is gone): writes every staged frame
    // (`display`) and finishes the encoder, then judges its file and puts it
    // in place (conclude), waiting for each: the encoder within its limits,
    // the output's storage at most kStorageAtExit, saying every few seconds
    // what it waits for. `stopping`: the program is being stopped, so an
    // encoder that has gone takes no more frames and its file is judged as
    // it is. With no GL or window-system call but the staged frames' reads.
    // The job stays (its GL objects too) for the caller to drop.
    Outcome finish(bool stopping, bool display);
    // Once every frame is with the encoder and it has ended (or been ended):
    // finishes the encoder and hands its file to a helper that judges it and
    // puts it in place (Stage::Concluding). A failure that ends the job at
    // once: no encoder ran, or no helper could start.
    std::optional<Outcome> conclude(bool stopping);
    // While Concluding: waits at most `limit` (zero: never) for the helper;
    // once it has answered, the outcome, with the video written logged (a
    // cancel's, once one came: what the helper did with it). The stage is
    // Done afterwards.
    std::optional<Outcome> concluded(std::chrono::milliseconds limit);
    // At the exit: waits until `done`, at most `limit`, saying every
    // kWaitWords that the exit waits for `what`; whether `done` came.
    static bool wait_saying(const char* what, const std::function<bool()>& done,
                            Clock::duration limit = Clock::duration::max());
    // While the sound renders, looks once (never waiting) for its result; once
    // it has come, starts the encoder with the WAV. True when the encoder runs,
    // false while the sound still renders, or the error that ends the job.
    std::expected<bool, std::string> await_sound(Instant now);
    // Cancels without waiting for anything: a start still waiting for the
    // storage is left to undo itself; the sound render is told to stop and
    // handed with its WAV to `abandoned`; the encoder is stopped and then the
    // partial video deleted (Cancelling); a conclusion is told to delete the
    // video instead of putting it in place, unless it has renamed it
    // already. Whatever was at the output stays. `cancelling` gives the
    // outcome, in the export step that follows. A second call does nothing.
    void cancel(Instant now, sound::Abandoned& abandoned);
    // Once cancelled, never waiting: the outcome, logged, once the encoder has
    // stopped and the deletion is done (Cancelling) or the helper has
    // answered (Concluding); none meanwhile. A storage that has not answered
    // within base::bounded::kCallLimit (at once, with `at_once`, as at the
    // exit) ends the cancel all the same: what is still at work goes to
    // `left`, which says what came of it once it answers, and the outcome,
    // which carries its ticket, says what it waits for. The stage is Done
    // once there is an outcome.
    std::optional<Outcome> cancelling(Instant now, Cleanups& left, bool at_once = false);
    // Ends the job without waiting, as a failure does: the encoder is stopped
    // and the partial video deleted by what it returns; a sound render still
    // at work is told to stop and handed with its WAV to `abandoned`; a start
    // still waiting for the storage is left to undo itself.
    Teardown wind_down(Instant now, sound::Abandoned& abandoned);
    // At the exit: cancel, with the encoder's stop waited for (its kill
    // bounds it); whatever the storage has not answered at once goes to
    // `left`, which the exit waits for (Cleanups::finish_at_exit). Consumes
    // the job.
    static Outcome cancel_now(Job job, Instant now, sound::Abandoned& abandoned, Cleanups& left);

private:
    // What a conclusion's answer is judged with (outcome_of).
    ConclusionFacts facts(const ::export_::Finished& end) const;
    // The teardown of what `taken` (the job's stage) holds: see wind_down.
    Teardown teardown_of(Stage taken, Instant now, sound::Abandoned& abandoned);
};

}  // namespace desktop::export_
