#pragma once
// Plays a score against the playback clock with sample accuracy. It lives in
// the audio output callback: each callback asks it to fill one interleaved
// buffer, and it renders the synthesiser in pieces cut at each cue's frame, so
// that a cue reaches the synthesiser at the frame at which the clock reaches
// the cue's time, measured at the instant the buffer will be heard. (The
// synthesiser itself acts on a message at its next 64-frame block, so a cue
// sounds 0 to 63 frames after that frame.)
//
// Owned by one thread; takes no lock. `fill` allocates only while its scratch
// buffers grow to the largest block seen.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/score.hpp"
#include "audio/synth.hpp"
#include "midi_input/clock.hpp"

namespace audio::player {

using Instant = std::chrono::steady_clock::time_point;

// Cues of the last this many seconds before a new position are replayed.
inline constexpr double kReplay = 0.15;

// The output's soft clipper: linear up to 0.8, then tanh toward +-1.
float clip(float x);

class Player {
public:
    Player(synth::Synth synth, score::Shared score, std::uint32_t sample_rate);

    // `buffer` is interleaved with `channels` channels; its first frame is heard at `when`.
    void fill(std::span<float> buffer, std::uint16_t channels, Instant when);
    // Releases everything and continues from `now`'s position. Returns the
    // previous score, so that the caller decides on which thread it is freed.
    score::Shared set_score(score::Shared score, Instant now);
    // Releases everything and follows `clock`, replaying the last 0.15 s.
    void follow(const midi_input::clock::FileClock& clock, Instant now);

    synth::Synth& synth() { return synth_; }
    std::size_t next() const { return next_; }

private:
    void render(Instant when);
    // The number of cues before p - kReplay.
    std::size_t first_to_play(double p) const;
    double position(Instant t) const;

    synth::Synth synth_;
    std::vector<float> left_, right_;
    std::optional<midi_input::clock::FileClock> clock_;
    score::Shared score_;
    std::size_t next_ = 0;
    std::uint32_t sample_rate_;
};

}  // namespace audio::player
