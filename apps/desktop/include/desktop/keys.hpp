#pragma once
// Keyboard input as the shell sees it, independent of the window library, and
// the decision which shortcut a key press is.

#include <string>

namespace desktop::keys {

// Modifier bits as the window system reports them.
struct Modifiers {
    bool shift = false;
    bool control = false;
    bool alt = false;
    bool super = false;
};

// The keys the shell answers to by their logical name; character keys are told
// apart by the layout's text instead.
enum class Key { F1, F2, F3, F4, F11, Escape, Space, Left, Right, Up, Down, Home, Other };

enum class State { Press, Repeat, Release };

struct Event {
    Key key = Key::Other;
    std::string text;  // the current layout's text for the key; may be empty
    Modifiers modifiers;
    State state = State::Press;
    int code = -1;  // the window library's number for the key, for the panel's toolkit
};

enum class Shortcut {
    None,  // a release or an auto-repeat
    OpenDialog,
    CloseFile,
    ToggleRecording,
    ToggleHud,
    ToggleParticles,
    ToggleBloom,
    ToggleStream,
    ToggleFullscreen,  // F11, and Escape while fullscreen
    TogglePanel,       // Escape while windowed
    Other,             // every other key: playback keys and the latency step
};

// The first row of the key table that matches a fresh key press. Super counts
// as Ctrl; a character matches when its text is that one letter in either case.
Shortcut shortcut(const Event& event, bool fullscreen);

}  // namespace desktop::keys
