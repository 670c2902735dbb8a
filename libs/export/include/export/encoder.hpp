#pragma once
// What the export job hands its frames to: an encoder that takes raw BGRA frames
// of a fixed size and, when finished, reports the file it wrote.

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

struct Finished {
    std::filesystem::path path;
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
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
    // gone, and `busy` stays true until the program has ended (or failed to end
    // within its limit), so that `finish` then does not wait. Waits only while a
    // frame is still on its way.
    virtual void end_input() = 0;
    // From now on the program may do nothing at all (no CPU time, no byte read
    // or written) for at most `limit` while a frame or the end is on its way,
    // else the writing fails and it is stopped: an exit cannot wait for an
    // encoder that is stuck, yet lets one that works finish the file (within
    // the encoder's own limits for a frame and for its end).
    virtual void limit_idle(std::chrono::milliseconds limit) = 0;
    // Ends the input and waits for the file, each wait within the limits;
    // afterwards `write_frame` only answers "encoder already finished". The
    // encoder is dropped after this.
    virtual std::expected<Finished, Error> finish() = 0;
};

}  // namespace export_
