#pragma once
// The panel's share of the GUI toolkit: its context, the window glue and the
// renderer when there is a window, the input queue fed by the shell's event
// handlers, and the strings kept per widget id.

#include <array>
#include <deque>
#include <optional>

#include <imgui.h>

#include "desktop/panel.hpp"
#include "desktop/panel/ui.hpp"

struct GLFWwindow;

namespace desktop::panel {

// Window events waiting for the next pass. Each pass takes them in order but at
// most one down or up change per key and per button (and no pointer move after
// a button change), leaving the rest for the next pass: a tap shorter than a
// frame still shows as pressed for one pass.
class InputQueue {
public:
    void push(const InputEvent& event) { events_.push_back(event); }
    // Hands the next batch to the toolkit's input record.
    void apply(ImGuiIO& io);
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
