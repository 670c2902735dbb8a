#pragma once
// A running video export: the open file rendered offscreen at 60 frames per
// second, read back through a ring of three slots and written to the encoder,
// with the sound muxed in. One job at a time lives in App.export_; the frame
// loop's export step (export_shell.cpp) advances it and every end of it leaves
// an Outcome. The job runs on the main thread, on the window's GL context; its
// sound renders and its encoder writes on threads of their own, and each wakes
// the event loop when it has something for the job.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/file.hpp"
#include "base/replacement.hpp"
#include "desktop/event_loop.hpp"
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
class PartialVideo;
// The encoder for a job (ffmpeg, at `program`), writing `partial` through its
// folder's descriptor; its writer wakes the event loop
// whenever a frame has gone or it has ended, so a loop that sleeps while the
// encoder is busy goes on at once. The error is the encoder's text. Called on
// the main thread only (a start, or the export step once the sound is
// rendered): the encoder is bound to the thread that starts it and dies when
// that thread ends, and main's ends only with the program.
std::expected<std::unique_ptr<::export_::Encoder>, std::string> start_encoder(
    const fs::path& program, const ::export_::Video& video, const std::optional<::export_::Audio>& audio,
    const PartialVideo& partial);

// The video while the encoder writes it: "partial{ext}" (the output's
// extension) in a private folder beside the output (base::file::Replacement),
// which the encoder reaches through an inherited descriptor of the folder, so
// that no rename of the folder's name can send its writes elsewhere. Locked
// meanwhile, so that no other run's clean-up takes it. Once the encoder has
// ended, whatever regular file of this user's is at that name is its video
// (it may have written another file and renamed it there): judged, and put in
// place over the output only when the verdict allows it; deleted with its
// folder on every other end, so that a failed, cancelled or cut export never
// costs the file that was at the output. Listed in the run's scratch files
// meanwhile, so that an end at once (a second signal, a lost X server) deletes
// it too.
class PartialVideo {
public:
    // Reserves the temporary file; the system's error text.
    static std::expected<PartialVideo, std::string> reserve(const fs::path& output,
                                                            std::shared_ptr<leftovers::Scratch> scratch);
    PartialVideo(PartialVideo&& other) noexcept;
    PartialVideo& operator=(PartialVideo&& other) noexcept;
    PartialVideo(const PartialVideo&) = delete;
    PartialVideo& operator=(const PartialVideo&) = delete;
    ~PartialVideo();

    // Where the encoder writes, by name (for messages).
    const fs::path& path() const { return file_.file(); }
    // The private folder's descriptor, which the encoder writes through.
    int folder_fd() const { return file_.folder_fd(); }
    // Once the encoder has ended: the video it left at its name, open for
    // reading (Replacement::open_written), or what is there instead.
    std::expected<int, std::string> open_written();
    // Flushes the video and renames it over the output. Either way it is no
    // longer ours to delete. The error says why the output is as it was: no
    // video at the encoder's name (what is there stays), something at the
    // output that is never replaced, or a flush or rename that failed; the
    // video is then kept under a name no clean-up takes, named in the error,
    // or the error says that it could not be kept and where it stays.
    std::expected<void, std::string> put_in_place();
    // Deletes it and its folder now; the system's error, if any (none when it
    // was not there).
    std::error_code remove();

private:
    PartialVideo(base::file::Replacement file, std::shared_ptr<leftovers::Scratch> scratch);
    // No longer this run's scratch.
    void release();

    base::file::Replacement file_;
    fs::path output_;
    std::shared_ptr<leftovers::Scratch> scratch_;  // none once let go
};

struct Progress {
    std::optional<double> sound;  // share of the sound rendered, only while it renders
    std::uint64_t next = 0;
    std::uint64_t frames = 0;
    double realtime = 0.0;  // video seconds per second of encoding
    double left = 0.0;      // seconds of work left at that rate
};

struct Outcome {
    struct Wrote {
        fs::path path;
        // The frames in the file, as it counts them; the frames handed to the
        // encoder when it does not say.
        std::uint64_t frames = 0;
        std::uint64_t bytes = 0;
        double seconds = 0.0;
        double realtime = 0.0;
        // A stop ended it before every frame reached the file: the shorter video.
        bool cut_short = false;
    };
    struct Cancelled {
        fs::path path;
        bool removed = false;  // no partial video of ours stays (the output itself is never touched)
    };
    struct Failed {
        std::string error;
    };
    std::variant<Wrote, Cancelled, Failed> value;
};

// What an export comes to once its encoder has ended, judged by the file it
// left (`file`: its size when it is a whole MP4, else what is wrong with it)
// and by how the encoder ended:
// - it ended well and the file is whole: the whole video;
// - during a stop (a closed window, SIGTERM, SIGHUP, a logout that signals the
//   program and its encoder together), a whole file is the shorter video
//   whatever the encoder's status or the write error its end caused; it is
//   the whole video only when the encoder ended well with every one of the
//   video's `frames`;
// - a file that is not whole fails, saying what is wrong with it and how the
//   encoder ended, with its last lines;
// - outside a stop, an encoder that did not end well fails as it ended.
struct Verdict {
    enum class Kind { Whole, CutShort, Failed };
    Kind kind = Kind::Failed;
    std::string error;  // for Failed
};
Verdict judge(const ::export_::Finished& end, const std::expected<std::uint64_t, std::string>& file, bool stopping,
              std::uint64_t frames);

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

struct Stage {
    // The "export sound" thread renders the WAV, and wakes the loop once it
    // has; the encoder has not started and no frame is rendered yet.
    struct Sound {
        sound::Render render;
    };
    // The encoder runs: frames are rendered and written.
    struct Encoding {
        std::unique_ptr<::export_::Encoder> encoder;
    };
    // Left behind whenever the stage is taken out.
    struct Done {};
    std::variant<Sound, Encoding, Done> value = Done{};

    // The stage, leaving Done.
    Stage take() { return Stage{std::exchange(value, Done{})}; }
};

struct Job {
    render::readback::Readback readback;
    Stage stage;
    fs::path output;
    fs::path ffmpeg;
    settings::Settings settings;
    render::scene::Scene scene;
    render::painter::Painter painter;
    std::deque<std::size_t> pending;  // staged slots, oldest first
    std::vector<std::uint8_t> frame;
    // The SoundFont's sound while it renders and is muxed; deleted with the job.
    std::optional<sound::TempWav> wav;
    // What the encoder writes until it is put in place; deleted with the job.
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

    Job(render::readback::Readback readback, render::painter::Painter painter, FrameTarget texture,
        PartialVideo partial);
    Job(Job&&) = default;
    Job& operator=(Job&&) = default;
    // Drops the stage first (an encoder is killed), then deletes the partial
    // video and the WAV.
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
    // Writes every staged frame and finishes the encoder, waiting for both
    // (each wait bounded by the encoder's limits), judges the file it left
    // (`judge`) and puts a video in place. `stopping`: the program is being
    // stopped, so an encoder that has gone takes no more frames and its file
    // is judged as it is. Logs the video written. Consumes the job.
    static Outcome finish(Job job, bool stopping);
    // What `finish` does once every frame it hands over is with the encoder:
    // finishes the encoder, judges its file and puts a video in place. No GL
    // or window-system call, so it also serves once the display is gone. The
    // job's GL objects stay; the stage is Done afterwards.
    Outcome conclude(bool stopping);
    // While the sound renders, looks once (never waiting) for its result; once
    // it has come, starts the encoder with the WAV. True when the encoder runs,
    // false while the sound still renders, or the error that ends the job.
    std::expected<bool, std::string> await_sound(Instant now);
    // Stops the encoder, or tells the sound render to stop and hands it with
    // its WAV to `abandoned` without waiting for it; deletes the partial
    // video (whatever was at the output stays). Consumes the job.
    static Outcome cancel(Job job, Instant now, sound::Abandoned& abandoned);
};

}  // namespace desktop::export_
