// The settings window of the running shell as a user meets it, through the
// shell's own passes at instants of the test's choosing: the top bar hiding
// after the pointer rested and showing again on the next motion leaves an open
// list, a text entry being typed into and an open colour picker as they were.
#include <GLFW/glfw3.h>

#include <functional>

#include "desktop/panel/ui.hpp"
#include "window_fixture.hpp"

using namespace window_test;
namespace panel = desktop::panel;
using desktop::Clock;
using desktop::Instant;
using namespace std::chrono_literals;

namespace {

bool inside(const panel::Control& c, const panel::Control& area) {
    return c.min.x >= area.min.x && c.min.y >= area.min.y && c.max.x <= area.max.x && c.max.y <= area.max.y;
}

class PanelPasses : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        auto& g = *app.gpu;
        g.panel.open = true;
        g.panel.probe = &probe;
        t = Clock::now();
        pass();
        pass();
    }
    void TearDown() override {
        app.gpu->panel.probe = nullptr;
        WindowTest::TearDown();
    }

    // One pass of the frame loop with a window frame, `step` after the last:
    // the frame with the panel, then the pending action.
    void pass(Clock::duration step = 16ms) {
        t += step;
        ASSERT_TRUE(app.render_frame(t, app.views(t))) << "no frame was presented";
        app.pending_action(t);
    }
    // The pointer rests for `idle`: the bar's last motion lies that far back.
    void rest(Clock::duration idle) {
        auto& until = app.gpu->panel.bar_until;
        ASSERT_TRUE(until.has_value());
        *until -= idle;
        pass(idle);
    }
    bool bar_shown() const { return probe.find("area", "bar") != nullptr; }

    const panel::Control* control(const std::function<bool(const panel::Control&)>& wanted) const {
        for (const auto& c : probe.controls)
            if (wanted(c)) return &c;
        return nullptr;
    }
    // The part of the settings window its content shows.
    const panel::Control& view() const {
        const panel::Control* v = probe.find("area", "settings");
        EXPECT_NE(v, nullptr) << "no settings window";
        static const panel::Control none{};
        return v ? *v : none;
    }
    // Scrolls the settings window with the wheel until the control is whole in
    // its view; the control as the last pass drew it.
    const panel::Control* bring_into_view(const std::function<bool(const panel::Control&)>& wanted) {
        const panel::Control& area = view();
        app.on_cursor(area.min.x + 8, (area.min.y + area.max.y) / 2);
        pass();
        for (int i = 0; i < 400; ++i) {
            const panel::Control* c = control(wanted);
            if (!c) return nullptr;
            const panel::Control& v = view();
            if (inside(*c, v)) return c;
            app.on_scroll(0, c->min.y < v.min.y ? 1 : -1);
            pass();
        }
        return nullptr;
    }
    void click_at(ImVec2 at) {
        click(at.x, at.y, [&] { pass(); });
    }
    // A key as the window system delivers it: the press, its text, the release.
    void stroke(int code, char32_t text = 0, desktop::keys::Key key = desktop::keys::Key::Other,
                desktop::keys::Modifiers held = {}) {
        desktop::keys::Event e;
        e.key = key;
        e.code = code;
        e.modifiers = held;
        if (held.control && code >= GLFW_KEY_A && code <= GLFW_KEY_Z) e.text = std::string(1, 'a' + (code - GLFW_KEY_A));
        app.on_key(e);
        if (text) app.on_char(text);
        e.state = desktop::keys::State::Release;
        app.on_key(e);
    }
    void modifier(int code, bool down) {
        desktop::keys::Event e;
        e.code = code;
        e.state = down ? desktop::keys::State::Press : desktop::keys::State::Release;
        app.on_key(e);
    }
    // ASCII letters and spaces as keystrokes (capitals with Shift held).
    void type(std::string_view ascii) {
        for (char c : ascii) {
            if (c == ' ') {
                stroke(GLFW_KEY_SPACE, U' ', desktop::keys::Key::Space);
            } else if (c >= 'A' && c <= 'Z') {
                modifier(GLFW_KEY_LEFT_SHIFT, true);
                stroke(GLFW_KEY_A + (c - 'A'), static_cast<char32_t>(c), desktop::keys::Key::Other, {.shift = true});
                modifier(GLFW_KEY_LEFT_SHIFT, false);
            } else {
                stroke(GLFW_KEY_A + (c - 'a'), static_cast<char32_t>(c));
            }
        }
    }
    void ctrl_w() {
        modifier(GLFW_KEY_LEFT_CONTROL, true);
        stroke(GLFW_KEY_W, 0, desktop::keys::Key::Other, {.control = true});
        modifier(GLFW_KEY_LEFT_CONTROL, false);
    }
    // A click delivered without a pass between its parts.
    void click_between_passes(ImVec2 at) {
        app.on_cursor(at.x, at.y);
        app.on_mouse_button(0, true);
        app.on_mouse_button(0, false);
    }

    panel::Probe probe;
    Instant t;
};

}  // namespace

TEST_F(PanelPasses, AnOpenListOutlivesTheBarHidingAndShowingAgain) {
    auto& notes = app.gpu->settings.theme.notes;
    notes.shape = themes::NoteShape::Outlined;
    const float radius = notes.radius;
    auto shape = [](const panel::Control& c) { return c.kind == "combo" && c.path.ends_with("/Notes/Shape/note_shape"); };
    const panel::Control* box = bring_into_view(shape);
    ASSERT_NE(box, nullptr);
    click_at(box->center());
    pass();  // the list is placed once it knows its size
    const panel::Control* filled = probe.find("item", "Filled");
    ASSERT_NE(filled, nullptr) << "the list did not open";
    const ImVec2 at = filled->center();

    rest(3500ms);
    ASSERT_FALSE(bar_shown());
    click_at(at);  // the motion onto the item shows the bar again
    EXPECT_EQ(notes.shape, themes::NoteShape::Filled);
    EXPECT_EQ(notes.radius, radius);
}

TEST_F(PanelPasses, AnEntryKeepsTheKeyboardAcrossTheBarHidingAndShowingAgain) {
    ASSERT_TRUE(app.open_file(file("a.mid", kMidi), t));
    app.playback->clock.pause(t);
    const auto version = app.playback->version;
    pass();
    auto entry = [](const panel::Control& c) { return c.kind == "edit" && c.path.ends_with("/File/path"); };
    const panel::Control* path = bring_into_view(entry);
    ASSERT_NE(path, nullptr);
    const ImVec2 at = path->center();
    click_at(at);
    type("ab");
    pass();
    pass();

    rest(4s);
    ASSERT_FALSE(bar_shown());
    app.on_cursor(at.x + 3, at.y);  // a nudge
    pass();
    pass();
    ASSERT_TRUE(bar_shown());
    type(" c d");
    for (int i = 0; i < 8; ++i) pass();
    EXPECT_EQ(app.gpu->panel.inputs.path, "ab c d");
    EXPECT_EQ(app.playback->version, version) << "a key reached the playback";
}

TEST_F(PanelPasses, AnOpenColourPickerOutlivesTheBarHidingAndShowingAgain) {
    auto& background = app.gpu->settings.theme.colors.background;
    const auto before = background;
    auto swatch = [](const panel::Control& c) {
        return c.kind == "swatch" && c.path.ends_with("/Colours/Background");
    };
    const panel::Control* box = bring_into_view(swatch);
    ASSERT_NE(box, nullptr);
    click_at(box->center());
    const panel::Control* picker = probe.find("popup", "picker");
    ASSERT_NE(picker, nullptr) << "the picker did not open";
    const ImVec2 corner = picker->min;

    rest(3500ms);
    ASSERT_FALSE(bar_shown());
    app.on_cursor(corner.x + 12, corner.y + 12);  // 12 px inside the picker
    pass();
    pass();
    ASSERT_TRUE(bar_shown());
    EXPECT_NE(probe.find("popup", "picker"), nullptr) << "the picker closed";
    EXPECT_EQ(background, before);
}

TEST_F(PanelPasses, KeysAndAClickBetweenTwoPassesReachTheEntryInOrder) {
    ASSERT_TRUE(app.open_file(file("a.mid", kMidi), t));
    app.playback->clock.pause(t);
    const auto version = app.playback->version;
    auto& g = *app.gpu;
    auto entry = [](const panel::Control& c) { return c.kind == "edit" && c.path.ends_with("/Presets/Name"); };
    const panel::Control* name = bring_into_view(entry);
    ASSERT_NE(name, nullptr);
    const ImVec2 field = name->center();
    const ImVec2 save = probe.find("button", "Save")->center();
    const std::string typed = "Deep Sea at Midnight";  // 20 characters

    const struct {
        const char* name;
        bool focus_in_the_same_interval;  // the click into the entry comes with the keys
        std::function<void()> keys;
    } cases[] = {
        {"keystrokes", false, [&] { type(typed); }},
        {"text alone, as a held key or an input method gives it", false,
         [&] {
             for (char c : typed) app.on_char(static_cast<char32_t>(c));
         }},
        {"the focusing click and text alone", true,
         [&] {
             for (char c : typed) app.on_char(static_cast<char32_t>(c));
         }},
        {"the focusing click, keystrokes and Ctrl+W", true,
         [&] {
             type(typed.substr(0, 9));
             ctrl_w();
             type(typed.substr(9));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g.panel.inputs.name.clear();
        g.presets_notice.reset();
        pass();
        pass();
        if (!c.focus_in_the_same_interval) {
            click_at(field);
            ASSERT_TRUE(g.panel.wants_keyboard());
        }
        rest(4s);  // the bar hides; the motion to Save shows it while keys still wait
        if (c.focus_in_the_same_interval) click_between_passes(field);
        c.keys();
        click_between_passes(save);
        for (int i = 0; i < 100 && !g.presets_notice; ++i) pass();
        EXPECT_EQ(g.panel.inputs.name, typed);
        ASSERT_TRUE(g.presets_notice.has_value());
        EXPECT_TRUE(g.presets_notice->starts_with("Saved " + typed + " to ")) << *g.presets_notice;
        EXPECT_TRUE(app.playback.has_value()) << "Ctrl+W closed the file";
        if (app.playback) {
            EXPECT_EQ(app.playback->version, version) << "Space reached the playback";
        }
    }
}

TEST_F(PanelPasses, APressAfterEnterLetTheEntryGoReachesTheShell) {
    ASSERT_TRUE(app.open_file(file("a.mid", kMidi), t));
    app.playback->clock.pause(t);
    const auto version = app.playback->version;
    auto& g = *app.gpu;
    auto entry = [](const panel::Control& c) { return c.kind == "edit" && c.path.ends_with("/Presets/Name"); };
    const panel::Control* name = bring_into_view(entry);
    ASSERT_NE(name, nullptr);
    click_at(name->center());
    // Between two passes: the name, Enter (saves it and lets the entry go), Space.
    type("night");
    stroke(GLFW_KEY_ENTER);
    type(" ");
    for (int i = 0; i < 20; ++i) pass();
    ASSERT_TRUE(g.presets_notice.has_value());
    EXPECT_TRUE(g.presets_notice->starts_with("Saved night to ")) << *g.presets_notice;
    EXPECT_EQ(g.panel.inputs.name, "night");
    EXPECT_EQ(app.playback->version, version + 1) << "Space did not reach the playback";
    EXPECT_TRUE(app.playback->clock.playing());
}
