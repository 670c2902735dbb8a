#pragma once
// Runs the real panel headless for tests: a CPU-only GUI context (no window,
// no GL) with synthetic input, and a probe that finds every control a pass
// drew by its label.

#include <GLFW/glfw3.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/panel.hpp"
#include "desktop/panel/ui.hpp"

namespace panel_test {

using namespace desktop::panel;

class Harness {
public:
    explicit Harness(float width = 1280.0f, float height = 720.0f);

    // What each pass draws; `run` draws it.
    std::function<void(Ui&)> body;
    // Draws `draw` inside a plain window covering the screen.
    void widgets(std::function<void(Ui&)> draw);
    void run(int passes = 1);
    void resize(float width, float height);

    // Input: each call queues its events and runs the passes it needs.
    void move(ImVec2 at);
    void click(ImVec2 at);
    void click(const Control& c) { click(c.center()); }
    void ctrl_click(const Control& c);
    void drag(ImVec2 from, ImVec2 to);
    void key(int glfw_key);  // a press and a release
    void type(std::string_view utf8);
    void select_all();  // Ctrl+A in the focused field
    void feed(const InputEvent& e) { panel.feed(e); }

    // The control of the last pass, failing the test when it is missing.
    const Control& find(std::string_view kind, std::string_view label) const;
    const Control& within(std::string_view scope, std::string_view kind) const;
    // The texts of the last pass drawn inside a scope (a card's title), in order.
    std::vector<std::string> texts_within(std::string_view scope) const;

    Panel panel;
    Probe probe;
};

// The whole panel over a View of its own state.
class PanelHarness : public Harness {
public:
    explicit PanelHarness(float width = 1280.0f, float height = 720.0f);

    desktop::settings::Settings settings;
    desktop::export_::Form form;
    themes::library::Library library;
    std::optional<Transport> transport;
    std::optional<Recording> recording;
    bool live = false;
    bool choosing = false;
    bool fullscreen = false;
    bool open = false;
    bool bar_visible = true;
    std::optional<StreamStatus> stream_status;
    std::optional<std::filesystem::path> settings_path;
    std::optional<std::filesystem::path> log_path;
    std::optional<std::string> file_summary, file_notice, record_notice, presets_notice;
    std::optional<std::string> audio_notice;
    std::optional<std::string> sound_name;
    std::optional<std::string> upload_notice;

    // The View of a pass over the members above.
    View view();

    // Results of the last pass, and every action of the passes so far.
    std::optional<Action> action;
    std::vector<Action> actions;
    bool keep_bar = false;
    bool saving_held = false;
    bool reset_everything = false;  // "Reset everything to defaults" was pressed in some pass
};

// The settings window open on a screen tall enough for every card of both
// columns, the bar hidden.
struct SettingsWindow : PanelHarness {
    SettingsWindow() : PanelHarness(1280.0f, 3000.0f) {
        open = true;
        bar_visible = false;
    }
};

}  // namespace panel_test
