/*
 * Tests offline rendering of a score through a SoundFont into a stereo take, and the finishing and
 * WAV output of that take. Each BounceTest writes a SoundFont into its own temporary directory and
 * loads it. Bounce::create takes the font, a shared score, the sample rate, the score time at the
 * take's start and the take's length in seconds. step then renders frames, and finish, called on
 * an rvalue, hands back the Take. finish_take fades the end and limits peaks, reporting peak,
 * min_gain and limited, and write_wav stores interleaved 32-bit float frames after a 44-byte
 * header.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "audio/bounce.hpp"
#include "sound_fixture.hpp"

namespace {

using audio::CueAction;
using audio::bounce::Bounce;
using audio::bounce::finish_take;
using audio::bounce::Take;
using audio::score::Cue;
using audio::score::Score;
using namespace audio_test;

audio::score::Shared score_of(std::vector<Cue> cues) { return std::make_shared<const Score>(Score{std::move(cues)}); }

std::vector<unsigned char> read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
// Reads in host byte order, which matches the WAV's little-endian fields only on a little-endian
// machine.
std::uint32_t u32(const std::vector<unsigned char>& b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
std::uint16_t u16(const std::vector<unsigned char>& b, std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

class BounceTest : public ::testing::Test {
protected:
    // Declared before font so that it is constructed first: the font file is written into this
    // directory.
    TempDir dir;
    audio::synth::Font font = load_font(write_font(dir));
};

TEST_F(BounceTest, RendersTheScoreAtPitch) {
    auto b = Bounce::create(font,
                            score_of({{0.25, CueAction::note_on(0, 69, 127)}, {0.45, CueAction::note_off(0, 69)}}),
                            48000, -0.25, 1.5);
    ASSERT_TRUE(b);
    // The fifth argument is a length, not an end: 1.5 s at 48000 Hz is 72000 frames, whatever the
    // start.
    EXPECT_EQ(b->total(), 72000u);
    // step returns false while frames remain to be rendered.
    EXPECT_FALSE(b->step(4800));
    EXPECT_EQ(b->cursor(), 4800u);
    Take t = std::move(*b).finish();
    ASSERT_EQ(t.left.size(), 72000u);
    ASSERT_EQ(t.right.size(), 72000u);
    const std::size_t first = onset(t.left);
    EXPECT_GE(first, 24000u);  // score time 0.25 is 0.5 s after the take's start
    EXPECT_LE(first, 24000u + 64u);
    EXPECT_NEAR(frequency(t.left, first + 2400, first + 9000, 48000), 440.0, 1.0);
    EXPECT_GT(t.peak, 0.01f);
    // 0.891 is the limiter's ceiling, as the limiter test shows.
    EXPECT_LE(t.peak, 0.891f);
    // One note at full velocity stays under the ceiling, so the gain never drops.
    EXPECT_EQ(t.min_gain, 1.0f);
    EXPECT_EQ(t.limited, 0.0f);
}

TEST_F(BounceTest, AnHourLongTakeFillsItsMemoryOnlyAsFarAsTheStepsRendered) {
    // A caller that reads its cancel flag between steps then never waits for
    // the pages of the whole take (1.4 GB here).
    auto b = Bounce::create(font, score_of({{0.0, CueAction::note_on(0, 69, 127)}}), 48000, 0.0, 3600.0);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->total(), 172'800'000u);
    // held counts the frames rendered so far, not the take's total.
    EXPECT_EQ(b->held(), 0u);
    b->step(4800);
    EXPECT_EQ(b->held(), 4800u);
    b->step(4800);
    EXPECT_EQ(b->held(), 9600u);
}

TEST_F(BounceTest, CuesSnapToTheNearestMultipleOfEightFrames) {
    // 0.5 s is frame 24000; 3 frames later rounds down to it, 4 frames later
    // (half a grid step) rounds up to 24008. The synthesiser then acts at its
    // next 64-frame block, so an onset lies within 64 frames of its grid frame.
    const auto onset_for = [&](double frames_after) {
        auto b = Bounce::create(font, score_of({{0.5 + frames_after / 48000.0, CueAction::note_on(0, 69, 127)}}),
                                48000, 0.0, 0.75);
        EXPECT_TRUE(b);
        return onset(std::move(*b).finish().left);
    };
    const std::size_t down = onset_for(3), up = onset_for(4);
    EXPECT_GE(down, 24000u);
    EXPECT_LE(down, 24000u + 64u);
    EXPECT_GE(up, 24008u);
    EXPECT_LE(up, 24008u + 64u);
    EXPECT_GT(up, down);
}

TEST_F(BounceTest, EmptyAndNegativeDurationsGiveAHeaderOnlyWav) {
    // NaN is treated like a negative length: zero frames.
    for (double d : {0.0, -3.0, std::nan("")}) {
        auto b = Bounce::create(font, score_of({{0.0, CueAction::note_on(0, 60, 100)}}), 48000, 0.0, d);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->total(), 0u);
        // With nothing to render, the first step already reports the take as finished.
        EXPECT_TRUE(b->step(4800));
        Take t = std::move(*b).finish();
        EXPECT_TRUE(t.left.empty());
        EXPECT_EQ(t.peak, 0.0f);
        EXPECT_EQ(t.min_gain, 1.0f);
        EXPECT_EQ(t.limited, 0.0f);
        const fs::path wav = dir.path() / "empty.wav";
        ASSERT_FALSE(t.write_wav(wav));
        const auto bytes = read_all(wav);
        ASSERT_EQ(bytes.size(), 44u);
        // The RIFF size excludes its own 8-byte tag and size field: 44 - 8 = 36.
        EXPECT_EQ(u32(bytes, 4), 36u);
        EXPECT_EQ(u32(bytes, 40), 0u);
    }
}

TEST_F(BounceTest, RefusesATakeLongerThanAWavHoldsBeforeAllocating) {
    // 11184 s is 536,832,000 frames and fits; 11185 s does not. A file whose end
    // lies years away must not make it allocate.
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {11185.0, "the sound would be 11185 s long; a WAV holds at most 11184 s"},
        {1e12, "the sound would be 1000000000000 s long; a WAV holds at most 11184 s"},
    };
    for (const auto& c : cases) {
        auto b = Bounce::create(font, score_of({}), 48000, 0.0, c.seconds);
        ASSERT_FALSE(b) << c.seconds;
        EXPECT_EQ(b.error().message(), c.text);
    }
    // 192000 Hz lies above the synthesiser's 96000 Hz limit, so this fails as a Synth error, not a
    // Load error.
    auto refused = Bounce::create(font, score_of({}), 192000, 0.0, 1.0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), audio::Error::Kind::Synth);
}

TEST(Take, WavHeaderAndSamples) {
    TempDir dir;
    Take t;
    t.left = {0.5f, -0.25f, 1.0f};
    t.right = {0.0f, 0.125f, -1.0f};
    t.sample_rate = 44100;
    const fs::path wav = dir.path() / "take.wav";
    ASSERT_FALSE(t.write_wav(wav));
    const auto b = read_all(wav);
    ASSERT_EQ(b.size(), 44u + 3 * 8);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(u32(b, 4), 36u + 24u);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32(b, 16), 16u);
    // Format 3 is IEEE float.
    EXPECT_EQ(u16(b, 20), 3u);
    EXPECT_EQ(u16(b, 22), 2u);
    EXPECT_EQ(u32(b, 24), 44100u);
    // Byte rate is the rate times 8: two channels of 4 bytes each, which is also the block
    // alignment below.
    EXPECT_EQ(u32(b, 28), 44100u * 8);
    EXPECT_EQ(u16(b, 32), 8u);
    EXPECT_EQ(u16(b, 34), 32u);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(u32(b, 40), 24u);
    float samples[6];
    std::memcpy(samples, b.data() + 44, sizeof samples);
    // Frames are interleaved left then right.
    const float want[6] = {0.5f, 0.0f, -0.25f, 0.125f, 1.0f, -1.0f};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(samples[i], want[i]) << i;

    // A missing folder fails with the system error and is not created.
    const auto e = t.write_wav(dir.path() / "no-such-folder" / "take.wav");
    EXPECT_EQ(e, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(dir.path() / "no-such-folder"));
}

TEST(Take, FadeOutOnly_WhenNothingExceedsTheCeiling) {
    const std::size_t n = 10000;
    Take t = finish_take(std::vector<float>(n, 0.5f), std::vector<float>(n, -0.5f), 48000);
    // The fade covers the last 0.1 s, 4800 frames at 48000 Hz. Its first frame is scaled by 1 -
    // 1/4800 and its last by 0.
    const std::size_t f = 4800;
    for (std::size_t i = 0; i < n - f; ++i) ASSERT_EQ(t.left[i], 0.5f) << i;
    EXPECT_EQ(t.left[n - f], 0.5f * (1.0f - 1.0f / f));  // first faded frame
    EXPECT_EQ(t.left[n - 1], 0.0f);
    EXPECT_EQ(t.right[n - 1], -0.0f);
    EXPECT_EQ(t.peak, 0.5f);
    EXPECT_EQ(t.min_gain, 1.0f);
    EXPECT_EQ(t.limited, 0.0f);

    // Shorter than 0.1 s: faded over its whole length.
    Take s = finish_take(std::vector<float>(4, 1.0f / 2), std::vector<float>(4, 0.0f), 48000);
    EXPECT_EQ(s.left, (std::vector<float>{0.375f, 0.25f, 0.125f, 0.0f}));
}

TEST(Take, LimiterAnticipatesASinglePeakAndReleasesSlowly) {
    // w is 240 frames (5 ms at 48000 Hz), which gives the 481- and 480-frame offsets below.
    const std::size_t n = 48000, p = 20000;
    std::vector<float> left(n, 0.0f), right(n, 0.0f);
    left[p] = 1.782f;
    // A quiet tone to watch the gain with.
    for (std::size_t i = 0; i < n; ++i)
        if (i != p) right[i] = 0.1f;
    Take t = finish_take(left, right, 48000);
    EXPECT_EQ(t.peak, 1.782f);
    EXPECT_EQ(t.right[p - 481], 0.1f);  // 2w + 1 frames before: untouched
    EXPECT_LT(t.right[p - 480], 0.1f);  // the gain starts falling 2w frames before
    // 1.782 × 0.5 = 0.891, exactly the ceiling.
    EXPECT_NEAR(t.left[p], 0.891f, 1e-6);  // gain 0.5 at the peak
    EXPECT_NEAR(t.min_gain, 0.5f, 1e-6);
    // Release: from the end of the averaging window on, 1 - s falls by e each 0.15 s.
    const float g0 = t.right[p + 480] / 0.1f, g1 = t.right[p + 480 + 7200] / 0.1f;
    EXPECT_NEAR((1.0f - g1) / (1.0f - g0), std::exp(-1.0f), 1e-3);
    for (std::size_t i = 0; i < n; ++i) ASSERT_LE(std::max(std::fabs(t.left[i]), std::fabs(t.right[i])), 0.891f);
    EXPECT_GT(t.limited, 0.0f);
    EXPECT_LT(t.limited, 1.0f);
}

}  // namespace
