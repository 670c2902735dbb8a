/*
 * Checks desktop::keys::shortcut, which maps one key event, plus whether the window is fullscreen,
 * to a Shortcut. Letter shortcuts match on the layout's one-character text with Ctrl or Super
 * held. Function keys match on the key itself, F1 even with Ctrl+Shift. Escape depends on
 * fullscreen. Each case's `what` is printed when it fails.
 */
#include "desktop/keys.hpp"

#include <gtest/gtest.h>

using desktop::keys::Event;
using desktop::keys::Key;
using desktop::keys::Modifiers;
using desktop::keys::Shortcut;
using desktop::keys::State;

TEST(Keys, TheKeyTableFirstMatchingRowWins) {
    // The field order follows these initialisers: shift, ctrl, alt, super. So ctrl is {false,
    // true, false, false} and ctrl_shift sets the first two fields.
    const Modifiers none{}, ctrl{false, true, false, false}, super{false, false, false, true},
        ctrl_shift{true, true, false, false}, alt{false, false, true, false};
    // `want` distinguishes Other from None. Other is a press that is no shortcut here, such as
    // Space or Up, and goes on to later handlers. None is a repeat or a release, which is dropped.
    struct Case {
        const char* what;
        Event event;
        bool fullscreen;
        Shortcut want;
    } cases[] = {
        {"Ctrl+O", {Key::Other, "o", ctrl, State::Press}, false, Shortcut::OpenDialog},
        {"Ctrl+Shift+O, upper-case text", {Key::Other, "O", ctrl_shift, State::Press}, false, Shortcut::OpenDialog},
        {"Super counts as Ctrl", {Key::Other, "w", super, State::Press}, false, Shortcut::CloseFile},
        {"Ctrl+R", {Key::Other, "r", ctrl, State::Press}, false, Shortcut::ToggleRecording},
        {"O alone is any other key", {Key::Other, "o", none, State::Press}, false, Shortcut::Other},
        {"Alt is not Ctrl", {Key::Other, "o", alt, State::Press}, false, Shortcut::Other},
        {"the layout's text decides, not the key", {Key::Other, "q", ctrl, State::Press}, false, Shortcut::Other},
        {"text of two bytes never matches", {Key::Other, "oo", ctrl, State::Press}, false, Shortcut::Other},
        {"no text for the key", {Key::Other, "", ctrl, State::Press}, false, Shortcut::Other},
        {"F1 with any modifiers", {Key::F1, "", ctrl_shift, State::Press}, false, Shortcut::ToggleHud},
        {"F2", {Key::F2, "", none, State::Press}, false, Shortcut::ToggleParticles},
        {"F3", {Key::F3, "", none, State::Press}, false, Shortcut::ToggleBloom},
        {"F4", {Key::F4, "", none, State::Press}, false, Shortcut::ToggleStream},
        {"F11", {Key::F11, "", none, State::Press}, false, Shortcut::ToggleFullscreen},
        {"Esc windowed toggles the panel", {Key::Escape, "", none, State::Press}, false, Shortcut::TogglePanel},
        {"Esc in fullscreen leaves it", {Key::Escape, "", none, State::Press}, true, Shortcut::ToggleFullscreen},
        {"Space goes to playback", {Key::Space, " ", none, State::Press}, false, Shortcut::Other},
        {"Up goes on to the latency step", {Key::Up, "", none, State::Press}, false, Shortcut::Other},
        {"a held F2 repeats: ignored", {Key::F2, "", none, State::Repeat}, false, Shortcut::None},
        {"a release is ignored", {Key::F2, "", none, State::Release}, false, Shortcut::None},
        {"a released Ctrl+O is ignored", {Key::Other, "o", ctrl, State::Release}, false, Shortcut::None},
    };
    // Each case is independent; the fullscreen flag only changes what Escape yields.
    for (const auto& c : cases) EXPECT_EQ(desktop::keys::shortcut(c.event, c.fullscreen), c.want) << c.what;
}
