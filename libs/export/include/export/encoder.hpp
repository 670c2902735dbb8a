#pragma once
// What the export job hands its frames to: an encoder that takes raw BGRA frames
// of a fixed size and, when finished, reports the file it wrote.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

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

// Used from one thread.
class Encoder {
public:
    virtual ~Encoder() = default;
    virtual Video video() const = 0;
    // One frame: height rows top to bottom, each width pixels of blue, green, red, alpha.
    virtual std::expected<void, Error> write_frame(std::span<const std::uint8_t> frame) = 0;
    // Ends the input and waits for the file; afterwards `write_frame` only
    // answers "encoder already finished". The encoder is dropped after this.
    virtual std::expected<Finished, Error> finish() = 0;
};

}  // namespace export_
