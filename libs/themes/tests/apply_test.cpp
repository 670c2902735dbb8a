// Copying a theme into the renderer's scene parameters.
#include <gtest/gtest.h>

#include "render/scene.hpp"
#include "themes/pack.hpp"
#include "themes/theme.hpp"

using themes::Theme;

// Checks that apply overwrites every scene field it owns instead of merging. A shifted theme
// changes the scene, and a default theme must then give back exactly a default-constructed Scene.
TEST(Apply, DefaultThemeGivesTheDefaultScene) {
    render::scene::Scene scene;
    Theme shifted;
    // Bloom belongs to the painter, not the scene, so the radius and the three channels are what
    // actually make the scene differ.
    shifted.bloom.strength = 3;  // not part of the scene
    shifted.notes.radius = 0.1f;
    shifted.colors.channels.resize(3);
    shifted.apply(scene);
    // Without this check the equality below could pass just because nothing was ever changed.
    ASSERT_NE(scene, render::scene::Scene{});
    Theme{}.apply(scene);
    EXPECT_EQ(scene, render::scene::Scene{});
    // Applying twice replaces the colour lists instead of growing them.
    Theme{}.apply(scene);
    EXPECT_EQ(scene, render::scene::Scene{});
}

// Theme and Scene declare their defaults separately. This test catches the two drifting apart,
// converting each theme colour to a scene Color before comparing it.
TEST(Apply, SharedDefaultsAgreeWithTheScene) {
    const render::scene::Scene scene;
    const Theme theme;
    EXPECT_EQ(theme.framing.fall_seconds, scene.fall_seconds);
    EXPECT_EQ(theme.framing.keyboard_offset, scene.keyboard_offset);
    EXPECT_EQ(theme.framing.key_low, scene.key_low);
    EXPECT_EQ(theme.framing.key_high, scene.key_high);
    ASSERT_EQ(theme.colors.channels.size(), scene.channels.size());
    for (std::size_t i = 0; i < scene.channels.size(); ++i) {
        const auto& c = theme.colors.channels[i];
        EXPECT_EQ((render::scene::Color{c.r, c.g, c.b, c.a}), scene.channels[i]);
    }
    // Only the number of gradient stops is compared, not their colours.
    EXPECT_EQ(theme.colors.stops.size(), scene.stops.size());
}

// The key range is corrected in the scene only; the theme keeps what it was given. A single key
// 61..61 is widened by one on each side to 60..62. An inverted range 100..50, or a high key of
// 255, falls back to the full 21..108.
TEST(Apply, KeyRangeIsFixedInTheSceneOnly) {
    struct Case {
        int low, high, want_low, want_high;
    };
    for (const Case& c : {Case{61, 61, 60, 62}, Case{100, 50, 21, 108}, Case{60, 255, 21, 108}}) {
        Theme t;
        t.framing.key_low = static_cast<std::uint8_t>(c.low);
        t.framing.key_high = static_cast<std::uint8_t>(c.high);
        render::scene::Scene scene;
        // This is set to something other than 0.2 so the check below shows that apply writes
        // keyboard_height whatever it was before.
        scene.keyboard_height = 0.5f;
        t.apply(scene);
        EXPECT_EQ(scene.key_low, c.want_low);
        EXPECT_EQ(scene.key_high, c.want_high);
        EXPECT_EQ(t.framing.key_low, c.low);
        EXPECT_EQ(scene.keyboard_height, 0.2f);
    }
}

// Starts from the built-in "amber-glass" preset, whose own values account for the outlined shape,
// the two channels, the 2.5 s fall time and the colours checked below. The overrides here cover
// the remaining fields.
TEST(Apply, EveryFieldReachesTheScene) {
    Theme t = themes::pack::find("amber-glass")->theme;
    t.keyboard.skin = themes::KeyboardSkin::Modelled;
    // Note labels shown as solfege with black ink at size 30 become LabelStyle{30, 2, true, true}.
    // The keyboard labels, with only white ink set, become {18, 1, false, false}.
    t.notes.labels = {true, themes::LabelNames::Solfege, themes::LabelInk::Black, 30};
    t.keyboard.labels.ink = themes::LabelInk::White;
    t.notes.show = false;
    t.colors.gradient = true;
    // The stops are not in order of brightness, and stops[2] is expected unchanged, so apply
    // copies the list in the order given.
    t.colors.stops = {{0, 0, 0, 1}, {1, 1, 1, 1}, {0.5f, 0, 0, 1}};
    t.keyboard.pedal_lights_keys = true;
    // Apply does no clamping: 99 reaches the scene as it is.
    t.keyboard.saber_haze = 99;
    render::scene::Scene scene;
    t.apply(scene);
    EXPECT_TRUE(scene.outlined);
    EXPECT_TRUE(scene.modelled);
    EXPECT_EQ(scene.note_labels, (render::scene::LabelStyle{30, 2, true, true}));
    EXPECT_EQ(scene.key_labels, (render::scene::LabelStyle{18, 1, false, false}));
    EXPECT_FALSE(scene.show_notes);
    EXPECT_TRUE(scene.color_by_pitch);
    EXPECT_EQ(scene.stops.size(), 3u);
    EXPECT_EQ(scene.stops[2], (render::scene::Color{0.5f, 0, 0, 1}));
    EXPECT_EQ(scene.channels.size(), 2u);
    EXPECT_TRUE(scene.pedal_lights_keys);
    EXPECT_EQ(scene.fall_seconds, 2.5);
    EXPECT_EQ(scene.radius, 0.5f);
    EXPECT_EQ(scene.rim_lighten, 0.7f);
    EXPECT_EQ(scene.lip_height, 0.3f);
    EXPECT_EQ(scene.black_flood_darken, 0.0f);
    EXPECT_EQ(scene.strip_reach, 3.0f);
    EXPECT_EQ(scene.saber_haze, 99.0f);
    EXPECT_EQ(scene.white_key, (render::scene::Color{0.16f, 0.14f, 0.13f, 1.0f}));
    EXPECT_EQ(scene.glow_strip, (render::scene::Color{1.0f, 0.8f, 0.5f, 0.35f}));
}
