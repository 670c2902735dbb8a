/*
 * Checks TempoMap's conversions between ticks, seconds and beats per minute, and TimeSignatures'
 * bar and beat numbering, on small maps worked by hand. Metrical maps take ticks per quarter and
 * (tick, microseconds per quarter) changes, and are given a 120 bpm segment at tick 0 when none
 * starts there. Fixed maps take ticks per second and have neither beats per minute nor signatures.
 */
#include "midi_input/tempo.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using midi_input::tempo::BarBeat;
using midi_input::tempo::TempoChange;
using midi_input::tempo::TempoMap;
using midi_input::tempo::TimeSignatures;

TEST(TempoMap, DefaultsTo120BeforeTheFirstChange) {
    const TempoMap none = TempoMap::metrical(480, {});
    // No change means 500000 µs per quarter, so 480 ticks at 480 per quarter is 0.5 s.
    EXPECT_EQ(none.seconds_at_tick(480), 0.5);
    EXPECT_EQ(none.bpm_at_seconds(100.0), 120.0);

    const TempoMap late = TempoMap::metrical(480, {{96, 250000}});
    const auto& segs = late.as_metrical()->segments;
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0], (TempoChange{0.0, 0, 500000}));
    // 96 ticks at 0.5 s per 480 is 0.1 s, where the change starts; 480 more ticks at 250000 µs add
    // 0.25 s, and the rate there is 60000000 / 250000 = 240 bpm.
    EXPECT_EQ(segs[1], (TempoChange{0.1, 96, 250000}));
    EXPECT_EQ(late.seconds_at_tick(96 + 480), 0.1 + 0.25);
    EXPECT_EQ(late.bpm_at_seconds(0.05), 120.0);
    EXPECT_EQ(late.bpm_at_seconds(0.1), 240.0);
}

TEST(TempoMap, EqualTicksMergeToTheLastAndZeroTempoIsOne) {
    // Changes arrive unsorted; of the two at tick 0 the later one, 400000 µs (150 bpm), stays, and
    // the zero tempo at tick 960 becomes 1 µs, 60000000 bpm.
    const TempoMap m = TempoMap::metrical(480, {{960, 0}, {0, 600000}, {0, 400000}});
    const auto& segs = m.as_metrical()->segments;
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].tempo, 400000u);
    EXPECT_EQ(m.bpm_at_seconds(0.0), 150.0);
    EXPECT_EQ(segs[1].tempo, 1u);
    EXPECT_EQ(m.bpm_at_seconds(segs[1].seconds + 1), 60000000.0);
    // Before zero, and NaN, read the first segment.
    EXPECT_EQ(m.bpm_at_seconds(-3.0), 150.0);
    EXPECT_EQ(m.bpm_at_seconds(std::numeric_limits<double>::quiet_NaN()), 150.0);
}

TEST(TempoMap, TicksAndSecondsRoundTrip) {
    const TempoMap m = TempoMap::metrical(480, {{0, 500000}, {1920, 1000000}, {3840, 250000}});
    for (std::uint32_t tick : {0u, 100u, 1920u, 2500u, 3840u, 10000u}) {
        EXPECT_NEAR(m.tick_at_seconds(m.seconds_at_tick(tick)), tick, 1e-6) << tick;
    }
    // The first 1920 ticks are four quarters at 0.5 s, 2.0 s; 480 more at 1000000 µs add 1.0 s.
    EXPECT_EQ(m.seconds_at_tick(1920 + 480), 2.0 + 1.0);
    const TempoMap f = TempoMap::fixed(1000.0);
    EXPECT_EQ(f.seconds_at_tick(1500), 1.5);
    EXPECT_EQ(f.tick_at_seconds(2.0), 2000.0);
    EXPECT_FALSE(f.bpm_at_seconds(0.0).has_value());
    EXPECT_FALSE(TimeSignatures::create(f, {{0, 3, 4}}).has_value());
}

TEST(TimeSignatures, BarsAndBeats) {
    const TempoMap m = TempoMap::metrical(480, {});
    struct Case {
        const char* name;
        std::vector<std::tuple<std::uint32_t, std::uint8_t, std::uint8_t>> sigs;
        double tick;
        BarBeat want;
    };
    // Default 4/4 at 480 per quarter makes a 1920-tick bar, counted from bar 1 beat 1, so tick
    // 4320 is bar 3 beat 2. In 6/8 a beat is 240 ticks; 3/4 from tick 2880 cuts bar 2 to half, so
    // 3120 is bar 3 beat 1.5. 2/0 gives 1920-tick beats; 0/4 gives a 480-tick bar.
    const std::vector<Case> cases = {
        {"no signature is 4/4", {}, 1920 * 2 + 480, {3, 2.0}},
        {"6/8 beats are eighths", {{0, 6, 8}}, 1680, {2, 2.0}},
        {"change mid-bar cuts the bar short", {{0, 4, 4}, {2880, 3, 4}}, 3120, {3, 1.5}},
        {"before the change", {{0, 4, 4}, {2880, 3, 4}}, 1200, {1, 3.5}},
        {"denominator 0 is a whole-note beat", {{0, 2, 0}}, 1920 * 3, {2, 2.0}},
        {"numerator 0 is one beat per bar", {{0, 0, 4}}, 960, {3, 1.0}},
        {"equal ticks keep the last", {{0, 2, 4}, {0, 3, 4}}, 1440, {2, 1.0}},
        {"negative and NaN read as 0", {}, -50.0, {1, 1.0}},
        {"NaN", {}, std::numeric_limits<double>::quiet_NaN(), {1, 1.0}},
    };
    for (const Case& c : cases) {
        const auto sig = TimeSignatures::create(m, c.sigs);
        ASSERT_TRUE(sig.has_value()) << c.name;
        EXPECT_EQ(sig->entries.front().tick, 0u) << c.name;
        EXPECT_EQ(sig->bar_beat_at_tick(c.tick), c.want) << c.name;
    }
    // A first signature after tick 0 gets a 4/4 entry put before it at tick 0, so bar 1 is cut
    // short and bar 2 starts at tick 480, 0.5 s.
    const auto late = TimeSignatures::create(m, {{480, 3, 4}});
    ASSERT_EQ(late->entries.size(), 2u);
    EXPECT_EQ(late->entries[0].numerator, 4);
    EXPECT_EQ(late->entries[1].bar, 2u);
    EXPECT_EQ(late->entries[1].seconds, 0.5);
}

TEST(TimeSignatures, BarNumbersWrapInsteadOfOverflowing) {
    const TempoMap m = TempoMap::metrical(1, {});
    // At 1 tick per quarter a 1/128 bar is 1/32 tick long: far more than 2^32 bars fit.
    const auto sig = TimeSignatures::create(m, {{0, 1, 128}, {0xFFFFFFFFu, 4, 4}});
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(sig->entries[1].bar, 0u);  // 1 + 4294967295 wraps to 0
    // Infinity is read past the last entry and expected to give the largest 32-bit bar number.
    EXPECT_EQ(sig->bar_beat_at_tick(std::numeric_limits<double>::infinity()).bar, 4294967295u);
}
