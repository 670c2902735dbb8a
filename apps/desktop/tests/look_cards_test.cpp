// The look column headless: every card's rows reaching the theme, the card
// marks and what each puts back, the preset line, and the built-in presets
// surviving being drawn.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "desktop/panel/columns.hpp"
#include "desktop/panel/look_cards.hpp"
#include "desktop/panel/widgets.hpp"
#include "panel_harness.hpp"
#include "themes/pack.hpp"

using namespace panel_test;
using themes::Theme;

namespace {

// The look column alone, tall enough that every row is on screen.
struct LookHarness : Harness {
    // The settings the column reads and writes. Tests edit them directly between frames and
    // inspect them after clicks.
    desktop::settings::Settings settings;
    desktop::export_::Form form;
    themes::library::Library library;
    // Holds whatever look returned on the most recent frame, since the widgets callback assigns it
    // every frame.
    std::optional<Action> action;

    // The widgets callback runs on each frame. It builds a View that refers to this harness's own
    // members, so edits made by the column persist into the next frame and are visible to the
    // test.
    explicit LookHarness(float height = 6000.0f) : Harness(900.0f, height) {
        widgets([this](Ui& ui) {
            View view{.settings = settings, .form = form, .library = library};
            action = look(ui, view);
        });
    }
    // Sets the theme to the preset's base, so drawing starts with no differences and therefore no
    // card marks.
    void use(std::string_view id) {
        settings.preset = std::string(id);
        settings.theme = library.base(id);
    }
    // A user preset "mine": the default look with `edit`, in use and unchanged.
    void use_own(const std::function<void(Theme&)>& edit) {
        Theme t = library.base("default");
        t.name = "Mine";
        edit(t);
        library.presets.push_back({"mine", "mine.toml", t});
        use("mine");
    }
    // The theme the card marks compare against, looked up by the current preset id.
    const Theme& base() const { return library.base(settings.preset); }
    // The card marks that show, by the card they belong to.
    std::vector<std::string> marked() const {
        std::vector<std::string> out;
        for (const Control* c : probe.all("reset"))
            if (c->hover.starts_with("Reset every ")) out.push_back(c->path);
        return out;
    }
    // Returns the first card mark whose path contains the card's name, or nullptr when that card
    // shows none.
    const Control* mark(std::string_view card) const {
        for (const Control* c : probe.all("reset"))
            if (c->hover.starts_with("Reset every ") && c->path.find(card) != std::string::npos) return c;
        return nullptr;
    }
};

// Ctrl+click into a slider's value field, type, then Enter.
void type_into(Harness& h, const Control& slider, std::string_view typed) {
    // Two frames after Enter let the typed value be applied to the settings before the caller
    // checks them.
    h.ctrl_click(slider);
    h.type(typed);
    h.key(GLFW_KEY_ENTER);
    h.run(2);
}

}  // namespace

// Ten frames of drawing must change no setting, so no built-in value is clamped or repaired. Each
// preset must also show its name with no marks and no "Reset to" button.
TEST(LookColumn, EveryBuiltInPresetDrawsUnchangedAndUnmarked) {
    for (const auto& preset : themes::pack::presets()) {
        LookHarness h;
        h.use(preset.id);
        const desktop::settings::Settings before = h.settings;
        h.run(10);
        EXPECT_TRUE(h.settings == before) << preset.id;
        EXPECT_TRUE(h.marked().empty()) << preset.id;
        EXPECT_TRUE(h.probe.shows(preset.theme.name)) << preset.id;
        EXPECT_FALSE(h.probe.find("button", "Reset to " + preset.theme.name)) << preset.id;
    }
}

// Each case changes one field that belongs to the named card, and expects that card's mark alone
// to appear and to reset it.
TEST(LookColumn, EachMarkResetsOnlyItsOwnFields) {
    const struct {
        const char* card;
        std::function<void(Theme&)> edit;
    } cases[] = {
        {"Notes", [](Theme& t) { t.framing.fall_seconds = 1.5; }},
        {"Notes", [](Theme& t) { t.notes.labels.size = 30; }},
        {"Keyboard", [](Theme& t) { t.framing.key_low = 33; }},
        {"Keyboard", [](Theme& t) { t.framing.keyboard_offset = 0.2f; }},
        {"Keyboard", [](Theme& t) { t.keyboard.labels.show = !t.keyboard.labels.show; }},
        {"Effects", [](Theme& t) { t.bloom.strength = 2.5f; }},
        {"Effects", [](Theme& t) { t.particles.count = 7; }},
        {"Ambient", [](Theme& t) { t.ambient.margin = 0.25f; }},
        {"Colours", [](Theme& t) { t.colors.stops.push_back(t.colors.stops.back()); }},
        {"Colours", [](Theme& t) { t.colors.channels[2].g = 0.5f; }},
    };
    // Every other card carries an edit of its own that its neighbour's mark must leave.
    const std::pair<const char*, void (*)(Theme&)> own_edits[] = {
        {"Notes", [](Theme& t) { t.notes.core = 0.9f; }},
        {"Keyboard", [](Theme& t) {
             // Keyboard's own edit touches two fields, so a reset must restore more than one of
             // them.
             t.keyboard.saber_haze = 99;
             t.keyboard.labels.size = 40;
         }},
        {"Effects", [](Theme& t) { t.particles.rate = 1234; }},
        {"Ambient", [](Theme& t) { t.ambient.vignette = 0.9f; }},
        {"Colours", [](Theme& t) { t.colors.background = {0.5f, 0.0f, 0.0f, 1.0f}; }},
    };
    // First phase: one edit, exactly one mark. Second phase: every card gets its own extra edit,
    // and `expected` keeps all of them except the tested card's. Clicking that card's mark must
    // then restore only its fields.
    for (const auto& c : cases) {
        LookHarness h;
        h.use("default");
        c.edit(h.settings.theme);
        h.run(2);
        ASSERT_EQ(h.marked().size(), 1u) << c.card;
        ASSERT_NE(h.mark(c.card), nullptr) << c.card;
        // The hover lower-cases the card's first letter. For example "Notes" gives "Reset every
        // notes setting to the preset".
        EXPECT_EQ(h.mark(c.card)->hover, "Reset every " + [&] {
            std::string s = c.card;
            s[0] = static_cast<char>(std::tolower(s[0]));
            return s;
        }() + " setting to the preset");

        // Starts from the base, so the tested card's edit is absent from `expected`.
        Theme expected = h.base();
        for (const auto& [card, edit] : own_edits) {
            edit(h.settings.theme);
            // The tested card's own edit is applied only to the theme, because its mark should
            // undo it.
            if (std::string_view(card) != c.card) edit(expected);
        }
        h.run(2);
        h.click(*h.mark(c.card));
        h.run(2);
        EXPECT_TRUE(h.settings.theme == expected) << c.card;
        EXPECT_EQ(h.mark(c.card), nullptr) << c.card;
    }
}

// Particle and bloom switches live in settings, not the theme, and a renamed theme differs only by
// name. None of these marks a card.
TEST(LookColumn, SwitchesAndTheNameMarkNoCard) {
    LookHarness h;
    h.use("default");
    h.settings.particles = false;
    h.settings.bloom = false;
    h.run(2);
    EXPECT_TRUE(h.marked().empty());

    h.settings.theme.name = "Mine";
    h.run(2);
    EXPECT_TRUE(h.marked().empty());
    const std::string base_name = h.base().name;
    EXPECT_TRUE(h.probe.shows("Based on " + base_name + ", modified"));
    h.click(h.find("button", "Reset to " + base_name));
    // Resetting the whole look is returned as an action for the caller rather than applied to the
    // settings here.
    ASSERT_TRUE(h.action && h.action->is<Action::ResetLook>());
    EXPECT_TRUE(h.probe.shows("The ↺ in each card marks a value that differs from " + base_name +
                              "; press it to go back."));
}

// The unknown id is quoted with its inner quotes escaped. Comparison falls back to the default
// look, so a theme equal to the default shows no marks.
TEST(LookColumn, AMissingPresetIsNamedAndComparedWithTheDefault) {
    LookHarness h;
    h.settings.preset = "gone \"away\"";
    h.settings.theme = h.library.base("default");
    h.run(2);
    EXPECT_TRUE(h.probe.shows(
        "Based on \"gone \\\"away\\\"\", which is not installed; showing the default look with your changes"));
    EXPECT_TRUE(h.marked().empty());
}

TEST(LookCards, ResetTextsOfSpeedGlowAndBurst) {
    // Speed is shown relative to a 3 s fall: 3.0 s gives 100 %, and 3.5 s gives 3/3.5 × 100 =
    // 85.714… %. Key counts are inclusive: 108 − 21 + 1 = 88.
    EXPECT_EQ(speed_reset_text(3.5), "Reset to 85.71428571428571 %");
    EXPECT_EQ(speed_reset_text(3.0), "Reset to 100 %");
    EXPECT_EQ(key_count_text(21, 108), "88 keys, 52 white");
    EXPECT_EQ(key_count_text(22, 102), "81 keys, 49 white");  // white keys counted on A0..G7

    LookHarness h;
    h.use_own([](Theme& t) {
        t.framing.fall_seconds = 3.5;
        t.bloom.threshold = 0.3f;
        t.particles.count = 30;
    });
    h.settings.theme.framing.fall_seconds = 3.0;
    h.settings.theme.bloom.threshold = 0.5f;
    h.settings.theme.particles.count = 9;
    h.run(2);
    EXPECT_EQ(h.within("Speed", "reset").hover, "Reset to 85.71428571428571 %");
    EXPECT_EQ(h.within("Speed", "slider").label, "100 %");
    // Glow is shown as (1 − threshold) × 100: a base threshold of 0.3 gives "Reset to 70 %", and
    // the current 0.5 gives 50 %.
    EXPECT_EQ(h.within("Glow", "reset").hover, "Reset to 70 %");
    EXPECT_EQ(h.within("Glow", "slider").label, "50 %");
    // Burst shows the raw particle count with no unit.
    EXPECT_EQ(h.within("Burst", "reset").hover, "Reset to 30");
}

// The range 36..96 gives 96 − 36 + 1 = 61 keys. The range row's mark appears only while the range
// differs from the base, and its hover names the base range by note names.
TEST(LookCards, FullKeyboardAndTheRangeLine) {
    LookHarness h;
    h.use_own([](Theme& t) {
        t.framing.key_low = 36;
        t.framing.key_high = 96;
    });
    h.run(2);
    EXPECT_TRUE(h.probe.shows("61 keys, 36 white"));
    const auto range_mark = [&]() -> const Control* {
        for (const Control* c : h.probe.all("reset"))
            if (c->path.ends_with("/range")) return c;
        return nullptr;
    };
    EXPECT_EQ(range_mark(), nullptr);

    h.click(h.find("button", "Full 88 keys"));
    h.run(1);
    EXPECT_EQ(h.settings.theme.framing.key_low, 21);
    EXPECT_EQ(h.settings.theme.framing.key_high, 108);
    EXPECT_TRUE(h.probe.shows("88 keys, 52 white"));
    ASSERT_NE(range_mark(), nullptr);
    EXPECT_EQ(range_mark()->hover, "Reset to C2 to C7");
    h.click(*range_mark());
    h.run(1);
    EXPECT_EQ(h.settings.theme.framing.key_low, 36);
    EXPECT_EQ(h.settings.theme.framing.key_high, 96);

    // With the full keyboard as the base, the button leaves no mark.
    LookHarness full;
    // Lowering key_low to 48 moves away from the base, and the button then restores a range equal
    // to it.
    full.use("default");
    full.settings.theme.framing.key_low = 48;
    full.run(2);
    full.click(full.find("button", "Full 88 keys"));
    full.run(1);
    EXPECT_TRUE(full.probe.shows("88 keys, 52 white"));
    for (const Control* c : full.probe.all("reset")) EXPECT_FALSE(c->path.ends_with("/range")) << c->hover;
}

// Typed values go through each slider's display scale. Speed 200 % gives 3/2 = 1.5 s, while 5 %
// would give 60 s and is clamped to 10. Radius 20 gives 0.2. Glow 100 gives threshold 0. Burst
// 2500 is clamped to 2000. A lowest key above the highest drags the highest with it (C8 sets both
// to 108), and a highest below the lowest drags the lowest (G0 sets both to 19).
TEST(LookCards, TypedEditsReachTheTheme) {
    const struct {
        const char* scope;  // the row's label
        const char* card;
        const char* typed;
        std::function<bool(const Theme&)> holds;
    } cases[] = {
        {"Speed", "Notes", "200", [](const Theme& t) { return t.framing.fall_seconds == 1.5; }},
        {"Speed", "Notes", "5", [](const Theme& t) { return t.framing.fall_seconds == 10.0; }},  // clamped
        {"Radius", "Notes", "20", [](const Theme& t) { return t.notes.radius == 0.2f; }},
        {"Lowest", "Keyboard", "A#0", [](const Theme& t) { return t.framing.key_low == 21; }},
        {"Highest", "Keyboard", "F#7", [](const Theme& t) { return t.framing.key_high == 103; }},
        {"Lowest", "Keyboard", "C8", [](const Theme& t) { return t.framing.key_low == 108 && t.framing.key_high == 108; }},
        {"Highest", "Keyboard", "G0", [](const Theme& t) { return t.framing.key_low == 19 && t.framing.key_high == 19; }},
        {"Haze", "Keyboard", "60", [](const Theme& t) { return t.keyboard.saber_haze == 60.0f; }},
        {"Burst", "Effects", "2500", [](const Theme& t) { return t.particles.count == 2000; }},
        {"Glow", "Effects", "100", [](const Theme& t) { return t.bloom.threshold == 0.0f; }},
        {"Glow", "Effects", "0", [](const Theme& t) { return t.bloom.threshold == 1.0f; }},
        {"Margin", "Ambient", "0.2", [](const Theme& t) { return t.ambient.margin == 0.2f; }},
    };
    for (const auto& c : cases) {
        LookHarness h;
        h.use("default");
        h.run(3);
        const Control* slider = nullptr;
        // Picks the last slider whose path contains both the card and the row label.
        for (const Control* s : h.probe.all("slider"))
            if (s->path.find(c.card) != std::string::npos && s->path.find(c.scope) != std::string::npos) slider = s;
        ASSERT_NE(slider, nullptr) << c.scope;
        type_into(h, *slider, c.typed);
        EXPECT_TRUE(c.holds(h.settings.theme)) << c.scope << " " << c.typed;
    }
}

// Both label sections have a names combo. Choosing Solfege in the notes one must leave the
// keyboard's value and shown label untouched, and the notes row's mark names the base value.
TEST(LookCards, ComboSaltsKeepTheLabelSectionsApart) {
    LookHarness h;
    h.use("default");
    h.settings.theme.notes.labels.show = true;
    h.settings.theme.keyboard.labels.show = true;
    h.run(2);
    h.click(h.within("note_label_names", "combo"));
    h.run(2);
    h.click(h.find("item", "Solfege"));
    h.run(2);
    EXPECT_EQ(h.settings.theme.notes.labels.names, themes::LabelNames::Solfege);
    EXPECT_EQ(h.settings.theme.keyboard.labels.names, h.base().keyboard.labels.names);
    EXPECT_EQ(h.within("key_label_names", "combo").label, "Pitch");
    const Control* mark = nullptr;
    for (const Control* c : h.probe.all("reset"))
        if (c->path == "look/Notes/Names") mark = c;
    ASSERT_NE(mark, nullptr);
    EXPECT_EQ(mark->hover, "Reset to Pitch");

    // Labels off: the rows are drawn but inert.
    h.settings.theme.keyboard.labels.show = false;
    // With keyboard labels off, the ink combo is still drawn but disabled.
    h.run(2);
    EXPECT_FALSE(h.within("key_label_ink", "combo").enabled);
}

// The modelled skin hides flat-key rows such as Lip shade and shows an explanation. Turning
// particles off disables Amount, yet a differing rate still marks Effects. Ambient shown in the
// window but not in export enables only Vignette and Octave markings. Hidden notes disable only
// their label rows.
TEST(LookCards, ConditionalRows) {
    LookHarness h;
    h.use("default");
    h.settings.theme.keyboard.skin = themes::KeyboardSkin::Modelled;
    h.settings.particles = false;
    h.settings.theme.particles.rate = 500;
    h.settings.theme.ambient.in_export = false;
    h.settings.theme.ambient.in_window = true;
    h.settings.theme.notes.show = false;
    h.run(2);
    EXPECT_FALSE(h.probe.find("Lip shade"));
    EXPECT_TRUE(h.probe.find("Black press"));
    EXPECT_TRUE(h.probe.shows(
        "The modelled keys carry their own lip, edge and shadow, so those settings are for the flat keys only."));
    EXPECT_FALSE(h.within("Amount", "slider").enabled);
    EXPECT_NE(h.mark("Effects"), nullptr);  // particle values differ even while particles are off
    EXPECT_TRUE(h.within("Vignette", "slider").enabled);
    EXPECT_TRUE(h.within("Octave markings", "slider").enabled);
    for (const char* row : {"Reflection", "Height", "Margin"}) EXPECT_FALSE(h.within(row, "slider").enabled) << row;
    // Notes hidden: their label rows are inert, speed and shape are not.
    EXPECT_FALSE(h.within("note_label_names", "combo").enabled);
    EXPECT_TRUE(h.within("Speed", "slider").enabled);
    EXPECT_TRUE(h.within("note_shape", "combo").enabled);

    // With ambient off in both places, all five ambient sliders are disabled.
    h.settings.theme.ambient.in_window = false;
    h.run(2);
    for (const char* row : {"Vignette", "Octave markings", "Reflection", "Height", "Margin"})
        EXPECT_FALSE(h.within(row, "slider").enabled) << row;
}

// A differing value keeps its mark while labels are off, but the mark is disabled: clicking it
// leaves the size at 30.
TEST(LookCards, LabelsOffLeavesTheirMarksInert) {
    LookHarness h;
    h.use("default");
    h.settings.theme.keyboard.labels.show = false;
    h.settings.theme.keyboard.labels.size = 30;
    h.run(2);
    const Control* size_mark = nullptr;
    for (const Control* c : h.probe.all("reset"))
        if (c->path == "look/Keyboard/Size") size_mark = c;
    ASSERT_NE(size_mark, nullptr);
    EXPECT_FALSE(size_mark->enabled);
    h.click(*size_mark);
    h.run(1);
    EXPECT_EQ(h.settings.theme.keyboard.labels.size, 30.0f);
}

// The theme is cut to three channels, with channel 1 changed. Only that swatch gets a mark, and
// only three swatches are drawn. The shortened list still marks the Colours card.
TEST(LookCards, ChannelSwatchesMarkOnlyWhereTheyDifferFromTheBase) {
    LookHarness h;
    h.use("default");
    ASSERT_GE(h.base().colors.channels.size(), 8u);
    auto& channels = h.settings.theme.colors.channels;
    channels.resize(3);
    channels[1] = {0.5f, 0.25f, 0.75f, 1.0f};
    h.run(2);
    std::vector<std::string> marked;
    int swatches = 0;
    for (const Control& c : h.probe.controls) {
        if (c.path.find("/channel/") == std::string::npos) continue;
        if (c.kind == "swatch") ++swatches;
        if (c.kind == "reset") marked.push_back(c.path.substr(c.path.find("channel/")));
    }
    EXPECT_EQ(swatches, 3);
    EXPECT_EQ(marked, std::vector<std::string>{"channel/1"});
    EXPECT_NE(h.mark("Colours"), nullptr);
}

// An indent of 18 points is expected between each Vary row's label and the label of the row it
// modifies.
TEST(LookCards, SpacesOfTheEffectsCard) {
    LookHarness h;
    h.use("default");
    h.run(2);
    // Each Vary row sits 18 points in from the row it modifies.
    EXPECT_FLOAT_EQ(h.within("life_vary", "label").min.x - h.within("Life", "label").min.x, 18.0f);
    // The item spacing of a card (8) and the 4 points of space above the switch.
    EXPECT_FLOAT_EQ(h.within("Bloom", "check").min.y - h.within("life_vary", "slider").max.y, 12.0f);
    // The same 8 + 4 spacing applies above the frame-time switch.
    EXPECT_FLOAT_EQ(h.within("Frame time", "check").min.y - h.within("Strength", "slider").max.y, 12.0f);
}

// A gradient with one stop is replaced by the base's stops, or by the default stops when the base
// has fewer than two. The slider label shows the stop count. Growing from 2 to 4 fills the new
// stops with copies of the last stop, and shrinking to 3 truncates.
TEST(LookCards, GradientStopsAreRepairedAndResized) {
    LookHarness h;
    h.use("default");
    h.settings.theme.colors.gradient = true;
    h.settings.theme.colors.stops = {{0.1f, 0.2f, 0.3f, 1.0f}};
    h.run(2);
    EXPECT_EQ(h.settings.theme.colors.stops, h.base().colors.stops.size() >= 2 ? h.base().colors.stops
                                                                               : themes::Colors::default_stops());
    EXPECT_EQ(h.within("Colours", "slider").label, std::to_string(h.settings.theme.colors.stops.size()));
    const auto second = h.settings.theme.colors.stops.at(1);
    h.settings.theme.colors.stops.resize(2);
    h.run(2);
    type_into(h, h.within("Colours", "slider"), "4");
    ASSERT_EQ(h.settings.theme.colors.stops.size(), 4u);
    EXPECT_EQ(h.settings.theme.colors.stops[3], second);
    EXPECT_TRUE(h.probe.shows("Colour 4"));
    type_into(h, h.within("Colours", "slider"), "3");
    EXPECT_EQ(h.settings.theme.colors.stops,
              (std::vector<themes::rgba::Rgba>{h.settings.theme.colors.stops[0], second, second}));
    EXPECT_FALSE(h.probe.shows("Colour 4"));

    // Turning the gradient off hides the colour rows but keeps the three stops.
    h.settings.theme.colors.gradient = false;
    h.run(2);
    EXPECT_FALSE(h.probe.shows("Colour 1"));
    EXPECT_EQ(h.settings.theme.colors.stops.size(), 3u);
}
