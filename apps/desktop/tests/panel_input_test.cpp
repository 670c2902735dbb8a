// Window events that arrive between two passes reach the toolkit in an order
// it honours: nothing typed is lost or reordered, and a press the shell waits
// on is decided by whether a field held the keyboard when the press came.
#include <gtest/gtest.h>

#include <vector>

#include "desktop/panel/widgets.hpp"
#include "panel_harness.hpp"

using namespace panel_test;

namespace {

// A button, then a text field below it.
struct Field : Harness {
    std::string text;
    ImVec2 above;
    Control field;

    Field() : Harness(400, 200) {
        widgets([this](Ui& ui) {
            button(ui, "Above");
            text_field(ui, "##field", text, 200);
        });
        run(2);
        above = find("button", "Above").center();
        field = find("edit", "");
    }
};

KeyChanged key(int code, bool down) { return KeyChanged{code, down}; }

KeyChanged shell_press(int code, desktop::keys::Key k) {
    desktop::keys::Event e;
    e.key = k;
    e.code = code;
    return KeyChanged{code, true, e};
}

}  // namespace

TEST(PanelInput, EventsBetweenTwoPassesReachTheFieldInOrder) {
    const struct {
        const char* name;
        bool above;  // the pointer moves onto the button, else to the start of the field's text
        std::string before;
        std::vector<InputEvent> events;
        std::string after;
    } cases[] = {
        {"text, then a click on a control drawn above the field", true, "",
         {Typed{'x'}, PointerMoved{}, ButtonChanged{0, true}, ButtonChanged{0, false}}, "x"},
        {"a letter typed while Backspace is still down", false, "a",
         {key(GLFW_KEY_BACKSPACE, true), Typed{'b'}, key(GLFW_KEY_BACKSPACE, false)}, "b"},
        {"text, then Ctrl goes down and up", false, "",
         {Typed{'x'}, key(GLFW_KEY_LEFT_CONTROL, true), key(GLFW_KEY_LEFT_CONTROL, false)}, "x"},
        {"text, then Ctrl+Left, then text", false, "",
         {Typed{'x'}, key(GLFW_KEY_LEFT_CONTROL, true), key(GLFW_KEY_LEFT, true), key(GLFW_KEY_LEFT, false),
          key(GLFW_KEY_LEFT_CONTROL, false), Typed{'y'}},
         "yx"},
        {"letters, Shift and Space as keystrokes, then Backspace", false, "",
         {key(GLFW_KEY_LEFT_SHIFT, true), key(GLFW_KEY_A, true), Typed{'A'}, key(GLFW_KEY_A, false),
          key(GLFW_KEY_LEFT_SHIFT, false), key(GLFW_KEY_SPACE, true), Typed{' '}, key(GLFW_KEY_SPACE, false),
          key(GLFW_KEY_A, true), Typed{'a'}, key(GLFW_KEY_A, false), key(GLFW_KEY_BACKSPACE, true),
          key(GLFW_KEY_BACKSPACE, false), key(GLFW_KEY_B, true), Typed{'b'}, key(GLFW_KEY_B, false)},
         "A b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Field h;
        h.text = c.before;
        h.run();
        h.click(h.field.center());  // the field has the keyboard, its cursor at the end
        const ImVec2 to = c.above ? h.above : ImVec2(h.field.min.x + 3, h.field.center().y);
        for (InputEvent e : c.events) {
            if (std::holds_alternative<PointerMoved>(e)) e = PointerMoved{to.x, to.y};
            h.feed(e);
        }
        h.run(8);
        EXPECT_EQ(h.text, c.after);
    }
}

TEST(PanelInput, AShellPressIsDecidedByWhetherAFieldHadTheKeyboardWhenItCame) {
    const auto space = [] { return shell_press(GLFW_KEY_SPACE, desktop::keys::Key::Space); };
    const struct {
        const char* name;
        bool focused;  // the field has the keyboard before the events
        std::vector<InputEvent> events;  // a pointer move goes to the field
        bool passed_on;                  // the shell gets the press
    } cases[] = {
        {"Space typed into the field", true, {space(), Typed{' '}, key(GLFW_KEY_SPACE, false)}, false},
        {"Space down while Enter, which ends the edit, is still down", true,
         {key(GLFW_KEY_ENTER, true), space(), key(GLFW_KEY_ENTER, false), key(GLFW_KEY_SPACE, false)}, true},
        {"Space down while the click into the field is still held", false,
         {PointerMoved{}, ButtonChanged{0, true}, space(), Typed{' '}, ButtonChanged{0, false},
          key(GLFW_KEY_SPACE, false)},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Field h;
        if (c.focused) h.click(h.field.center());
        ASSERT_EQ(h.panel.wants_keyboard(), c.focused);
        for (InputEvent e : c.events) {
            if (std::holds_alternative<PointerMoved>(e)) e = PointerMoved{h.field.center().x, h.field.center().y};
            h.feed(e);
        }
        h.run(6);
        const auto presses = h.panel.take_presses();
        EXPECT_EQ(!presses.empty(), c.passed_on);
        if (!presses.empty()) {
            EXPECT_EQ(presses[0].key, desktop::keys::Key::Space);
        }
        EXPECT_EQ(h.text, c.passed_on ? "" : " ");
    }
}
