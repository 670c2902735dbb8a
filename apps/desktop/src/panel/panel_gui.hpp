#pragma once
// The panel's share of the GUI toolkit: its context, the window glue and the
// renderer when there is a window, the input queue fed by the shell's event
// handlers, and the strings kept per widget id.

#include <array>
#include <deque>
#include <optional>
#include <vector>

#include <imgui.h>

#include "desktop/panel.hpp"
#include "desktop/panel/ui.hpp"

struct GLFWwindow;

namespace desktop::panel {

// Window events waiting for the next pass. The toolkit reads one pass's input
// as a single state and settles a pass's clicks before its text and its keys,
// so each pass takes the events in order only as far as the toolkit will see
// them in that order, leaving the rest for the next pass. A pass stops before
// - a second change of one key or one button (a tap shorter than a frame still
//   shows as pressed for one pass);
// - a pointer move after a button change (a press lands where it happened);
// - a key change after a button change (the click may give the keyboard to a
//   field, which decides whether a press is the field's or the shell's);
// - a button change after text (the click could end the edit before the
//   field read it);
// - a key change after text (the toolkit reads text before keys, and a
//   modifier counts for the whole pass: Ctrl would swallow the text);
// and it ends with the press of a key the toolkit reads (Enter, Tab, the
// arrows, Backspace...), which can give the keyboard to a widget or take it
// away: whatever follows is decided in the next pass.
class InputQueue {
public:
    void push(const InputEvent& event) { events_.push_back(event); }
    // Hands the next batch to the toolkit's input record. The shell's presses
    // in it go to `passed_on` unless a widget held the keyboard (`held`: how
    // the previous pass ended, which nothing in the batch changes before them).
    void apply(ImGuiIO& io, bool held, std::vector<keys::Event>& passed_on);
    bool empty() const { return events_.empty(); }

private:
    std::deque<InputEvent> events_;
    std::optional<ImVec2> pointer_;
    std::array<bool, 5> buttons_{};
    std::array<bool, 512> keys_{};
};

// Makes a context current for a scope and puts the previous one back.
class CurrentContext {
public:
    explicit CurrentContext(ImGuiContext* context) : previous_(ImGui::GetCurrentContext()) {
        ImGui::SetCurrentContext(context);
    }
    ~CurrentContext() { ImGui::SetCurrentContext(previous_); }
    CurrentContext(const CurrentContext&) = delete;
    CurrentContext& operator=(const CurrentContext&) = delete;

private:
    ImGuiContext* previous_;
};

struct Gui {
    ImGuiContext* context = nullptr;
    GLFWwindow* window = nullptr;  // none: headless, sized by `screen`
    bool renderer = false;
    float scale = 1.0f;
    Fonts fonts;
    InputQueue input;
    PassMap<std::string> hex_texts;
    PassMap<Typing> typing;
    ImVec2 screen{960.0f, 540.0f};
    bool want_pointer = false;
    bool want_keyboard = false;
    std::vector<keys::Event> passed_on;  // see Panel::take_presses

    Gui() = default;
    Gui(const Gui&) = delete;
    Gui& operator=(const Gui&) = delete;
    ~Gui();
};

// The panel style for a content scale, over the toolkit's dark defaults.
void apply_style(ImGuiStyle& style, float scale);

// The GLFW numbers behind the toolkit's navigation and editing keys.
void map_keys(ImGuiIO& io);

}  // namespace desktop::panel
