#pragma once
// The panel's share of the GUI toolkit: its context, the window glue and the
// renderer when there is a window, the input queue fed by the shell's event
// handlers, and the strings kept per widget id.

#include <array>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include <imgui.h>

#include "desktop/panel.hpp"
#include "desktop/panel/ui.hpp"

struct GLFWwindow;

namespace desktop::panel {

// Window events waiting for the next pass. The toolkit reads one pass's input
// as a single state (the keys and modifiers down when the pass begins) and
// settles a pass's clicks before its text, and its text before its keys, so
// each pass takes the events in order only as far as the toolkit will see
// them in that order, leaving the rest for the next pass. Keys the toolkit
// does not act on (letters, digits, Shift, Space) cost nothing: typed text
// flows on through them, however much arrives between two passes. A pass
// stops before
// - a second change of one button, or of a key the toolkit acts on (a tap
//   shorter than a frame still shows as pressed for one pass);
// - a pointer move after a button change (a press lands where it happened);
// - a key change after a button change (the click may give the keyboard to a
//   field, which decides whether a press is the field's or the shell's);
// - a button change after text (the click could end the edit before the
//   field read it);
// - after text, a modifier change that decides whether the toolkit drops text
//   (Ctrl without Alt), since the modifiers count for the whole pass;
// and it ends with the press of a key the toolkit acts on (Enter, Tab, Esc,
// the arrows, Backspace, Ctrl+V...), which can give the keyboard to a widget
// or take it away: whatever follows is decided in the next pass.
class InputQueue {
public:
    void push(const InputEvent& event) { events_.push_back(event); }
    // Hands the next batch to the toolkit's input record. The shell's presses
    // in it go to `passed_on` unless the panel `keeps` them (judged by how the
    // previous pass ended, which nothing in the batch changes before them).
    void apply(ImGuiIO& io, const std::function<bool(const keys::Event&)>& keeps,
               std::vector<keys::Event>& passed_on);
    bool empty() const { return events_.empty(); }

private:
    std::deque<InputEvent> events_;
    std::optional<ImVec2> pointer_;
    std::array<bool, 5> buttons_{};
    std::array<bool, 512> keys_{};
};

// What a pass left on screen, for the pointer events that arrive before the
// next one: the panel's windows that take the pointer (a list or picker among
// them), each marked when it is the settings window or was opened from it.
struct Shown {
    struct Area {
        ImVec2 min, max;
        bool settings = false;
        bool popup = false;
    };
    std::vector<Area> areas;
};

// Judges each pointer event as it arrives against what shows then: what the
// last pass drew, less the settings window once the shell has closed it. The
// event is the panel's while a list or picker is open (a click anywhere closes
// it), during a press that began on the panel, and otherwise when the pointer
// is over one of its windows. The toolkit, which sees the event a pass later,
// cannot judge it: it still finds the window of the pass before under the
// pointer.
class PointerJudge {
public:
    void shown(Shown shown) { shown_ = std::move(shown); }
    // Records the event; true when it is the panel's. `open`: the settings
    // window shows. Events that are not the pointer's are not the panel's here.
    bool judge(const InputEvent& event, bool open);
    // A list or picker is open.
    bool popup(bool open) const;

private:
    bool over(bool open) const;
    Shown shown_;
    std::optional<ImVec2> pointer_;  // as the events so far leave it
    unsigned buttons_ = 0;           // held, a bit each
    bool press_taken_ = false;       // the panel took the press that began the hold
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
    PointerJudge pointer;
    bool pointer_taken = false;  // the pointer event fed last is the panel's
    bool widget_held = false;    // a widget held the keyboard when the last pass ended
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
