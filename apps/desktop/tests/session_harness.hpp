#pragma once
// The session column headless over a View of its own state, in a window tall
// enough that every card is on screen.

#include <optional>
#include <string>
#include <vector>

#include "desktop/panel/columns.hpp"
#include "panel_harness.hpp"

namespace panel_test {

struct SessionHarness : Harness {
    desktop::settings::Settings settings;
    desktop::export_::Form form;
    themes::library::Library library;
    std::optional<Transport> transport;
    std::optional<Recording> recording;
    bool live = false;
    bool choosing = false;
    std::optional<std::string> file_summary, file_notice, record_notice, presets_notice;

    std::optional<Action> action;  // of the last pass
    std::vector<Action> actions;   // of every pass so far

    explicit SessionHarness(float width = 900.0f, float height = 3000.0f) : Harness(width, height) {
        widgets([this](Ui& ui) {
            View view{.settings = settings, .form = form, .library = library};
            view.transport = transport;
            view.file_open = transport.has_value();
            view.recording = recording;
            view.live = live;
            view.choosing = choosing;
            const auto borrow = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
                if (!s) return std::nullopt;
                return std::string_view(*s);
            };
            view.file_summary = borrow(file_summary);
            view.file_notice = borrow(file_notice);
            view.record_notice = borrow(record_notice);
            view.presets_notice = borrow(presets_notice);
            action = session(ui, view, panel.inputs);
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
