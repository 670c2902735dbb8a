#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "audio/player.hpp"
#include "sound_fixture.hpp"

namespace {

using audio::CueAction;
using audio::player::clip;
using audio::player::Player;
using audio::score::Cue;
using audio::score::Score;
using midi_input::clock::FileClock;
using namespace audio_test;
using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

constexpr std::uint32_t kRate = 48000;
const Instant kAnchor = Instant{} + 100s;

FileClock playing(double end = 10.0) { return FileClock{end, 0.0, 0.0, kAnchor}; }

audio::score::Shared score_of(std::vector<Cue> cues) { return std::make_shared<const Score>(Score{std::move(cues)}); }

class PlayerTest : public ::testing::Test {
protected:
    Player make(audio::score::Shared score) {
        auto synth = audio::synth::Synth::build(font, {kRate, 64, 256, false});
        EXPECT_TRUE(synth);
        return Player(std::move(*synth), std::move(score), kRate);
    }
    // Left channel of one stereo buffer of `frames` heard `at` seconds after the anchor.
    std::vector<float> fill(Player& p, std::size_t frames, double at) {
        std::vector<float> buf(frames * 2);
        p.fill(buf, 2, kAnchor + secs(at));
        std::vector<float> left(frames);
        for (std::size_t i = 0; i < frames; ++i) left[i] = buf[2 * i];
        return left;
    }
    TempDir dir;
    audio::synth::Font font = load_font(write_font(dir));
};

TEST(Clip, FollowsTheSoftCurve) {
    EXPECT_EQ(clip(0.8f), 0.8f);
    EXPECT_EQ(clip(-0.5f), -0.5f);
    EXPECT_NEAR(clip(0.9f), 0.89242f, 1e-5);
    EXPECT_NEAR(clip(1.0f), 0.95232f, 1e-5);
    EXPECT_NEAR(clip(-1.0f), -0.95232f, 1e-5);
    EXPECT_NEAR(clip(2.0f), 0.9999976f, 1e-6);
    EXPECT_TRUE(std::isnan(clip(NAN)));
}

TEST_F(PlayerTest, CueLandsAtTheFrameTheHeardInstantGives) {
    // The buffer is heard from 0.99 s of file time; the note at 1.0 s is 480
    // frames in; the synthesiser acts at its next 64-frame block.
    Player p = make(score_of({{1.0, CueAction::note_on(0, 69, 100)}}));
    p.follow(playing(), kAnchor);
    const auto left = fill(p, 1024, 0.99);
    const std::size_t at = onset(left);
    EXPECT_GE(at, 480u);
    EXPECT_LE(at, 480u + 64u);
    EXPECT_EQ(p.next(), 1u);
}

TEST_F(PlayerTest, LateCuesPlayAtTheFirstFrameAndBlockEndWaits) {
    Player p = make(score_of({{0.5, CueAction::note_on(0, 69, 100)}, {1.0, CueAction::note_on(0, 72, 100)}}));
    p.follow(playing(), kAnchor + secs(0.7));  // from 0.55: the note at 0.5 is outside the 0.15 s replay
    EXPECT_EQ(p.next(), 1u);
    p.follow(playing(), kAnchor + secs(0.6));  // from 0.45: replayed
    EXPECT_EQ(p.next(), 0u);
    // Heard from 0.99 s, 480 frames: the block ends exactly at the second cue.
    const auto left = fill(p, 480, 0.99);
    EXPECT_LE(onset(left), 64u);  // the late cue sounds at once
    EXPECT_EQ(p.next(), 1u);      // the cue at block_end waits for the next block
    fill(p, 480, 1.0);
    EXPECT_EQ(p.next(), 2u);
}

TEST_F(PlayerTest, NothingPlaysPastTheClocksEndOrWithoutAPlayingClock) {
    Player p = make(score_of({{1.03, CueAction::note_on(0, 69, 100)}}));
    fill(p, 1024, 1.5);
    EXPECT_EQ(p.next(), 0u);  // no clock yet
    FileClock paused = playing(5.0);
    paused.anchor.reset();
    paused.base = 1.0;
    p.follow(paused, kAnchor);
    EXPECT_LT(peak(fill(p, 4096, 1.0)), 1e-6f);
    EXPECT_EQ(p.next(), 0u);
    p.follow(playing(1.0), kAnchor);  // ends at 1.0: the position stays there
    for (double at : {0.5, 1.0, 3.0, 60.0}) fill(p, 1024, at);
    EXPECT_EQ(p.next(), 0u);
}

TEST_F(PlayerTest, NewScoreRestartsFromTheClocksPosition) {
    Player p = make(score_of({}));
    auto old = p.set_score(score_of({{0.0, CueAction::note_on(0, 60, 1)}, {2.0, CueAction::note_off(0, 60)}}),
                           kAnchor);
    EXPECT_TRUE(old);  // handed back, not freed here
    EXPECT_EQ(p.next(), 0u);  // no clock ever received
    p.follow(playing(), kAnchor + secs(1.0));
    EXPECT_EQ(p.next(), 1u);
    p.set_score(score_of({{0.9, CueAction::note_on(0, 60, 1)}, {1.0, CueAction::note_on(0, 62, 1)}}),
                kAnchor + secs(1.1));
    EXPECT_EQ(p.next(), 1u);  // 0.9 is more than 0.15 s before 1.1
}

TEST_F(PlayerTest, ChannelLayouts) {
    // Two players fed the same calls render the same samples, so the mono and
    // six-channel outputs can be compared with the stereo one (levels stay in
    // the clipper's linear part).
    const auto score = score_of({{0.0, CueAction::note_on(0, 69, 100)}, {0.0, CueAction::note_on(0, 76, 100)}});
    Player stereo = make(score), mono = make(score), six = make(score);
    for (Player* p : {&stereo, &mono, &six}) p->follow(playing(), kAnchor);
    std::vector<float> s(2 * 2048, 7.0f), m(2048, 7.0f), x(6 * 2048 + 3, 7.0f);
    stereo.fill(s, 2, kAnchor);
    mono.fill(m, 1, kAnchor);
    six.fill(x, 6, kAnchor);
    ASSERT_GT(peak(s), 1e-3f);
    ASSERT_LT(peak(s), 0.8f);
    for (std::size_t i = 0; i < 2048; ++i) {
        ASSERT_EQ(m[i], (s[2 * i] + s[2 * i + 1]) * 0.5f) << i;
        ASSERT_EQ(x[6 * i], s[2 * i]);
        ASSERT_EQ(x[6 * i + 1], s[2 * i + 1]);
        for (int c = 2; c < 6; ++c) ASSERT_EQ(x[6 * i + c], 0.0f);
    }
    for (std::size_t i = 6 * 2048; i < x.size(); ++i) EXPECT_EQ(x[i], 7.0f);  // a partial frame: untouched
}

}  // namespace
