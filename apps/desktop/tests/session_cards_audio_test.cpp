// The Audio card headless: the play switch, the font path, the volume slider
// that never rewrites an untouched value, its reset bound, and the line under it.
#include <gtest/gtest.h>

#include "panel_harness.hpp"

using namespace panel_test;

namespace {

struct AudioCard : SettingsWindow {
    const Control* reset() const { return probe.within("Volume", "reset"); }
    // The small line at the end of the card.
    std::string line() const {
        const auto texts = texts_within("Audio");
        return texts.empty() ? "<none>" : texts.back();
    }
};

const char* const kDefaultFontLine =
    "Empty means the bundled GeneralUser GS piano. Set the path of an .sf2 file to play and export with another "
    "font.";
const char* const kNoFontLine =
    "No SoundFont was found, so nothing sounds. Set the path of an .sf2 file to play and export with it.";

}  // namespace

TEST(AudioCard, PlaySwitchAndFontPathEditTheSettings) {
    AudioCard h;
    h.run(2);
    const Control& play = h.find("check", "Play");
    EXPECT_EQ(play.hover, "Play a loaded file through a SoundFont.");
    h.click(play);
    EXPECT_FALSE(h.settings.audio);

    h.click(h.within("Font file", "edit"));
    h.type("/fonts/x.sf2");
    h.run();
    EXPECT_EQ(h.settings.soundfont, "/fonts/x.sf2");
    EXPECT_EQ(h.line(), "");  // a font is named and no status line is present
    const Control& field = h.within("Font file", "edit");
    EXPECT_NEAR(field.max.x - field.min.x, 220.0f, 0.5f);
}

TEST(AudioCard, AnUntouchedVolumeStaysExactlyAsStored) {
    AudioCard h;
    // A third does not survive times 100 then divided by 100.
    h.settings.volume = 1.0 / 3.0;
    h.run(10);
    EXPECT_EQ(h.settings.volume, 1.0 / 3.0);
    EXPECT_EQ(h.within("Volume", "slider").label, "33.333 %");

    // Out of range: shown at the end, still stored as it was.
    h.settings.volume = 1.75;
    h.run(5);
    EXPECT_EQ(h.settings.volume, 1.75);
}

TEST(AudioCard, DraggingSetsTheVolumeAndTheResetPutsHalfBack) {
    AudioCard h;
    h.run(2);
    EXPECT_EQ(h.reset(), nullptr);
    const Control& slider = h.within("Volume", "slider");
    h.drag(slider.center(), ImVec2(slider.max.x + 50, slider.center().y));
    EXPECT_EQ(h.settings.volume, 1.0);
    h.drag(slider.center(), ImVec2(slider.min.x - 50, slider.center().y));
    EXPECT_EQ(h.settings.volume, 0.0);
    h.run();
    ASSERT_NE(h.reset(), nullptr);
    EXPECT_EQ(h.reset()->hover, "Reset to 50 %");
    h.click(*h.reset());
    EXPECT_EQ(h.settings.volume, 0.5);
    h.run();
    EXPECT_EQ(h.reset(), nullptr);
    EXPECT_TRUE(h.actions.empty());
}

TEST(AudioCard, TheResetShowsOnlyBeyondAMillionthOfHalf) {
    const struct {
        double volume;
        bool shown;
    } cases[] = {
        {0.5, false}, {0.5000009, false}, {0.4999991, false}, {0.5000011, true}, {0.4999989, true},
        {0.6, true},  {0.0, true},
    };
    for (const auto& c : cases) {
        AudioCard h;
        h.settings.volume = c.volume;
        h.run(2);
        EXPECT_EQ(h.reset() != nullptr, c.shown) << c.volume;
        EXPECT_EQ(h.settings.volume, c.volume);
    }
}

TEST(AudioCard, TheLineUnderTheCard) {
    const std::optional<std::string> found = "GeneralUser GS (default)";
    const struct {
        const char* soundfont;
        std::optional<std::string> sound_name;  // the font in use, absent when none was found
        std::optional<std::string> notice;
        std::string line;
    } cases[] = {
        {"", found, std::nullopt, kDefaultFontLine},
        {"   ", found, std::nullopt, kDefaultFontLine},  // only spaces counts as empty
        {" \t ", found, std::nullopt, kDefaultFontLine},
        {"", std::nullopt, std::nullopt, kNoFontLine},
        {"  ", std::nullopt, std::nullopt, kNoFontLine},
        {"piano.sf2", found, std::nullopt, ""},
        {"piano.sf2", std::nullopt, std::nullopt, ""},
        {"   ", found, "sound: playing GeneralUser GS", "sound: playing GeneralUser GS"},
        {"", std::nullopt, "sound: no SoundFont", "sound: no SoundFont"},
        {"piano.sf2", found, "sound: cannot open piano.sf2", "sound: cannot open piano.sf2"},
    };
    for (const auto& c : cases) {
        AudioCard h;
        h.settings.soundfont = c.soundfont;
        h.sound_name = c.sound_name;
        h.audio_notice = c.notice;
        h.run(2);
        EXPECT_EQ(h.line(), c.line) << '"' << c.soundfont << "\" with " << c.sound_name.value_or("no font");
        EXPECT_EQ(h.settings.soundfont, c.soundfont);
    }
}
