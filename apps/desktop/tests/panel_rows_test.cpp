// The row widgets driven through the real toolkit, headless: typed and dragged
// input, what is stored, the reset texts and the reset itself.
#include <gtest/gtest.h>

#include <cmath>

#include "desktop/panel/widgets.hpp"
#include "panel_harness.hpp"

using namespace panel_test;
using themes::rgba::Rgba;

namespace {

// Ctrl+click into a slider's value field, type, then Enter.
void type_into(Harness& h, const Control& slider, std::string_view typed) {
    // A Ctrl+click turns an ImGui slider into a text field, and Enter commits the text. The final
    // run lets the frame that applies it happen before the caller reads the value.
    h.ctrl_click(slider);
    h.type(typed);
    h.key(GLFW_KEY_ENTER);
    h.run();
}

}  // namespace

// Each case starts from a fresh harness and the value 3.0, so no case sees another's result. The
// row accepts 0.5 to 10 with two decimals. Text that is not a finite number leaves the value as it
// was.
TEST(SliderRow, TypedTextLandsClampedAndRoundedOrNotAtAll) {
    const struct {
        const char* typed;
        float expected;
    } cases[] = {
        {"2.345", 2.35f},   // rounded to the row's two decimals
        {" 4 ", 4.0f},      // blanks around the number
        {"25", 10.0f},      // clamped to the range
        {"-1", 0.5f},
        {"1e999", 3.0f},    // not finite: unchanged
        {"*1e999", 3.0f},   // not a number at all: unchanged
        {"nan", 3.0f},
        {"fast", 3.0f},
    };
    for (const auto& c : cases) {
        Harness h;
        float value = 3.0f;
        // The arguments are the label, the hover text, the value, the default 3.0, the range 0.5
        // to 10, two decimals and the unit " s".
        h.widgets([&](Ui& ui) { slider_row(ui, "Fall time", "How long a note falls", value, 3.0f, 0.5f, 10.0f, 2, " s"); });
        // The row is drawn for a few frames before any input, so its controls can be found by
        // name.
        h.run(3);
        type_into(h, h.within("Fall time", "slider"), c.typed);
        EXPECT_EQ(value, c.expected) << c.typed;
    }
}

// A stored value that is out of range and has too many digits stays untouched while the row is
// drawn and hovered. Its label still shows it rounded, as 12.35 s. Dragging past either end stores
// exactly the maximum or the minimum.
TEST(SliderRow, DrawingNeverWritesAndDraggingClampsToTheEnds) {
    Harness h;
    float value = 12.3456f;  // out of range and with more digits than shown
    h.widgets([&](Ui& ui) { slider_row(ui, "Fall time", "", value, 3.0f, 0.5f, 10.0f, 2, " s"); });
    h.run(3);
    const Control slider = h.within("Fall time", "slider");
    EXPECT_EQ(slider.label, "12.35 s");
    h.move(slider.center());  // hovering is not touching
    h.run(2);
    EXPECT_EQ(value, 12.3456f);

    h.drag(slider.center(), ImVec2(slider.max.x + 200, slider.center().y));
    EXPECT_EQ(value, 10.0f);
    h.drag(h.within("Fall time", "slider").center(), ImVec2(slider.min.x - 200, slider.center().y));
    EXPECT_EQ(value, 0.5f);
}

// The reset mark shows only when the value is more than 0.0001 from the default. 3.00005 differs
// by 5e-5 and shows no mark, 3.0002 shows one, and NaN shows none. The hover text writes the
// default with the row's decimals and unit.
TEST(SliderRow, ResetMarkShowsBeyondATenThousandthAndRestoresTheDefault) {
    const struct {
        float value;
        bool shown;
    } cases[] = {{3.00005f, false}, {3.0002f, true}, {NAN, false}, {3.0f, false}};
    for (const auto& c : cases) {
        Harness h;
        float value = c.value;
        h.widgets([&](Ui& ui) { slider_row(ui, "Fall time", "", value, 3.0f, 0.5f, 10.0f, 2, " s"); });
        h.run(3);
        const Control* reset = h.probe.within("Fall time", "reset");
        ASSERT_EQ(reset != nullptr, c.shown) << c.value;
        // Cases with no mark have nothing to click.
        if (!reset) continue;
        EXPECT_EQ(reset->hover, "Reset to 3.00 s");
        h.click(*reset);
        EXPECT_EQ(value, 3.0f);
    }
}

// percent_row stores a fraction but shows and takes whole percents. Typing 12.6 gives 13 %, stored
// as 0.13. Typing 900 is clamped to the maximum of 2.0, which is 200 %. The starting 0.355 is
// shown but not rounded into storage.
TEST(PercentRow, ShowsWholePercentsAndStoresOnlyWhatTheUserChanged) {
    Harness h;
    float value = 0.355f;
    h.widgets([&](Ui& ui) { percent_row(ui, "Bloom", "", value, 0.35f, 2.0f); });
    h.run(3);
    EXPECT_EQ(value, 0.355f);  // drawn, never written
    EXPECT_EQ(h.within("Bloom", "reset").hover, "Reset to 35 %");
    type_into(h, h.within("Bloom", "slider"), "40");
    EXPECT_EQ(value, 0.4f);
    type_into(h, h.within("Bloom", "slider"), "12.6");
    EXPECT_EQ(value, 0.13f);  // whole percents
    type_into(h, h.within("Bloom", "slider"), "900");
    EXPECT_EQ(value, 2.0f);   // up to max x 100
    h.click(h.within("Bloom", "reset"));
    EXPECT_EQ(value, 0.35f);
    // The mark is dropped only on the next frame, once the row is drawn again with the default
    // value.
    h.run();
    EXPECT_EQ(h.probe.within("Bloom", "reset"), nullptr);

    // A second row is added to the same harness. Its default of 0.15 checks that float noise (0.15
    // × 100 = 15.000001) still reads as 15 in the reset text.
    float fifteen = 0.0f;
    h.widgets([&](Ui& ui) { percent_row(ui, "Share", "", fifteen, 0.15f, 1.0f); });
    h.run(2);
    EXPECT_EQ(h.within("Share", "reset").hover, "Reset to 15 %");
}

// Both rows show the same label "Vary" and have the same hover text and default. The key is what
// gives each its own IDs, so typing into one leaves the other at 0.2. The reset text writes the
// default of 0.2 as 20 %.
TEST(VaryRow, HasIdsOfItsOwnPerKey) {
    Harness h;
    float rise = 0.2f, curl = 0.2f;
    h.widgets([&](Ui& ui) {
        vary_row(ui, "rise_vary", rise, "", 0.2f);
        vary_row(ui, "curl_vary", curl, "", 0.2f);
    });
    h.run(3);
    type_into(h, h.within("curl_vary", "slider"), "75");
    EXPECT_EQ(curl, 0.75f);
    EXPECT_EQ(rise, 0.2f);
    EXPECT_EQ(h.within("curl_vary", "reset").hover, "Reset to 20 %");
    EXPECT_EQ(h.within("curl_vary", "label").label, "Vary");
}

// The value starts at false with a default of true, so the mark reads "on". A click on the mark
// stores true, and the mark is gone after the next frame. A click on the box then toggles the
// value back to false.
TEST(CheckboxRow, ClickTogglesAndTheMarkNamesTheDefault) {
    Harness h;
    bool value = false;
    h.widgets([&](Ui& ui) { checkbox_row(ui, "Particles", value, true, "Sparks at lit keys"); });
    h.run(3);
    EXPECT_EQ(h.find("check", "Particles").hover, "Sparks at lit keys");
    EXPECT_EQ(h.within("Particles", "reset").hover, "Reset to on");
    h.click(h.within("Particles", "reset"));
    EXPECT_TRUE(value);
    h.run();
    EXPECT_EQ(h.probe.within("Particles", "reset"), nullptr);
    h.click(h.find("check", "Particles"));
    EXPECT_FALSE(value);
}

// key_row takes note names or numbers. Text that parse_note_name refuses (C10, Bb2, 128) leaves 21
// in place and reports no change. OR-ing the return keeps a true from any frame.
TEST(KeyRow, TypedNamesAndNumbers) {
    const struct {
        const char* typed;
        std::uint8_t expected;
    } cases[] = {{"c#4", 61}, {"C10", 21}, {"Bb2", 21}, {"60", 60}, {"128", 21}, {"g9", 127}};
    for (const auto& c : cases) {
        Harness h;
        std::uint8_t value = 21;
        bool changed = false;
        h.widgets([&](Ui& ui) { changed |= key_row(ui, "Lowest key", "", value, 21); });
        h.run(3);
        EXPECT_EQ(h.within("Lowest key", "slider").label, "A0");
        type_into(h, h.within("Lowest key", "slider"), c.typed);
        EXPECT_EQ(value, c.expected) << c.typed;
        EXPECT_EQ(changed, c.expected != 21) << c.typed;
    }
}

TEST(KeyRow, ResetRestoresTheDefaultNote) {
    Harness h;
    std::uint8_t value = 60;
    bool changed = false;
    // Here changed holds only the latest frame's return, so it must be true on the frame that
    // handles the release.
    h.widgets([&](Ui& ui) { changed = key_row(ui, "Lowest key", "", value, 21); });
    h.run(3);
    EXPECT_EQ(h.within("Lowest key", "slider").label, "C4");
    EXPECT_EQ(h.within("Lowest key", "reset").hover, "Reset to A0");
    // Press and release are fed as separate frames so that the click follows the toolkit's own
    // press-then-release order.
    h.move(h.within("Lowest key", "reset").center());
    h.feed(ButtonChanged{0, true});
    h.run();
    h.feed(ButtonChanged{0, false});
    h.run();  // the button acts on release
    EXPECT_EQ(value, 21);
    EXPECT_TRUE(changed);
}

TEST(Swatch, HexTextTypedKeepsOrTakesAlphaAndFollowsTheColourOutOfFocus) {
    const struct {
        const char* typed;
        Rgba expected;
        const char* shown_after;
    } cases[] = {
        {"#F00", {1, 0, 0, 128 / 255.0f}, "#FF0000"},
        {"#FF000080", {1, 0, 0, 128 / 255.0f}, "#FF0000"},
        {"#12345G", {0, 0, 1, 0.5f}, "#0000FF"},  // not a colour: unchanged, text replaced on leaving
    };
    for (const auto& c : cases) {
        Harness h;
        Rgba colour{0, 0, 1, 0.5f};
        const Rgba base{0, 0, 1, 0.5f};
        h.widgets([&](Ui& ui) { swatch(ui, "Background", colour, base); });
        h.run(3);
        const Control edit = h.within("Background", "edit");
        EXPECT_EQ(edit.label, "#0000FF");
        h.click(edit);
        // Selecting all first makes the typed text replace "#0000FF" rather than add to it.
        h.select_all();
        h.type(c.typed);
        EXPECT_EQ(h.within("Background", "edit").label, c.typed);  // stays as typed while focused
        // A click on an empty point moves focus away from the field.
        h.click(ImVec2(600, 600));  // focus elsewhere
        h.run();
        EXPECT_EQ(colour, c.expected) << c.typed;
        EXPECT_EQ(h.within("Background", "edit").label, c.shown_after) << c.typed;
    }
}

// Two swatches share the label "Colour" but sit in different scopes, so each keeps its own edit
// text and colour. Valid text already changes b while the field still has focus, with alpha 1
// taken from the current colour. A reset mark appears only where the colour differs from the base.
TEST(Swatch, ResetOnlyWhenDifferentAndTextsKeptPerScope) {
    Harness h;
    Rgba a{1, 0, 0, 1}, b{1, 0, 0, 1};
    const Rgba base{1, 0, 0, 1};
    h.widgets([&](Ui& ui) {
        {
            Scope s(ui, "Notes");
            swatch(ui, "Colour", a, base);
        }
        {
            Scope s(ui, "Keys");
            swatch(ui, "Colour", b, base);
        }
    });
    h.run(3);
    EXPECT_EQ(h.probe.all("reset").size(), 0u);  // equal to the base: no mark

    h.click(h.within("Keys", "edit"));
    h.select_all();
    h.type("#00F");
    EXPECT_EQ(h.within("Notes", "edit").label, "#FF0000");
    EXPECT_EQ(h.within("Keys", "edit").label, "#00F");
    EXPECT_EQ(b, (Rgba{0, 0, 1, 1}));
    EXPECT_EQ(a, base);
    const Control reset = h.within("Keys", "reset");
    EXPECT_EQ(reset.hover, "Reset to the preset's colour");
    h.click(reset);
    EXPECT_EQ(b, base);
}

// Labels are drawn literally, so "##" does not hide the rest of the text and "%s" is not expanded.
// The integer scope keeps the two "song.mid" buttons apart, so a click reports the right index.
// The wider third button shows that the text after "##" is drawn too.
TEST(EntryButton, UserTextShowsWholeAndEqualNamesStaySeparate) {
    Harness h;
    const std::string names[] = {"song.mid", "song.mid", "a##b %s.mid"};
    int clicked = -1;
    h.widgets([&](Ui& ui) {
        for (int i = 0; i < 3; ++i) {
            Scope entry(ui, i);
            if (entry_button(ui, names[i], "/music/" + names[i], true)) clicked = i;
            // SameLine places all three buttons on one row.
            ImGui::SameLine();
        }
    });
    h.run(3);
    const auto buttons = h.probe.all("button");
    ASSERT_EQ(buttons.size(), 3u);
    EXPECT_EQ(buttons[2]->label, "a##b %s.mid");  // neither cut at "##" nor formatted
    EXPECT_GT(buttons[2]->max.x - buttons[2]->min.x, buttons[0]->max.x - buttons[0]->min.x);  // all of it drawn
    h.click(*buttons[1]);
    EXPECT_EQ(clicked, 1);
    h.click(*buttons[0]);
    EXPECT_EQ(clicked, 0);
}

// wrap_lines breaks at the last blank that fits and drops the blanks at a break. A word longer
// than the width is cut at the edge, for example "/tmp/abcdefgh" at 6. A cut never splits a
// multibyte character: each é is two bytes, so only one fits in 3. With a width of 0, each line
// holds one character.
TEST(WrapLines, BreaksAtBlanksAndCutsOnlyAWordLongerThanALine) {
    // Widths are measured in bytes here, so each case's width is a byte count.
    const auto bytes = [](std::string_view s) { return static_cast<float>(s.size()); };  // a unit a byte
    const struct {
        const char* name;
        std::string text;
        float width;
        std::vector<std::string_view> lines;
    } cases[] = {
        {"a text that fits", "one two", 7, {"one two"}},
        {"at the last blank that fits", "one two three", 9, {"one two", "three"}},
        {"not between a quote and a semicolon", "pick \"Nivra\"; the window", 13, {"pick \"Nivra\";", "the window"}},
        {"the blanks at a break go", "a   b", 2, {"a", "b"}},
        {"leading blanks stay", "  a b", 4, {"  a", "b"}},
        {"a word longer than a line is cut at the edge", "/tmp/abcdefgh x", 6, {"/tmp/a", "bcdefg", "h x"}},
        {"line breaks stay, empty lines too", "a\n\nb c", 9, {"a", "", "b c"}},
        {"a cut never splits a character", "\u00e9\u00e9\u00e9", 3, {"\u00e9", "\u00e9", "\u00e9"}},
        {"no room: a character a line", "ab", 0, {"a", "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop::panel::wrap_lines(c.text, c.width, bytes), c.lines) << c.name;
}
