// The session cards against the real shell's state: what the cards ask for is
// carried out by the shell, and the next pass shows the result.
#include <fstream>
#include <sstream>

#include "desktop/panel/columns.hpp"
#include "panel_harness.hpp"
#include "window_fixture.hpp"

using namespace window_test;
using namespace panel_test;

namespace {

// The session column over the App's own View, every card on screen.
struct Cards : Harness {
    desktop::App& app;
    std::vector<Action> actions;

    explicit Cards(desktop::App& a) : Harness(900.0f, 3000.0f), app(a) {
        widgets([this](Ui& ui) {
            View view = app.panel_view(desktop::Clock::now());
            if (auto action = session(ui, view, panel.inputs)) actions.push_back(std::move(*action));
        });
        run(2);
    }
    // Clicks a control, then lets the shell carry out what the click asked for.
    void press(const Control& c) {
        actions.clear();
        click(c);
        for (auto& a : actions) app.panel_action(std::move(a), desktop::Clock::now());
        actions.clear();
        run();
    }
    const Control* yours(std::string_view name) const {
        for (const Control* c : probe.all("button"))
            if (c->label == name && c->path.find("/yours/") != std::string::npos) return c;
        return nullptr;
    }
};

std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST_F(WindowTest, APresetSavedFromTheCardIsWrittenListedAfterRefreshAndRestoredByItsButton) {
    auto& g = *app.gpu;
    g.settings.theme.notes.radius = 0.125f;  // a look of our own
    Cards h(app);
    EXPECT_TRUE(h.probe.find("text", "none saved yet"));

    h.click(h.within("Presets", "edit"));
    h.type("  Night Drive ");
    h.press(h.find("button", "Save"));
    const fs::path folder = dir / "config" / "nivra" / "presets";
    const fs::path saved = folder / "night-drive.toml";
    ASSERT_TRUE(fs::exists(saved));
    EXPECT_NE(read(saved).find("Night Drive"), std::string::npos);
    EXPECT_EQ(g.settings.preset, "night-drive");
    ASSERT_TRUE(h.yours("Night Drive"));
    EXPECT_TRUE(h.yours("Night Drive")->selected);
    EXPECT_EQ(h.panel.inputs.name, "  Night Drive ");

    // A preset dropped into the folder shows after Refresh.
    std::string text = read(saved);
    text.replace(text.find("Night Drive"), 11, "Dropped");
    std::ofstream(folder / "dropped.toml") << text;
    h.run();
    EXPECT_FALSE(h.yours("Dropped"));
    h.press(h.find("button", "Refresh"));
    ASSERT_TRUE(h.yours("Dropped"));
    EXPECT_FALSE(h.yours("Dropped")->selected);

    // Applying either puts the saved look back.
    g.settings.theme.notes.radius = 0.5f;
    h.press(*h.yours("Dropped"));
    EXPECT_EQ(g.settings.preset, "dropped");
    EXPECT_EQ(g.settings.theme.notes.radius, 0.125f);
    EXPECT_EQ(g.settings.theme.name, "Dropped");
    g.settings.theme.notes.radius = 0.5f;
    h.press(*h.yours("Night Drive"));
    EXPECT_EQ(g.settings.preset, "night-drive");
    EXPECT_EQ(g.settings.theme.notes.radius, 0.125f);
    EXPECT_TRUE(h.yours("Night Drive")->selected);
    EXPECT_FALSE(h.yours("Dropped")->selected);
}

TEST_F(WindowTest, ClearingTheRecentListKeepsTheFileOpen) {
    const fs::path midi = file("a.mid", kMidi);
    ASSERT_TRUE(app.open_file(midi, desktop::Clock::now()));
    Cards h(app);
    ASSERT_EQ(app.gpu->settings.recent.size(), 1u);
    EXPECT_EQ(h.find("link", "a.mid").hover, midi.string());
    h.press(h.find("button", "Clear list"));
    EXPECT_TRUE(app.gpu->settings.recent.empty());
    EXPECT_TRUE(app.playback.has_value());
    EXPECT_TRUE(h.probe.find("button", "Close file"));
}
