#pragma once
// What the export job hands its frames to: an encoder that takes raw BGRA frames
// of a fixed size and, when finished, reports how it ended. The file it wrote
// is its caller's to judge (export/mp4.hpp) once `finish` has returned, when
// nothing the encoder started writes it any more: an encoder may end well and
// leave nothing whole, or end badly (told to stop, say) and leave a whole file.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace export_ {

// Frame size and rate of a video.
struct Video {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;

    // width x height x 4, in 64 bits.
    std::uint64_t frame_bytes() const { return std::uint64_t{width} * height * 4; }
};

// The sound to mux in.
struct Audio {
    std::filesystem::path path;
    // Where in the video the audio file's start falls: positive delays it by
    // silence, negative cuts that many seconds from its front.
    double offset = 0.0;
    // Length of the video; the output is cut to it.
    double duration = 0.0;
};

// How the encoder ended, once its input was over or the writing failed.
struct Finished {
    std::uint64_t frames = 0;  // frames it took whole
    // It ended on its own after the end of its input, with exit status 0.
    bool ended_well = false;
    // How it ended, for a message: "ffmpeg ended with exit status 0", "ffmpeg
    // failed: exit status 255", or what ended the writing before that ("writing
    // frame 161: Broken pipe", "the encoder did not end within ...").
    std::string how;
    // Its last lines for a message: "\nffmpeg said:", then each on a line of
    // its own indented by two spaces (so none can pass for a log entry), then,
    // when they say it could not open its output, what would help; empty
    // when it said nothing.
    std::string said;
};

// An encoder error; its text is shown as it reads.
struct Error {
    std::string message;
};

// Used from one thread. Frames reach the program on a thread of the encoder's
// own, so handing one over never waits for the program unless the frame before
// it is still on its way: a slow program never holds up the caller.
class Encoder {
public:
    virtual ~Encoder() = default;
    virtual Video video() const = 0;
    // Hands one frame over: height rows top to bottom, each width pixels of blue,
    // green, red, alpha. The bytes change hands by swapping buffers: `frame` comes
    // back holding a spent buffer (contents unspecified) to fill with the next
    // frame. Waits only while an earlier frame is still on its way, so never after
    // `busy` answered false.
    virtual std::expected<void, Error> write_frame(std::vector<std::uint8_t>& frame) = 0;
    // Never waits: whether a frame or the end of the input is still on its way to
    // the program, or the error that ended the writing.
    virtual std::expected<bool, Error> busy() = 0;
    // After the last frame: the input is closed once every frame handed over has
    // gone, and `busy` stays true until the program has ended, and with it
    // whatever it started (or failed to within its limits, when what is left is
    // killed), so that `finish` then does not wait. Waits only while a frame is
    // still on its way.
    virtual void end_input() = 0;
    // From now on the program may do nothing at all (no CPU time, no byte read
    // or written) for at most `limit` while a frame or the end is on its way,
    // else the writing fails and it is stopped: an exit cannot wait for an
    // encoder that is stuck, yet lets one that works finish the file (within
    // the encoder's own limits for a frame and for its end). Once the program
    // has ended, what it started and left doing nothing for that long is killed.
    virtual void limit_idle(std::chrono::milliseconds limit) = 0;
    // Ends the input and waits for the program's end and for what it started,
    // each wait within the limits (what overstays one is killed); afterwards
    // `write_frame` only answers "encoder already finished". The encoder is
    // dropped after this.
    virtual Finished finish() = 0;
};

}  // namespace export_
