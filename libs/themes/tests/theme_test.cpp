// The record itself and the built-in presets.
#include <gtest/gtest.h>

#include <cmath>

#include "themes/pack.hpp"
#include "themes/theme.hpp"

using themes::Theme;

// Comparison goes field by field with float ==, so a NaN field makes a theme unequal even to its
// own copy, while negative and positive zero compare equal.
TEST(Theme, EqualityIsFieldWise) {
    EXPECT_EQ(Theme{}, Theme{});
    // The default stop list is the first two default channel colours.
    EXPECT_EQ(Theme{}.colors.stops, (std::vector<themes::Rgba>{Theme{}.colors.channels[0], Theme{}.colors.channels[1]}));
    Theme a;
    // An added default colour still changes the list's length, and with it the theme.
    a.colors.channels.push_back({});
    EXPECT_NE(a, Theme{});
    Theme b;
    b.ambient.margin = 0.07f;
    EXPECT_NE(b, Theme{});
    Theme n;
    n.bloom.threshold = NAN;
    const Theme copy = n;
    EXPECT_NE(copy, n);
    Theme z;
    z.notes.gradient = -0.0f;
    Theme zz;
    zz.notes.gradient = 0.0f;
    EXPECT_EQ(z, zz);
}

TEST(Pack, NinePresetsInOrder) {
    const auto list = themes::pack::presets();
    const char* ids[] = {"default", "midnight", "amber", "amber-glass", "ice", "flame", "lacquer", "walnut", "neon"};
    const char* names[] = {"Default", "Midnight", "Amber", "Amber glass", "Ice", "Flame", "Lacquer", "Walnut", "Neon"};
    ASSERT_EQ(list.size(), 9u);
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(list[i].id, ids[i]);
        EXPECT_EQ(list[i].theme.name, names[i]);
        // Every value lies in its range: sanitising changes nothing.
        EXPECT_EQ(list[i].theme.sanitized(), list[i].theme) << ids[i];
        // Every preset after the first keeps two channels and the default stops; the first is
        // exactly the default theme.
        if (i > 0) {
            EXPECT_EQ(list[i].theme.colors.channels.size(), 2u) << ids[i];
            EXPECT_EQ(list[i].theme.colors.stops, themes::Colors::default_stops()) << ids[i];
        }
    }
    EXPECT_EQ(list[0].theme, Theme{});
    // Each call returns the same storage, so a pointer returned by find can be compared against an
    // element of the list.
    EXPECT_EQ(themes::pack::presets().data(), list.data());
    EXPECT_EQ(themes::pack::find("amber-glass"), &list[3]);
    // Lookup is by id only: display names find nothing.
    EXPECT_EQ(themes::pack::find("Amber glass"), nullptr);
    EXPECT_EQ(themes::pack::find("Default"), nullptr);
}

TEST(Pack, SpotValues) {
    const Theme& midnight = themes::pack::find("midnight")->theme;
    EXPECT_TRUE(midnight.ambient.in_export);
    EXPECT_EQ(midnight.ambient.reflection_height, 0.35f);
    EXPECT_EQ(midnight.ambient.vignette, 0.35f);
    EXPECT_EQ(midnight.particles.count, 6u);
    EXPECT_EQ(themes::pack::find("lacquer")->theme.particles, themes::Particles{});
    EXPECT_EQ(themes::pack::find("walnut")->theme.particles, themes::Particles{});
    const Theme& glass = themes::pack::find("amber-glass")->theme;
    EXPECT_EQ(glass.framing.fall_seconds, 2.5);
    EXPECT_EQ(glass.notes.shape, themes::NoteShape::Outlined);
    EXPECT_TRUE(glass.ambient.in_window);
    EXPECT_EQ(glass.keyboard.black_flood_darken, 0.0f);
    EXPECT_EQ(glass.colors.channels[1], (themes::Rgba{0.35f, 0.85f, 0.8f, 0.85f}));
    EXPECT_EQ(themes::pack::find("lacquer")->theme.colors.pedal_up, (themes::Rgba{0.1f, 0.1f, 0.11f, 0.8f}));
    EXPECT_EQ(themes::pack::find("neon")->theme.bloom.strength, 1.5f);
}

TEST(Pack, EveryPresetRoundTripsThroughTheWriter) {
    for (const auto& p : themes::pack::presets()) {
        // Writing a preset as TOML and parsing it back must give an equal theme, so every float
        // has to read back exactly.
        auto back = Theme::parse(p.theme.to_toml());
        ASSERT_TRUE(back) << p.id;
        EXPECT_EQ(*back, p.theme) << p.id;
    }
}
