#pragma once
// The external ffmpeg program as the export's encoder: found at run time, given
// its whole argument list, fed raw BGRA frames on its standard input, its
// standard error kept as a tail of lines for error messages.
//
// Every path handed to the program is "file:" and the absolute path, so no path
// can act as an option or a protocol, and the output is an MP4 whatever its
// name. Frames are written on a thread of the encoder's own ("ffmpeg frames"),
// which waits on the pipe through poll, and after the last frame waits there
// for the program's end: the caller never waits for the program. A program
// that does not take a whole frame within the frame limit (whether it takes
// nothing or trickles), or has not ended within the end limit after its input
// ended, fails the writing and is killed with its process group, so a wedged
// encoder can never freeze the caller, and stays behind only while the kernel
// holds it (a storage that does not answer): it is then left, logged, and
// ends when its storage answers. An exit adds an idle limit (limit_idle):
// from then on a program that does nothing at all for that long fails too,
// while one that works keeps the frame and end limits to finish the file.
// Every limit counts only the time this program ran: a stop of this program
// (Ctrl+Z in a terminal), which does not stop the encoder in its own process
// group, is not held against the encoder. What the program does is its whole process group's
// (process::activity): an FFMPEG that is a wrapper script running the real
// encoder as a child works while that child does, and a process with a thread
// running (or waiting for a CPU on a busy machine) or blocked on a slow disk
// is at work. Writing to an encoder that has gone returns its error (its
// signal, or a clean exit with frames untaken): the writer thread holds
// SIGPIPE back, whatever the process does with it.
//
// The program's end is its whole group's. Once the program itself has ended,
// at the end of its input or when a frame's write finds it gone, the writer
// waits on while any other process of its group runs (the real encoder behind
// a wrapper script that a signal ended, still finishing the file), under the
// same limits (the frame's or the end's, and the idle limit once an exit has
// set it); when they pass, it kills the group (SIGKILL), whose id the
// unreaped program keeps for it. So once `finish` returns, nothing of the
// group runs any more and the file is the caller's to judge.
//
// The program is bound to the thread that starts it (process::Bond): killed
// when that thread's program is killed outright or crashes, it cannot run on
// for ever behind it waiting for frames; and a session's termination signals
// are held back from it, the caller ending it its own way. Both reach the
// program alone: behind a wrapper script that does not exec the encoder, the
// script's shell clears the mask for what it runs, and the encoder runs on
// after a program killed outright.
//
// With audio, the sound is padded with silence ("apad") and the output ends
// with the shorter stream ("-shortest"), which is the picture: a video whose
// frames stop early (an exit) has its sound end with its last frame, and a
// whole one is cut to its length by "-t" as well.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "export/encoder.hpp"
#include "base/thread.hpp"
#include "process/child.hpp"

namespace export_::ffmpeg {

namespace fs = std::filesystem;

// Where `locate` looks; `from_process` reads the real environment.
struct Environment {
    std::optional<std::string> ffmpeg;  // FFMPEG
    std::optional<fs::path> executable;  // the running program
    std::optional<std::string> path;     // PATH

    static Environment from_process();
};

// FFMPEG when set (it must name a regular file), else "ffmpeg" beside the
// executable, else the first "ffmpeg" on PATH.
std::expected<fs::path, Error> locate(const Environment& env = Environment::from_process());

// The program's arguments after its name: 28 without audio, 43 with. The
// output is an MP4 ("-f mp4") whatever its name says.
std::vector<std::string> arguments(const Video& video, const std::optional<Audio>& audio, const fs::path& output);

// The filter that places the audio: "apad", a delay, or a trim of its front.
std::string audio_filter(double offset);

// The last lines the program wrote to its standard error, shared between the
// reader thread (appends) and the encoder (reads).
class Tail {
public:
    static constexpr std::size_t kLines = 12;
    static constexpr std::size_t kLineBytes = 4096;

    void push(std::string line);
    // The lines joined by "\n", oldest first; empty when there are none.
    std::string text() const;
    // The reader reached the end of the stream.
    void close();
    // Waits at most `limit` for `close`; true when it happened.
    bool wait_closed(std::chrono::milliseconds limit) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable closed_cv_;
    std::deque<std::string> lines_;
    bool closed_ = false;
};

// Reads `fd` (non-blocking) to its end and keeps its lines in `tail`: a line
// ends at "\n" with a "\r" before it removed, is cut at Tail::kLineBytes and
// escaped as base::text::escaped does (invalid UTF-8 replaced, control
// characters written out), since it reaches the log. Once `stop_fd` becomes
// readable it reads only what the pipe holds by then (within a bound of bytes)
// and ends, without waiting for more: the program's words written before it
// ended or was killed are all kept, however late this thread ran, while a
// process that still holds the pipe open cannot hold the reader. Closes the
// tail at the end.
void read_lines(int fd, int stop_fd, Tail& tail);

// How long the program may take to take in one whole frame before the writing
// fails: a program that takes less than a frame in this span is stalled.
inline constexpr std::chrono::milliseconds kFrameLimit{30'000};
// How long the program may take to end after its input ended: it finishes the
// encoding and then, for "+faststart", copies the whole file once more, which
// for a long video on a slow or busy disk takes a while.
inline constexpr std::chrono::milliseconds kEndLimit{120'000};

struct Options {
    // Runs on the writer thread each time `busy` turns false (a frame went in,
    // the program ended, or the writing failed), to wake a caller that waits for
    // that instead of asking again and again.
    std::function<void()> on_idle;
    std::chrono::milliseconds frame_limit = kFrameLimit;
    std::chrono::milliseconds end_limit = kEndLimit;
    // A descriptor of the folder the output is written in, when set: the
    // program gets it as its descriptor 3 and writes "/proc/self/fd/3/NAME"
    // (NAME the output's own name), a path no rename of the folder or of
    // anything above it can redirect. The caller keeps the descriptor. A
    // failure whose program could not open that path says that a wrapper
    // that runs the program must keep descriptor 3 open.
    int output_folder = -1;
    // The caller's children, where the program is listed when set (see
    // process::Children).
    std::shared_ptr<process::Children> children = nullptr;
};

class Ffmpeg final : public Encoder {
public:
    // Call it from the thread the program is to die with (see process::Bond).
    static std::expected<std::unique_ptr<Ffmpeg>, Error> start(const fs::path& program, const Video& video,
                                                               const std::optional<Audio>& audio,
                                                               const fs::path& output, Options options = {});
    ~Ffmpeg() override;

    Video video() const override { return video_; }
    std::expected<void, Error> write_frame(std::vector<std::uint8_t>& frame) override;
    std::expected<bool, Error> busy() override;
    void end_input() override;
    void limit_idle(std::chrono::milliseconds limit) override;
    Finished finish() override;

    // Frames wholly written so far.
    std::uint64_t frames() const;
    pid_t pid() const { return child_.pid(); }

    // What the caller and the writer thread share.
    struct Input;

private:
    Ffmpeg(std::shared_ptr<Tail> tail, base::thread::Thread reader, process::Child child, std::unique_ptr<Input> input,
           Video video);
    // Waits until nothing is on its way (each wait bounded by the limits); what
    // ended the writing, if anything (the program is then killed).
    std::expected<void, std::string> settle();
    // Kills the program before its input closes, then ends both threads.
    void stop();

    std::shared_ptr<Tail> tail_;
    base::thread::Thread reader_;
    process::Child child_;
    std::unique_ptr<Input> input_;
    base::thread::Thread writer_;  // after input_: joined before it goes
    Video video_;
    std::optional<int> status_;  // the program's wait status once it is reaped
    bool through_fd3_ = false;   // it writes through the folder given as its descriptor 3
    bool input_ended_ = false;
};

}  // namespace export_::ffmpeg
