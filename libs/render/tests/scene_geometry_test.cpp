/*
 * Checks the scene's defaults and the geometry that places keys: key_shape positions in white-key
 * units, the key ranges returned by Scene::keys, the pixel layout derived from frame size and
 * offsets, and hit testing with pitch_at. Expected values are written out as the arithmetic the
 * code must reproduce, so most float checks use exact EXPECT_EQ rather than a tolerance.
 */
#include <gtest/gtest.h>

#include <vector>

#include "render/keyboard.hpp"
#include "render/scene.hpp"

using render::keyboard::key_shape;
using render::keyboard::KeyShape;
using render::scene::Scene;

namespace {

// Collects the MIDI numbers of either the white or the black keys in the scene's range, in the
// order keys yields them.
std::vector<unsigned> keys_of(const Scene& s, bool black) {
    std::vector<unsigned> out;
    for (const auto& k : s.keys(black)) out.push_back(k.key);
    return out;
}

}  // namespace

// The default range 21..108 holds 52 white keys from 21 to 108 and 36 black keys from 22 to 106,
// and the two default stops equal the first two of the eight channel colours.
TEST(SceneDefaults, EightyEightKeysColouredByChannelWithoutLabels) {
    const Scene s;
    const auto whites = keys_of(s, false);
    const auto blacks = keys_of(s, true);
    EXPECT_EQ(whites.size(), 52u);
    EXPECT_EQ(blacks.size(), 36u);
    EXPECT_EQ(whites.front(), 21u);
    EXPECT_EQ(whites.back(), 108u);
    EXPECT_EQ(blacks.front(), 22u);
    EXPECT_EQ(blacks.back(), 106u);
    EXPECT_FALSE(s.color_by_pitch);
    EXPECT_FALSE(s.note_labels.show);
    EXPECT_FALSE(s.key_labels.show);
    ASSERT_EQ(s.channels.size(), 8u);
    ASSERT_EQ(s.stops.size(), 2u);
    EXPECT_EQ(s.stops[0], s.channels[0]);
    EXPECT_EQ(s.stops[1], s.channels[1]);
    // A copy compares equal; one changed field breaks equality.
    Scene t = s;
    EXPECT_EQ(s, t);
    t.key_labels.solfege = true;
    EXPECT_NE(s, t);
}

// White keys take their white-key index from the range's low key as x, width 1; black keys have
// width 0.5829787 and x is the white index plus the fractional part of a per-note term minus
// 0.29148936, half the black width, e.g. G# from 0 gives 5 + 0 - 0.29148936.
TEST(KeyShape, WhiteAndBlackKeysInWhiteKeyUnits) {
    struct Case { unsigned low, key; KeyShape want; };
    const Case cases[] = {
        {21, 21, {0.0f, 1.0f, false}},                                      // A0
        {21, 23, {1.0f, 1.0f, false}},                                      // B0 after A0, A#0
        {21, 108, {51.0f, 1.0f, false}},                                    // C8
        {0, 1, {1.0f + (0.90000004f - 1.0f) - 0.29148936f, 0.5829787f, true}},  // C#
        {0, 3, {2.0f + (2.1000001f - 2.0f) - 0.29148936f, 0.5829787f, true}},   // D#
        {0, 6, {4.0f + (0.8571429f - 1.0f) - 0.29148936f, 0.5829787f, true}},   // F#
        {0, 8, {5.0f + (2.0f - 2.0f) - 0.29148936f, 0.5829787f, true}},         // G#
        {21, 22, {1.0f + (3.1428573f - 3.0f) - 0.29148936f, 0.5829787f, true}}, // A#0
        {0, 61, {36.0f + (0.90000004f - 1.0f) - 0.29148936f, 0.5829787f, true}},
        // A range starting on a black key puts that key left of 0.
        {22, 22, {0.0f + (3.1428573f - 3.0f) - 0.29148936f, 0.5829787f, true}},
    };
    for (const Case& c : cases) {
        const KeyShape got = key_shape(c.low, c.key);
        EXPECT_EQ(got.x, c.want.x) << "key " << c.key << " from " << c.low;
        EXPECT_EQ(got.width, c.want.width) << "key " << c.key;
        EXPECT_EQ(got.black, c.want.black) << "key " << c.key;
    }
    // A range starting on A#0 has no white key left of it, so that black key's x is negative.
    EXPECT_LT(key_shape(22, 22).x, 0.0f);
}

// A high key below the low key yields empty ranges for both colours; the range returned by keys
// can be iterated twice with the same result, and the single-key range 127..127 yields just 127.
TEST(KeyRange, EmptyWhenHighBelowLowAndRestartable) {
    Scene s;
    s.key_low = 60;
    s.key_high = 59;
    EXPECT_TRUE(keys_of(s, false).empty());
    EXPECT_TRUE(keys_of(s, true).empty());
    s.key_high = 72;
    const auto range = s.keys(false);
    std::vector<unsigned> a, b;
    for (const auto& k : range) a.push_back(k.key);
    for (const auto& k : range) b.push_back(k.key);
    EXPECT_EQ(a, (std::vector<unsigned>{60, 62, 64, 65, 67, 69, 71, 72}));
    EXPECT_EQ(a, b);
    s.key_low = s.key_high = 127;
    EXPECT_EQ(keys_of(s, false), std::vector<unsigned>{127});
}

// At 1920 x 1080 with offset 0: key width is 1920 / 52, the pedal bar is 0.18 key widths above the
// base at 1080, the keyboard is 0.2 of the height above that, and pixels_per_second lets a note
// cross the space above the keyboard in 3 seconds.
TEST(Layout, DefaultRangeAtFullHd) {
    const Scene s;
    const auto l = s.layout(1920, 1080, 0.0f);
    const float kw = 1920.0f / 52.0f;
    const float pedal = 0.18f * kw;
    EXPECT_EQ(l.line_width, 1.0f);
    EXPECT_EQ(l.base, 1080.0f);
    EXPECT_EQ(l.key_width, kw);
    EXPECT_EQ(l.pedal_bar, pedal);
    EXPECT_EQ(l.keyboard_bottom, 1080.0f - pedal);
    EXPECT_EQ(l.keyboard_height, 0.2f * 1080.0f);
    EXPECT_EQ(l.keyboard_top, (1080.0f - pedal) - 0.2f * 1080.0f);
    EXPECT_EQ(l.pixels_per_second, l.keyboard_top / 3.0f);
    EXPECT_EQ(l.split, 0u);
}

TEST(Layout, LineWidthByHeightAndClampedBase) {
    const Scene s;
    struct Case { std::uint32_t h; float lw; };
    // Line width steps up at 1440 and 2160 rows of height: 1 below 1440, 1.5 up to 2159, 2 from
    // 2160.
    for (const Case c : {Case{1439, 1.0f}, Case{1440, 1.5f}, Case{2159, 1.5f}, Case{2160, 2.0f}}) {
        EXPECT_EQ(s.layout(1000, c.h, 0.0f).line_width, c.lw) << c.h;
    }
    Scene t;
    t.keyboard_offset = 0.1f;
    // Offset 0.1 with a third argument of 0.3 gives 700 = 1000 x (1 - 0.3); an offset of 0.8 is
    // limited to 0.5, and -1 with an argument of 9 also ends at 500.
    EXPECT_EQ(t.layout(1000, 1000, 0.3f).base, 700.0f);
    t.keyboard_offset = 0.8f;  // acts as 0.5
    EXPECT_EQ(t.layout(1000, 1000, 0.0f).base, 500.0f);
    t.keyboard_offset = -1.0f;
    EXPECT_EQ(t.layout(1000, 1000, 9.0f).base, 500.0f);
    // Halves round away from zero: 0.5 x 101 = 50.5 -> 51.
    t.keyboard_offset = 0.5f;
    EXPECT_EQ(t.layout(1000, 101, 0.0f).base, 51.0f);
    // A tiny frame keeps a 2 px pedal bar and a 1 px keyboard.
    const auto tiny = s.layout(10, 2, 0.0f);
    EXPECT_EQ(tiny.pedal_bar, 2.0f);
    EXPECT_EQ(tiny.keyboard_height, 1.0f);
}

// Probes below the black keys at 0.9 of the keyboard height and level with them at 0.3: black
// rectangles win where they overlap white, the left edge counts as inside, the keys' bottom edge
// hits, and points one pixel below or above the keyboard, past the 52nd key or left of 0 give no
// pitch.
TEST(PitchAt, EdgesBlackOverWhiteAndOutside) {
    const Scene s;
    const auto l = s.layout(1920, 1080, 0.0f);
    const float kw = l.key_width;
    const float top = l.keyboard_top;
    const float low_y = top + 0.9f * l.keyboard_height;   // below the black keys
    const float high_y = top + 0.3f * l.keyboard_height;  // level with the black keys
    // Middle C (60) is white key 23 of the range 21..108.
    const float c4 = 23.0f * kw;
    EXPECT_EQ(s.pitch_at(l, c4, low_y), 60);
    EXPECT_EQ(s.pitch_at(l, 24.0f * kw, low_y), 62);  // right edge of C -> D
    // C#4's rectangle covers the right part of C at black-key height.
    const float cs_left = key_shape(21, 61).x * kw;
    EXPECT_EQ(s.pitch_at(l, cs_left + 1.0f, high_y), 61);
    EXPECT_EQ(s.pitch_at(l, cs_left + 1.0f, low_y), 60);
    EXPECT_EQ(s.pitch_at(l, cs_left, high_y), 61);       // exact left edge of the black key
    EXPECT_EQ(s.pitch_at(l, cs_left - 0.5f, high_y), 60);
    // Bottom edge of the keys still hits; one pixel lower is the pedal bar.
    EXPECT_EQ(s.pitch_at(l, c4 + 1.0f, top + l.keyboard_height), 60);
    EXPECT_EQ(s.pitch_at(l, c4 + 1.0f, top + l.keyboard_height + 1.0f), std::nullopt);
    EXPECT_EQ(s.pitch_at(l, c4 + 1.0f, top - 1.0f), std::nullopt);
    // x = 0 is the left edge of A0, the first key of the default range.
    EXPECT_EQ(s.pitch_at(l, 0.0f, low_y), 21);
    EXPECT_EQ(s.pitch_at(l, 52.0f * kw + 1.0f, low_y), std::nullopt);
    EXPECT_EQ(s.pitch_at(l, -0.5f, low_y), std::nullopt);
}
