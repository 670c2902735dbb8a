// The settings window of the running shell as a user meets it, through the
// shell's own passes at instants of the test's choosing: the top bar hiding
// after the pointer rested and showing again on the next motion leaves an open
// list, a text entry being typed into and an open colour picker as they were;
// keys and clicks that arrive between two passes reach the entry whole and in
// order, all the text in the next pass; every button of every card takes a
// click while the bar and the transport show; the bar's Export brings the
// Export card into view. Pointer events are judged against what shows when
// they arrive, Esc closes an open list before the window, and the Audio card's
// notice follows the Font file entry.
#include <GLFW/glfw3.h>

#include <cmath>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "audio/preview.hpp"
#include "desktop/panel/ui.hpp"
#include "miditest/fake_ports.hpp"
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

bool name_entry(const panel::Control& c) { return c.kind == "edit" && c.path.ends_with("/Presets/Name"); }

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

    // The steps of a pass of the frame loop the panel takes part in, `step`
    // after the last: the panel pass of a window frame (without the scene
    // under it), then the pending action.
    void pass(Clock::duration step = 16ms) {
        t += step;
        app.panel_pass(t);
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
    // A file open and paused: its playback's version counts the keys that reach it.
    void open_paused() {
        ASSERT_TRUE(app.open_file(file("a.mid", kMidi), t));
        app.playback->clock.pause(t);
    }
    // The window resized to w x h, and a whole frame drawn at that size.
    void resize(int w, int h) {
        notch = 0;
        glfwSetWindowSize(app.gpu->window.get(), w, h);
        for (int i = 0; i < 10; ++i) {
            t += 16ms;
            if (app.render_frame(t, app.views(t)) && app.gpu->config.width == static_cast<std::uint32_t>(w) &&
                app.gpu->config.height == static_cast<std::uint32_t>(h))
                return;
        }
        FAIL() << "no frame at " << w << " x " << h;
    }

    const panel::Control* control(const std::function<bool(const panel::Control&)>& wanted) const {
        for (const auto& c : probe.controls)
            if (wanted(c)) return &c;
        return nullptr;
    }
    // The part of the settings window its content shows.
    const panel::Control& view() const {
        const panel::Control* v = probe.find("area", "content");
        EXPECT_NE(v, nullptr) << "no settings window";
        static const panel::Control none{};
        return v ? *v : none;
    }
    using Wanted = std::function<bool(const panel::Control&)>;
    // Turns the wheel over the settings window's content until `way` (of the
    // control and the view) says the control needs to move no further: how
    // far down it must go, negative for up. The first turn at a size is a
    // notch, which tells how far one moves the content; the next ones go the
    // rest of the way at once, as a wheel turned fast does (again, should the
    // content's end stop one short or a step be off by a fraction). The
    // control as the last pass drew it, when it is whole in the view.
    const panel::Control* scroll(const Wanted& wanted,
                                 const std::function<float(const panel::Control&, const panel::Control&)>& way) {
        const panel::Control& area = view();
        app.on_cursor(area.min.x + 8, (area.min.y + area.max.y) / 2);  // where the wheel turns, from the next pass
        const panel::Control* c = control(wanted);
        for (int i = 0; i < 6 && c && way(*c, view()) != 0; ++i) {
            const float was = c->min.y, left = way(*c, view());
            const float turn = notch == 0 ? std::copysign(1.0f, left) : left / notch;  // down moves it down
            app.on_scroll(0, turn);
            pass();
            c = control(wanted);
            const float moved = c ? std::fabs(c->min.y - was) : 0;
            if (moved == 0) break;  // the content is at its end
            notch = std::max(notch, moved / std::fabs(turn));  // a turn the content's end cut short tells less
        }
        return c && inside(*c, view()) ? c : nullptr;
    }
    // Scrolls the control whole into the view; the control as the last pass drew it.
    const panel::Control* bring_into_view(const Wanted& wanted) {
        return scroll(wanted, [](const panel::Control& c, const panel::Control& v) {
            if (c.min.y < v.min.y) return v.min.y - c.min.y;
            return c.max.y > v.max.y ? v.max.y - c.max.y : 0.0f;
        });
    }
    // Scrolls the control until it touches one edge of the view (`bottom`,
    // else the top), inside by less than a pixel, or as far as the content
    // scrolls; the control as the last pass drew it.
    const panel::Control* at_edge(const Wanted& wanted, bool bottom) {
        return scroll(wanted, [bottom](const panel::Control& c, const panel::Control& v) {
            const float gap = bottom ? v.max.y - c.max.y : c.min.y - v.min.y;  // negative: outside
            if (gap >= 0 && gap < 1) return 0.0f;
            return bottom ? gap : -gap;
        });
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

    void escape() { stroke(GLFW_KEY_ESCAPE, 0, desktop::keys::Key::Escape); }

    panel::Probe probe;
    Instant t;
    float notch = 0;  // how far a notch of the wheel moves the content at this size; 0 until a turn tells
};

// The same with live input (a MIDI system without ports), so that a click on
// the drawn keyboard plays the key under it.
class PanelPassesLive : public PanelPasses {
protected:
    void before_resume() override { app.ports = std::make_shared<fake::Library>(world); }
    void TearDown() override {
        PanelPasses::TearDown();  // live input closes before the world it uses goes
        app.ports.reset();
    }
    // A point over a key of the drawn keyboard in the column at x, above `below`.
    std::optional<ImVec2> key_at(float x, float below) {
        auto& g = *app.gpu;
        const auto was = g.cursor;
        std::optional<ImVec2> found;
        for (float y = below - 2; y > 0 && !found; y -= 2) {
            g.cursor = std::pair{x, y};
            if (app.pitch_under_cursor()) found = ImVec2(x, y);
        }
        g.cursor = was;
        return found;
    }

    fake::World world;
};

bool shape_box(const panel::Control& c) { return c.kind == "combo" && c.path.ends_with("/Notes/Shape/note_shape"); }
bool background_swatch(const panel::Control& c) {
    return c.kind == "swatch" && c.path.ends_with("/Colours/Background");
}

}  // namespace

TEST_F(PanelPasses, AnOpenListOutlivesTheBarHidingAndShowingAgain) {
    auto& notes = app.gpu->settings.theme.notes;
    notes.shape = themes::NoteShape::Outlined;
    const float radius = notes.radius;
    const panel::Control* box = bring_into_view(shape_box);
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
    ASSERT_NO_FATAL_FAILURE(open_paused());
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
    const panel::Control* box = bring_into_view(background_swatch);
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
    ASSERT_NO_FATAL_FAILURE(open_paused());
    const auto version = app.playback->version;
    auto& g = *app.gpu;
    const panel::Control* name = bring_into_view(name_entry);
    ASSERT_NE(name, nullptr);
    const ImVec2 field = name->center();
    const panel::Control* save_button = probe.find("button", "Save");
    ASSERT_NE(save_button, nullptr);
    const ImVec2 save = save_button->center();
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
        pass();
        if (!c.focus_in_the_same_interval) {
            // All of it in the next pass, and the click after it.
            EXPECT_EQ(g.panel.inputs.name, typed);
            EXPECT_FALSE(g.presets_notice.has_value()) << "the click acted before the text";
        }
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
    ASSERT_NO_FATAL_FAILURE(open_paused());
    const auto version = app.playback->version;
    auto& g = *app.gpu;
    const panel::Control* name = bring_into_view(name_entry);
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

// At each size, and at each edge of the view, a test of its own: one column
// of cards below 1100 points wide, two above it, and the largest window; the
// top edge, under the bar, and the bottom one, above the transport.
namespace {

struct SizeAndEdge {
    int width, height;
    bool bottom;
};

std::string name_of(const SizeAndEdge& s) {
    return fmt::format("{}x{}_{}", s.width, s.height, s.bottom ? "bottom" : "top");
}
void PrintTo(const SizeAndEdge& s, std::ostream* os) { *os << name_of(s); }

class PanelPassesAtEdge : public PanelPasses, public testing::WithParamInterface<SizeAndEdge> {};

}  // namespace

TEST_P(PanelPassesAtEdge, EveryButtonOfEveryCardTakesAClickWhileTheBarAndTheTransportShow) {
    ASSERT_TRUE(app.open_file(file("a.mid", kMidi), t));  // the transport shows
    app.playback->clock.pause(t);
    // A fade of eight colours, so that the content scrolls even at 1920 x 1080
    // and the Colours card shows its reset marks.
    auto& colours = app.gpu->settings.theme.colors;
    colours.gradient = true;
    colours.stops.resize(8, colours.stops.back());
    const auto [w, h, bottom] = GetParam();
    ASSERT_NO_FATAL_FAILURE(resize(w, h));
    app.on_cursor(w / 2.0, h / 2.0);  // the bar and the transport show
    pass();
    pass();
    const panel::Control* bar = probe.find("area", "bar");
    const panel::Control* transport = probe.find("area", "transport");
    ASSERT_TRUE(bar && transport);
    EXPECT_GE(view().min.y, bar->max.y);
    EXPECT_LE(view().max.y, transport->min.y);
    std::vector<panel::Control> buttons;
    for (const auto& c : probe.controls)
        if ((c.kind == "button" || c.kind == "reset") && c.path.starts_with("settings/")) buttons.push_back(c);
    ASSERT_FALSE(buttons.empty());
    for (const auto& b : buttons) {
        auto same = [&](const panel::Control& c) { return c.kind == b.kind && c.path == b.path && c.label == b.label; };
        const panel::Control* in_view = at_edge(same, bottom);
        ASSERT_NE(in_view, nullptr) << b.label << " in " << b.path;
        const ImVec2 at = in_view->center();
        app.on_cursor(at.x, at.y);  // the motion shows the bar and the transport
        pass();
        ASSERT_TRUE(bar_shown());
        app.on_mouse_button(0, true);
        pass();
        const panel::Control* pressed = control(same);
        EXPECT_TRUE(pressed && pressed->hovered) << b.label << " in " << b.path << " at y " << at.y;
        app.on_cursor(2, h / 2.0);  // let go away from it: no click
        app.on_mouse_button(0, false);
        pass();
    }
}

INSTANTIATE_TEST_SUITE_P(, PanelPassesAtEdge,
                         testing::Values(SizeAndEdge{960, 540, false}, SizeAndEdge{960, 540, true},
                                         SizeAndEdge{1276, 776, false}, SizeAndEdge{1276, 776, true},
                                         SizeAndEdge{1920, 1080, false}, SizeAndEdge{1920, 1080, true}),
                         [](const testing::TestParamInfo<SizeAndEdge>& p) { return name_of(p.param); });

TEST_F(PanelPasses, TheBarsExportOpensTheSettingsAtTheExportCard) {
    auto colours = [](const panel::Control& c) { return c.kind == "card" && c.label == "Colours"; };
    ASSERT_NE(bring_into_view(colours), nullptr);
    auto export_card = [](const panel::Control& c) { return c.kind == "card" && c.label == "Export"; };
    ASSERT_FALSE(inside(*control(export_card), view()));
    app.gpu->panel.open = false;
    app.on_cursor(2, 270);  // the bar shows
    pass();
    const panel::Control* button = probe.find("button", "Export");
    ASSERT_NE(button, nullptr);
    click_at(button->center());
    pass();
    ASSERT_TRUE(app.gpu->panel.open);
    const panel::Control* card = control(export_card);
    ASSERT_NE(card, nullptr);
    const panel::Control& shown = view();
    EXPECT_GE(card->min.y, shown.min.y);
    EXPECT_LT(card->min.y, shown.min.y + 40);  // its heading at the top of the view
}

TEST_F(PanelPassesLive, TheWheelAndAClickBeforeThePassAfterTheWindowWentAreTheShells) {
    ASSERT_NO_FATAL_FAILURE(open_paused());
    auto& g = *app.gpu;
    const panel::Control* window = probe.find("area", "settings");
    ASSERT_NE(window, nullptr);
    // Over a key and the settings window's margin (no control of its own
    // there); over a key left of the window.
    const auto inside = key_at(window->min.x + 6, window->max.y);
    const auto outside = key_at(window->min.x / 2, static_cast<float>(g.config.height));
    ASSERT_TRUE(inside && outside);
    ASSERT_LT(window->min.y, inside->y);

    const struct {
        const char* name;
        std::function<void()> away;  // what takes the window from under the pointer between two passes
    } cases[] = {
        {"Esc closed the window", [&] { escape(); }},
        {"the pointer left the window", [&] { app.on_cursor(outside->x, outside->y); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g.panel.open = true;
        app.on_cursor(inside->x, inside->y);
        pass();
        pass();
        const auto version = app.playback->version;
        app.on_scroll(0, 1);
        app.on_mouse_button(0, true);
        app.on_mouse_button(0, false);
        EXPECT_EQ(app.playback->version, version) << "the window let the wheel through";
        EXPECT_TRUE(app.live->events.empty()) << "the window let the click through";
        pass();
        pass();

        c.away();
        app.on_scroll(0, 1);
        EXPECT_EQ(app.playback->version, version + 1) << "the notch did not seek";
        app.on_mouse_button(0, true);
        EXPECT_TRUE(g.held.has_value()) << "the click played no key";
        app.on_mouse_button(0, false);
        EXPECT_EQ(app.live->events.size(), 2u);
        app.live->events.clear();
        pass();
        pass();
    }
}

TEST_F(PanelPasses, EscClosesAnOpenListOrPickerAndTheNextEscTheWindow) {
    auto& g = *app.gpu;
    const struct {
        const char* name;
        bool (*opener)(const panel::Control&);
        const char* kind;  // what the probe reports while it is open
        const char* label;
        bool behind_motion;  // Esc waits behind a pointer move for the next pass
    } cases[] = {
        {"a list", shape_box, "item", "Filled", false},
        {"a colour picker", background_swatch, "popup", "picker", false},
        {"a list, Esc behind a pointer move", shape_box, "item", "Filled", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g.panel.open = true;
        pass();
        const panel::Control* box = bring_into_view(c.opener);
        ASSERT_NE(box, nullptr);
        click_at(box->center());
        pass();  // a list is placed once it knows its size
        const panel::Control* open = probe.find(c.kind, c.label);
        ASSERT_NE(open, nullptr) << "it did not open";

        if (c.behind_motion) app.on_cursor(open->center().x, open->center().y);
        escape();
        pass();
        pass();
        EXPECT_TRUE(g.panel.open) << "Esc closed the window";
        EXPECT_EQ(probe.find(c.kind, c.label), nullptr) << "Esc left it open";
        escape();
        EXPECT_FALSE(g.panel.open) << "the next Esc left the window open";
    }
}

TEST_F(PanelPasses, TheAudioCardsNoticeShowsOnlyWhileTheFontFileEntryNamesItsPath) {
    ASSERT_NO_FATAL_FAILURE(open_paused());
    auto& g = *app.gpu;
    g.settings.audio = true;
    g.settings.soundfont = dir.string();  // a folder: it cannot load
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!(app.audio_status && std::holds_alternative<audio::Failed>(*app.audio_status)) &&
           std::chrono::steady_clock::now() < deadline) {
        app.sound_upkeep(t);
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(g.audio_notice.has_value());
    const std::string notice = *g.audio_notice;
    ASSERT_TRUE(notice.starts_with("cannot load SoundFont " + dir.string())) << notice;

    const struct {
        const char* name;
        std::string entry;
        bool shown;
    } cases[] = {
        {"the entry names the folder", dir.string(), true},
        {"a path being typed over it", (dir / "pia").string(), false},
        {"a file that does not exist", (dir / "piano.sf2").string(), false},
        {"an empty entry (the default font)", "", false},
        {"the folder again, with blanks around it", fmt::format(" {} ", dir.string()), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g.settings.soundfont = c.entry;
        app.sound_upkeep(t);
        pass();
        EXPECT_EQ(probe.shows(notice), c.shown);
    }
}
