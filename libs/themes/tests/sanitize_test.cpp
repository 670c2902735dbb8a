// Sanitising: ranges, the key range rule, colour lists, and idempotence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "themes/theme.hpp"

using themes::Theme;

TEST(Sanitize, KeyRanges) {
    struct Case {
        int low, high, want_low, want_high;
    };
    // Each row is an input key_low, key_high pair and the pair sanitized() must yield. From the
    // table, 22..107 lowers only the low end to 21, 61..61 widens to 60..62 and 60..126 raises the
    // high end to 127. A high end above 127, such as 128 or 255, or an inverted pair such as
    // 100..50 falls back to 21..108. Yet 61..60 is not treated as inverted and comes out as
    // 60..60.
    const Case cases[] = {
        {21, 108, 21, 108}, {0, 127, 0, 127},   {22, 107, 21, 107}, {61, 61, 60, 62},   {1, 1, 0, 2},
        {60, 126, 60, 127}, {60, 255, 21, 108}, {60, 128, 21, 108}, {100, 50, 21, 108}, {61, 60, 60, 60},
    };
    for (const Case& c : cases) {
        Theme t;
        t.framing.key_low = static_cast<std::uint8_t>(c.low);
        t.framing.key_high = static_cast<std::uint8_t>(c.high);
        const Theme s = t.sanitized();
        EXPECT_EQ(s.framing.key_low, c.want_low) << c.low << ".." << c.high;
        EXPECT_EQ(s.framing.key_high, c.want_high) << c.low << ".." << c.high;
    }
}

// Finite values outside a field's range are clamped to the nearest bound: fall_seconds 0.1 becomes
// 0.5 and a particle count of 5000 becomes 2000. Infinities and NaN are expected to come back as
// fixed values (0.9, 28, 3.0) rather than as a bound.
TEST(Sanitize, FloatsClampAndNonFiniteBecomeDefaults) {
    Theme t;
    t.framing.fall_seconds = 0.1;
    t.framing.keyboard_offset = -0.2f;
    t.notes.labels.size = 0;
    t.keyboard.labels.size = 100;
    t.particles.size = 0;
    t.particles.life = 0;
    t.particles.count = 5000;
    t.ambient.margin = 0.5f;
    t.bloom.strength = -std::numeric_limits<float>::infinity();
    t.keyboard.saber_haze = std::numeric_limits<float>::quiet_NaN();
    Theme s = std::move(t).sanitized();
    EXPECT_EQ(s.framing.fall_seconds, 0.5);
    EXPECT_EQ(s.framing.keyboard_offset, 0.0f);
    EXPECT_EQ(s.notes.labels.size, 8.0f);
    EXPECT_EQ(s.keyboard.labels.size, 48.0f);
    EXPECT_EQ(s.particles.size, 0.02f);
    EXPECT_EQ(s.particles.life, 0.2f);
    EXPECT_EQ(s.particles.count, 2000u);
    EXPECT_EQ(s.ambient.margin, 0.3f);
    // Negative infinity is not clamped to the lower bound; 0.9 is the value it is replaced by.
    EXPECT_EQ(s.bloom.strength, 0.9f);
    EXPECT_EQ(s.keyboard.saber_haze, 28.0f);

    // The upper bounds: 1000 seconds drops to 10, an offset of 0.9 drops to 0.4, and a count of
    // exactly 2000 is already in range and stays.
    Theme u;
    u.framing.fall_seconds = 1000;
    u.framing.keyboard_offset = 0.9f;
    u.particles.count = 2000;
    EXPECT_EQ(u.sanitized().framing.fall_seconds, 10.0);
    EXPECT_EQ(u.sanitized().framing.keyboard_offset, 0.4f);
    EXPECT_EQ(u.sanitized().particles.count, 2000u);
    u.framing.fall_seconds = -std::numeric_limits<double>::infinity();
    EXPECT_EQ(u.sanitized().framing.fall_seconds, 3.0);
}

// Empty lists are replaced by the default lists, a single stop is doubled and a longer stop list
// is cut to eight entries. The channel list gets no such cap.
TEST(Sanitize, ColourLists) {
    const themes::Rgba red{1, 0, 0, 1};
    Theme t;
    t.colors.stops = {};
    t.colors.channels = {};
    EXPECT_EQ(t.sanitized().colors.stops, themes::Colors::default_stops());
    EXPECT_EQ(t.sanitized().colors.channels, themes::Colors::default_channels());
    t.colors.stops = {red};
    EXPECT_EQ(t.sanitized().colors.stops, (std::vector<themes::Rgba>{red, red}));
    // The ninth stop differs from the others, so the all-red result of eight shows that the entry
    // dropped is the last one.
    t.colors.stops = std::vector<themes::Rgba>(9, red);
    t.colors.stops[8] = themes::Rgba{};
    EXPECT_EQ(t.sanitized().colors.stops, std::vector<themes::Rgba>(8, red));
    t.colors.channels = std::vector<themes::Rgba>(20, red);
    EXPECT_EQ(t.sanitized().colors.channels.size(), 20u);
}

// Fields without a range pass through untouched: the padded name is not trimmed, and enum choices,
// flags and the white key colour keep their values. A default theme is already sanitized.
TEST(Sanitize, LeavesEverythingElseAlone) {
    Theme t;
    t.name = "  odd name ";
    t.colors.white_key = {0.1f, 0.2f, 0.3f, 0.4f};
    t.colors.gradient = true;
    t.notes.shape = themes::NoteShape::Outlined;
    t.keyboard.skin = themes::KeyboardSkin::Modelled;
    t.ambient.in_window = true;
    t.notes.labels.ink = themes::LabelInk::Black;
    EXPECT_EQ(t.sanitized(), t);
    EXPECT_EQ(Theme{}.sanitized(), Theme{});
}

// Random themes, each sanitized twice, must come out the same both times and meet the renderer's
// invariants; the fixed seed lets a failing theme be reproduced by its index.
TEST(Sanitize, IsIdempotentOverRandomThemes) {
    std::mt19937_64 rng(20261213);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto wild = [&]() -> double {
        // Three draws in eight land in [-6, 14). The others are NaN, either infinity, negative
        // zero, or magnitudes up to 5e39, beyond the float range.
        switch (rng() % 8) {
            case 0: return std::numeric_limits<double>::quiet_NaN();
            case 1: return std::numeric_limits<double>::infinity();
            case 2: return -std::numeric_limits<double>::infinity();
            case 3: return -0.0;
            case 4: return (unit(rng) - 0.5) * 1e40;
            default: return (unit(rng) - 0.3) * 20.0;
        }
    };
    auto f = [&] {
        const double d = wild();
        // Finite doubles are clamped to ±3e38, below the float maximum, before narrowing, so the
        // cast yields a finite float. NaN and infinities pass through as they are.
        return static_cast<float>(std::isfinite(d) ? std::clamp(d, -3e38, 3e38) : d);
    };
    auto colour = [&] {
        return themes::Rgba{float(unit(rng)), float(unit(rng)), float(unit(rng)), float(unit(rng))};
    };
    auto colours = [&] {
        // The list gets zero to eleven entries, so empty, too-short and too-long lists all turn
        // up.
        std::vector<themes::Rgba> v(rng() % 12);
        for (auto& c : v) c = colour();
        return v;
    };
    for (int i = 0; i < 2000; ++i) {
        Theme t;
        t.framing.fall_seconds = wild();
        t.framing.keyboard_offset = f();
        t.framing.key_low = static_cast<std::uint8_t>(rng());
        t.framing.key_high = static_cast<std::uint8_t>(rng());
        for (float* x : {&t.notes.radius, &t.notes.gradient, &t.notes.rim_width, &t.notes.rim_lighten, &t.notes.core,
                         &t.notes.labels.size, &t.keyboard.labels.size, &t.keyboard.lip_height,
                         &t.keyboard.lip_darken, &t.keyboard.edge_lighten, &t.keyboard.shadow_width,
                         &t.keyboard.shadow, &t.keyboard.flood_height, &t.keyboard.black_flood_darken,
                         &t.keyboard.strip_width, &t.keyboard.strip_reach, &t.keyboard.saber_haze,
                         &t.keyboard.saber_wisps, &t.particles.rate, &t.particles.rise, &t.particles.curl,
                         &t.particles.size, &t.particles.life, &t.particles.rise_vary, &t.particles.curl_vary,
                         &t.particles.size_vary, &t.particles.life_vary, &t.bloom.threshold, &t.bloom.strength,
                         &t.ambient.vignette, &t.ambient.lane_lines, &t.ambient.reflection,
                         &t.ambient.reflection_height, &t.ambient.margin})
            *x = f();
        t.particles.count = static_cast<std::uint32_t>(rng());
        t.colors.white_key = colour();
        t.colors.channels = colours();
        t.colors.stops = colours();

        const Theme once = t.sanitized();
        const Theme twice = once.sanitized();
        // On failure the once-sanitized theme is printed as TOML to show which values did not
        // settle.
        ASSERT_EQ(twice, once) << "theme " << i << "\n" << once.to_toml();
        // The renderer's invariants hold.
        ASSERT_FALSE(once.colors.channels.empty());
        ASSERT_GE(once.colors.stops.size(), 2u);
        ASSERT_LE(once.colors.stops.size(), 8u);
        ASSERT_LE(once.framing.key_low, once.framing.key_high);
        ASSERT_LE(once.framing.key_high, 127);
        ASSERT_GT(once.framing.fall_seconds, 0.0);
    }
}
