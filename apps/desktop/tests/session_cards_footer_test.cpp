// Under the session cards: "Reset everything to defaults" and the saved line.
#include <gtest/gtest.h>

#include "panel_harness.hpp"
#include "themes/pack.hpp"

using namespace panel_test;

// Sets many settings away from their defaults, then clicks reset. The whole Settings must equal a
// default-constructed one that keeps only the recent list. No action goes out, and only the
// reset_everything flag is raised.
TEST(SessionFooter, ResetEverythingKeepsOnlyTheRecentFiles) {
    SettingsWindow h;
    auto& s = h.settings;
    s.particles = s.bloom = s.audio = false;
    s.hud = s.stream = s.transparent = s.fullscreen = s.telemetry_upload = true;
    s.latency_ms = -12.5;
    s.soundfont = "/fonts/x.sf2";
    s.volume = 0.9;
    s.preset = "amber";
    s.theme = themes::pack::find("amber")->theme;
    s.recent = {"/music/b.mid", "/music/a.mid"};
    h.run(2);
    const Control& reset = h.find("button", "Reset everything to defaults");
    // The reset button has no hover text.
    EXPECT_EQ(reset.hover, "");
    h.click(reset);

    desktop::settings::Settings expected;
    expected.recent = {"/music/b.mid", "/music/a.mid"};
    EXPECT_TRUE(s == expected);
    EXPECT_FALSE(s.stream);
    EXPECT_FALSE(s.telemetry_upload);
    EXPECT_EQ(s.preset, "default");
    EXPECT_TRUE(s.theme == themes::Theme{});
    EXPECT_TRUE(h.actions.empty());
    EXPECT_TRUE(h.reset_everything);
}

// The footer's line in three states: a settings path, saving held, and no path at all.
TEST(SessionFooter, TheSavedLineNamesTheSettingsFile) {
    SettingsWindow h;
    h.settings_path = "/home/u/.config/nivra/settings.toml";
    h.run(2);
    EXPECT_TRUE(h.probe.shows("Saved to /home/u/.config/nivra/settings.toml"));
    EXPECT_FALSE(h.reset_everything);
    // A file that could be neither read nor moved aside is not written over.
    h.saving_held = true;
    h.run();
    EXPECT_FALSE(h.probe.shows("Saved to /home/u/.config/nivra/settings.toml"));
    EXPECT_TRUE(h.probe.shows("Not saved: /home/u/.config/nivra/settings.toml is unreadable and could not be moved "
                              "aside (see the log); resetting everything saves the defaults over it"));
    h.saving_held = false;
    // An unset settings path stands for a system with no settings directory.
    h.settings_path.reset();
    h.run();
    EXPECT_TRUE(h.probe.shows("No settings directory on this system; changes last until the app closes"));
}
