// The Presets card headless: one button per preset with the current one
// selected, the user's presets and Refresh, and the name entry that saves.
#include <gtest/gtest.h>

#include "session_harness.hpp"
#include "themes/pack.hpp"

using namespace panel_test;

namespace {

// The preset buttons of the last pass under one flow ("built-in" or "yours").
std::vector<Control> buttons(const Harness& h, std::string_view flow) {
    // Keeps buttons whose path holds "/flow/" as a whole segment, in the order the probe recorded
    // them.
    std::vector<Control> out;
    for (const Control* c : h.probe.all("button"))
        if (c->path.find(std::string("/") + std::string(flow) + "/") != std::string::npos) out.push_back(*c);
    return out;
}

// A user preset built from the first built-in theme under a new name, with its file at
// /presets/<slug>.toml.
themes::library::UserPreset mine(std::string slug, std::string name) {
    themes::Theme t = themes::pack::presets()[0].theme;
    t.name = std::move(name);
    return {slug, "/presets/" + slug + ".toml", t};
}

// The id of the only action when it is ApplyPreset, else "(none)"; extra or different actions make
// the comparison fail.
std::string applied(const std::vector<Action>& actions) {
    if (actions.size() != 1 || !actions[0].is<Action::ApplyPreset>()) return "(none)";
    return std::get<Action::ApplyPreset>(actions[0].value).id;
}

}  // namespace

// Built-in buttons follow the pack's order and labels, and only the current preset is selected. A
// click always emits ApplyPreset, even on the selected one.
TEST(PresetsCard, OneButtonPerBuiltInPresetWithTheCurrentOneSelected) {
    const auto presets = themes::pack::presets();
    SessionHarness h;
    h.settings.preset = std::string(presets[1].id);
    h.run();
    const auto built_in = buttons(h, "built-in");
    ASSERT_EQ(built_in.size(), presets.size());
    for (std::size_t i = 0; i < presets.size(); ++i) {
        EXPECT_EQ(built_in[i].label, presets[i].theme.name);
        EXPECT_EQ(built_in[i].selected, i == 1) << built_in[i].label;
    }
    // A click applies the preset, also the one already chosen (its whole look comes back).
    EXPECT_EQ(applied(h.press(built_in[2])), presets[2].id);
    EXPECT_EQ(applied(h.press(built_in[1])), presets[1].id);
    // With no library directory set, the card says that saving is off.
    EXPECT_TRUE(h.probe.find("text", "No presets directory on this system; saving is off."));
}

// With no user presets, "Yours", "none saved yet" and Refresh share one line, and Refresh emits
// RescanPresets. After the library gains a directory and two presets, they are listed in library
// order. The current slug selects only its own button and no built-in one, and the directory is
// named in the help text.
TEST(PresetsCard, UserPresetsFollowYoursAndOnlyTheCurrentOneIsSelected) {
    SessionHarness h;
    // With none: "Yours", "none saved yet" and "Refresh" on one line.
    const float line = h.find("text", "Yours").center().y;
    EXPECT_NEAR(h.find("text", "none saved yet").center().y, line, 2.0f);
    EXPECT_NEAR(h.find("button", "Refresh").center().y, line, 2.0f);
    const auto got = h.press(h.find("button", "Refresh"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].is<Action::RescanPresets>());

    h.library.dir = "/home/me/.config/nivra/presets";
    h.library.presets = {mine("dusk", "Dusk"), mine("my-look", "My Look")};
    h.settings.preset = "my-look";
    h.run();
    EXPECT_FALSE(h.probe.find("text", "none saved yet"));
    for (const Control& b : buttons(h, "built-in")) EXPECT_FALSE(b.selected) << b.label;
    const auto yours = buttons(h, "yours");
    ASSERT_EQ(yours.size(), 2u);
    EXPECT_EQ(yours[0].label, "Dusk");
    EXPECT_FALSE(yours[0].selected);
    EXPECT_EQ(yours[1].label, "My Look");
    EXPECT_TRUE(yours[1].selected);
    EXPECT_EQ(applied(h.press(yours[0])), "dusk");
    EXPECT_TRUE(h.probe.find("text", "Your presets are the .toml files in /home/me/.config/nivra/presets; drop one "
                                     "there and press Refresh."));
    // A notice set from outside is shown on the next pass.
    h.presets_notice = "2 of your presets found";
    h.run();
    EXPECT_TRUE(h.probe.find("text", "2 of your presets found"));
}

// Save and Enter emit one SavePreset with the trimmed name; clicking away emits nothing. A name
// with no letter or digit disables Save, and Enter then sends nothing as well.
TEST(PresetsCard, TheNameSavesTrimmedOnSaveOrEnterAndStays) {
    enum class End { Save, Enter, ClickAway };
    const struct {
        const char* typed;
        End end;
        bool can_save;
        std::optional<std::string> saved;
    } cases[] = {
        {"  My Look  ", End::Save, true, "My Look"},
        {"Night ", End::Enter, true, "Night"},
        {"Night", End::ClickAway, true, std::nullopt},
        {" !! - ?? ", End::Save, false, std::nullopt},  // no letter or digit: no slug
        {" !! - ?? ", End::Enter, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("typed \"") + c.typed + "\"");
        SessionHarness h;
        h.type_into("Presets", c.typed);
        h.actions.clear();
        const Control save = h.find("button", "Save");
        EXPECT_EQ(save.enabled, c.can_save);
        switch (c.end) {
            case End::Save: h.click(save); break;
            case End::Enter: h.key(GLFW_KEY_ENTER); break;
            case End::ClickAway: h.click(h.find("text", "Yours")); break;
        }
        h.run(2);
        if (c.saved) {
            ASSERT_EQ(h.actions.size(), 1u);
            ASSERT_TRUE(h.actions[0].is<Action::SavePreset>());
            EXPECT_EQ(std::get<Action::SavePreset>(h.actions[0].value).name, *c.saved);
        } else {
            EXPECT_TRUE(h.actions.empty());
        }
        // Unlike the File card's path entry, the name entry keeps exactly what was typed,
        // untrimmed, in every case.
        EXPECT_EQ(h.panel.inputs.name, c.typed);  // kept for the next save
    }
}
