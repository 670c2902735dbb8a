#pragma once
// The offline render of a score for a video: a synthesiser of its own over the
// whole duration, cues applied on a grid of 8 frames, then a short fade-out
// and a look-ahead peak limiter so that the take never clips. The whole take
// lives in memory (8 bytes per frame) so the limiter can look ahead; the
// caller renders it step by step to report progress and honour a cancel.
// Its memory is reserved when the bounce is made and filled only step by
// step, so that neither making the bounce nor a step waits for the pages of
// the whole take (1.4 GB for an hour).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

#include "audio/error.hpp"
#include "audio/score.hpp"
#include "audio/synth.hpp"

namespace audio::bounce {

// The WAV header's 32-bit size fields hold at most this many stereo float frames.
inline constexpr std::uint64_t kMaxFrames = (std::uint64_t{1} << 32) / 8 - 5;  // (2^32 - 36) / 8
// The limiter's ceiling, about -1 dBFS.
inline constexpr float kCeiling = 0.891f;

struct Take {
    std::vector<float> left, right;
    std::uint32_t sample_rate = 0;
    float peak = 0.0f;      // largest |sample| after the fade, before limiting
    float min_gain = 1.0f;  // smallest gain the limiter applied
    float limited = 0.0f;   // share of frames whose gain was below 0.999

    // A 32-bit float stereo WAV with nothing but its format and data chunks.
    // The operating system's error on failure; a partial file is left in place.
    std::error_code write_wav(const std::filesystem::path& path) const;
    // Writes into an open descriptor (not closed here).
    std::error_code write_wav(int fd) const;
};

// Frames of a take of `seconds` at `rate`: rounded, halves away from zero,
// saturating; negative and NaN give 0.
std::uint64_t frames_for(std::uint32_t rate, double seconds);

// The fade-out and limiter that turn rendered channels into a take.
Take finish_take(std::vector<float> left, std::vector<float> right, std::uint32_t sample_rate);

class Bounce {
public:
    // Error::Synth from the synthesiser, Error::TooLong when the take would not
    // fit a WAV file (refused before anything is allocated), Error::Memory when
    // its arrays cannot be reserved.
    static std::expected<Bounce, Error> create(synth::Font font, score::Shared score, std::uint32_t sample_rate,
                                               double start, double duration);

    // Renders up to n more frames; true once every frame is rendered.
    bool step(std::uint64_t n);
    // Renders what is left and finishes the take.
    Take finish() &&;

    std::uint64_t total() const { return total_; }
    std::uint64_t cursor() const { return cursor_; }
    // Frames of the take filled in memory so far: never more than the steps rendered.
    std::uint64_t held() const { return left_.size(); }
    const synth::Synth& synth() const { return synth_; }

private:
    Bounce(synth::Synth synth, score::Shared score, double start, std::uint64_t total, std::uint32_t rate);
    void render_to(std::uint64_t frame);

    synth::Synth synth_;
    std::vector<float> left_, right_;
    score::Shared score_;
    double start_;
    std::uint64_t total_;
    std::uint64_t cursor_ = 0;
    std::size_t next_ = 0;
    std::uint32_t sample_rate_;
};

}  // namespace audio::bounce
