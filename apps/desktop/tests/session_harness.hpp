#pragma once
// The session column headless over a View of its own state, in a window tall
// enough that every card is on screen.

#include <optional>
#include <string>
#include <vector>

#include "desktop/panel/columns.hpp"
#include "panel_harness.hpp"

namespace panel_test {

struct SessionHarness : PanelHarness {
    explicit SessionHarness(float width = 900.0f, float height = 3000.0f) : PanelHarness(width, height) {
        widgets([this](Ui& ui) {
            View v = view();
            action = session(ui, v, panel.inputs);
            if (action) actions.push_back(*action);
        });
        run(2);
    }

    // Clicks a control of the last pass and returns the actions the click gave.
    std::vector<Action> press(const Control& c) {
        actions.clear();
        click(c);
        run();
        return std::move(actions);
    }
    // Puts the keyboard in the text entry inside `scope` and types `text` there.
    void type_into(std::string_view scope, std::string_view text) {
        click(within(scope, "edit"));
        type(text);
    }
};

}  // namespace panel_test
