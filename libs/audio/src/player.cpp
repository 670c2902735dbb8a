/*
 * Plays a shared score live through a synthesiser, one output buffer at a time. render places each
 * due cue at its frame within the buffer, using the position that a followed file clock gives for
 * the buffer's time. fill then soft-clips the result into the interleaved output. set_score and
 * follow silence every note and move next_ to the first cue not earlier than kReplay before the
 * current position, so playback resumes from there.
 */
#include "audio/player.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace audio::player {

// Passes magnitudes up to 0.8 unchanged and bends larger ones along a tanh curve toward 1.0. For
// example, 1.0 becomes 0.8 + 0.2 × tanh(1) ≈ 0.952.
float clip(float x) {
    constexpr float kKnee = 0.8f;
    constexpr float k = 1.0f - kKnee;  // 0.19999998807907104 in single precision
    const float a = std::fabs(x);
    if (!(a > kKnee)) return x;  // also keeps a NaN
    return std::copysign(kKnee + k * std::tanh((a - kKnee) / k), x);
}

Player::Player(synth::Synth synth, score::Shared score, std::uint32_t sample_rate)
    : synth_(std::move(synth)), score_(std::move(score)), sample_rate_(sample_rate) {}

double Player::position(Instant t) const {
    // The clock's own rule, evaluated on our copy.
    return clock_->position(t);
}

// The binary search relies on the cues being sorted by time.
std::size_t Player::first_to_play(double p) const {
    if (!score_) return 0;
    const auto& cues = score_->cues;
    const double from = p - kReplay;
    return static_cast<std::size_t>(
        std::partition_point(cues.begin(), cues.end(), [from](const score::Cue& c) { return c.time < from; }) -
        cues.begin());
}

void Player::fill(std::span<float> buffer, std::uint16_t channels, Instant when) {
    // Zero channels are treated as one so the division is defined. Trailing samples that do not
    // make a whole frame are left untouched.
    const std::size_t c = std::max<std::uint16_t>(channels, 1);
    const std::size_t frames = buffer.size() / c;
    left_.assign(frames, 0.0f);
    right_.assign(frames, 0.0f);
    render(when);
    for (std::size_t i = 0; i < frames; ++i) {
        float* out = buffer.data() + i * c;
        if (c == 1) {
            out[0] = clip((left_[i] + right_[i]) * 0.5f);
        } else {
            out[0] = clip(left_[i]);
            out[1] = clip(right_[i]);
            // Channels beyond the first two get silence.
            std::fill(out + 2, out + c, 0.0f);
        }
    }
}

void Player::render(Instant when) {
    const std::size_t frames = left_.size();
    // With no clock, a stopped clock or no score, the synth still renders any sounding notes, but
    // no cue is applied.
    if (!clock_ || !clock_->playing() || !score_) {
        synth_.render(left_.data(), right_.data(), frames);
        return;
    }
    const double pos = position(when);
    const double rate = sample_rate_;
    const double block_end = pos + static_cast<double>(frames) / rate;
    const auto& cues = score_->cues;
    std::size_t done = 0;
    while (next_ < cues.size() && cues[next_].time < block_end) {
        // Cues already past the buffer start round to a negative value and play at offset 0. At
        // 48000 Hz, a cue 0.005 s after pos plays at frame 240.
        const double exact = std::round((cues[next_].time - pos) * rate);  // halves away from zero
        std::size_t offset = 0;
        if (exact > 0) {
            offset = exact >= static_cast<double>(frames) ? frames : static_cast<std::size_t>(exact);
        }
        if (offset > done) {
            synth_.render(left_.data() + done, right_.data() + done, offset - done);
            done = offset;
        }
        synth_.apply(cues[next_].action);
        ++next_;
    }
    synth_.render(left_.data() + done, right_.data() + done, frames - done);
}

score::Shared Player::set_score(score::Shared score, Instant now) {
    synth_.all_off();
    std::swap(score_, score);
    // With no clock there is no position, so playback restarts from the first cue.
    next_ = clock_ ? first_to_play(position(now)) : 0;
    // Returns the replaced score so the caller decides where its reference is released.
    return score;
}

void Player::follow(const midi_input::clock::FileClock& clock, Instant now) {
    synth_.all_off();
    clock_ = clock;
    next_ = first_to_play(clock_->position(now));
}

}  // namespace audio::player
