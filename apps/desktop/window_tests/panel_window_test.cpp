// The panel inside the running shell: events reach the panel first, and the
// preset requests carried out at the end of a pass.
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include "desktop/panel/ui.hpp"
#include "themes/pack.hpp"
#include "window_fixture.hpp"

using namespace window_test;
namespace panel = desktop::panel;

namespace {

desktop::keys::Event press(desktop::keys::Key key, int code) {
    desktop::keys::Event e;
    e.key = key;
    e.code = code;
    return e;
}
desktop::keys::Event release(desktop::keys::Event e) {
    e.state = desktop::keys::State::Release;
    return e;
}

}  // namespace

TEST_F(WindowTest, AFocusedTextFieldTakesKeysAndCharactersAndNothingElseDoes) {
    auto& p = app.gpu->panel;
    std::string typed;
    panel::Probe probe;
    auto frame = [&] {
        p.frame(
            [&](panel::Ui& ui) {
                ImGui::SetNextWindowPos(ImVec2(10, 10));
                ImGui::SetNextWindowSize(ImVec2(300, 80));
                ImGui::Begin("field", nullptr, ImGuiWindowFlags_NoDecoration);
                ImGui::InputText("##field", &typed);
                ui.report("edit", typed);
                ImGui::End();
            },
            &probe);
    };
    frame();
    frame();
    const ImVec2 field = probe.find("edit", "")->center();
    click(field.x, field.y, frame);
    ASSERT_TRUE(p.wants_keyboard());

    const bool hud = app.gpu->settings.hud;
    const auto f1 = press(desktop::keys::Key::F1, GLFW_KEY_F1);
    app.on_key(f1);
    app.on_key(release(f1));
    app.on_char(U'a');
    frame();
    frame();
    EXPECT_EQ(app.gpu->settings.hud, hud);  // the field had the keyboard
    EXPECT_EQ(typed, "a");
    const auto esc = press(desktop::keys::Key::Escape, GLFW_KEY_ESCAPE);
    const bool open = app.gpu->panel.open;
    app.on_key(esc);  // Esc in a field is the field's (it puts the text back)
    app.on_key(release(esc));
    EXPECT_EQ(app.gpu->panel.open, open);
    frame();
    frame();
    EXPECT_FALSE(p.wants_keyboard());

    // Without a focused field, the key table acts and characters go nowhere.
    app.on_key(f1);
    app.on_key(release(f1));
    EXPECT_NE(app.gpu->settings.hud, hud);
}

TEST_F(WindowTest, PointerEventsOverThePanelAreItsAlone) {
    auto& p = app.gpu->panel;
    panel::Probe probe;
    auto frame = [&] {
        p.frame(
            [&](panel::Ui&) {
                ImGui::SetNextWindowPos(ImVec2(10, 10));
                ImGui::SetNextWindowSize(ImVec2(200, 80));
                ImGui::Begin("area", nullptr, ImGuiWindowFlags_NoDecoration);
                ImGui::End();
            },
            &probe);
    };
    ASSERT_TRUE(app.open_file(file("a.mid", kMidi), desktop::Clock::now()));
    app.playback->clock.pause(desktop::Clock::now());
    const double at = app.playback->clock.position(desktop::Clock::now());
    frame();
    app.on_cursor(50, 50);
    EXPECT_TRUE(p.pointer_taken());
    app.on_scroll(0, 1);  // over the panel: no seek
    EXPECT_TRUE(p.pointer_taken());
    EXPECT_EQ(app.playback->clock.position(desktop::Clock::now()), at);
    app.gpu->panel.bar_until.reset();
    app.on_cursor(60, 60);
    EXPECT_TRUE(p.pointer_taken());                     // the move was the panel's
    EXPECT_TRUE(app.gpu->panel.bar_until.has_value());  // but it still shows the bar

    // Judged as they arrive, without a pass between.
    app.on_cursor(600, 400);
    EXPECT_FALSE(p.pointer_taken());
    app.on_scroll(0, 1);
    EXPECT_NEAR(app.playback->clock.position(desktop::Clock::now()), at + 1, 1e-9);

    // A press that begins on the panel keeps the pointer until it is let go,
    // wherever the pointer goes meanwhile; one that begins off it, the other way round.
    app.on_cursor(50, 50);
    app.on_mouse_button(0, true);
    app.on_cursor(600, 400);
    app.on_scroll(0, 1);
    EXPECT_TRUE(p.pointer_taken());
    app.on_mouse_button(0, false);
    EXPECT_TRUE(p.pointer_taken());
    app.on_mouse_button(0, true);
    app.on_cursor(50, 50);
    EXPECT_FALSE(p.pointer_taken());
    app.on_mouse_button(0, false);
    EXPECT_FALSE(p.pointer_taken());
    app.on_scroll(0, 1);
    EXPECT_TRUE(p.pointer_taken());
    EXPECT_NEAR(app.playback->clock.position(desktop::Clock::now()), at + 1, 1e-9);
}

TEST_F(WindowTest, PresetRequestsApplySaveResetAndRescan) {
    auto& g = *app.gpu;
    const auto now = desktop::Clock::now();
    const auto& amber = themes::pack::find("amber")->theme;

    g.presets_notice = "old";
    app.panel_action(panel::Action::ApplyPreset{"amber"}, now);
    EXPECT_EQ(g.settings.preset, "amber");
    EXPECT_EQ(g.settings.theme, amber);
    EXPECT_FALSE(g.presets_notice.has_value());
    EXPECT_EQ(g.store.save_at, now);

    app.panel_action(panel::Action::ApplyPreset{"gone\""}, now);
    EXPECT_EQ(g.presets_notice, "Preset \"gone\\\"\" is no longer there; press Refresh");
    EXPECT_EQ(g.settings.preset, "amber");

    app.panel_action(panel::Action::SavePreset{""}, now);
    EXPECT_EQ(g.presets_notice, "A preset needs a name");
    EXPECT_EQ(g.settings.preset, "amber");

    g.settings.theme.framing.fall_seconds = 4.5;
    app.panel_action(panel::Action::SavePreset{"My Look"}, now);
    const fs::path saved = dir / "config" / "nivra" / "presets" / "my-look.toml";
    EXPECT_EQ(g.presets_notice, "Saved My Look to " + saved.string());
    EXPECT_EQ(g.settings.preset, "my-look");
    EXPECT_EQ(g.settings.theme, *g.store.library.resolve("my-look"));
    EXPECT_EQ(g.settings.theme.framing.fall_seconds, 4.5);

    // Edits, then a reset: the preset's look is back and the notice stays.
    g.settings.theme.framing.fall_seconds = 2.0;
    const auto later = now + std::chrono::seconds(5);
    app.panel_action(panel::Action::ResetLook{}, later);
    EXPECT_EQ(g.settings.theme.framing.fall_seconds, 4.5);
    EXPECT_EQ(g.store.save_at, later);
    EXPECT_EQ(g.presets_notice, "Saved My Look to " + saved.string());

    // A user preset named like a built-in one never shadows it.
    themes::Theme mine;
    mine.name = "Mine";
    g.store.library.presets.push_back({"amber", saved.parent_path() / "amber.toml", mine});
    app.panel_action(panel::Action::ApplyPreset{"amber"}, now);
    EXPECT_EQ(g.settings.theme, amber);
    app.panel_action(panel::Action::RescanPresets{}, now);
    EXPECT_EQ(g.presets_notice, "1 of your presets found");

    // A deleted file still applies from memory until a rescan.
    fs::remove(saved);
    app.panel_action(panel::Action::ApplyPreset{"my-look"}, now);
    EXPECT_EQ(g.settings.preset, "my-look");
    app.panel_action(panel::Action::RescanPresets{}, now);
    EXPECT_EQ(g.presets_notice, "0 of your presets found");
    app.panel_action(panel::Action::ApplyPreset{"my-look"}, now);
    EXPECT_EQ(g.presets_notice, "Preset \"my-look\" is no longer there; press Refresh");
}
