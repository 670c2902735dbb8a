/*
 * Drives the real panel headless: each input helper feeds synthetic events to the panel and then
 * runs passes of `body`, and every pass records its controls into `probe`. The lookups read
 * `probe`, so they see only the last pass run. PanelHarness sets `body` to draw the whole panel
 * over a View rebuilt from its own members on each pass. It keeps the last pass's action, appends
 * each action to `actions`, copies the bar's keep flag and accumulates the reset request.
 */
#include "panel_harness.hpp"

#include <gtest/gtest.h>

namespace panel_test {

Harness::Harness(float width, float height) {
    panel.set_up(nullptr, 1.0f, false);
    panel.set_screen(width, height);
}

void Harness::resize(float width, float height) { panel.set_screen(width, height); }

void Harness::widgets(std::function<void(Ui&)> draw) {
    body = [draw = std::move(draw)](Ui& ui) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        draw(ui);
        ImGui::End();
    };
}

// With no `body` set, the passes draw nothing and leave `probe` as it was.
void Harness::run(int passes) {
    for (int i = 0; i < passes; ++i)
        if (body) panel.frame(body, &probe);
}

void Harness::move(ImVec2 at) {
    panel.feed(PointerMoved{at.x, at.y});
    run();
}

void Harness::click(ImVec2 at) {
    move(at);
    // Press and release each get a pass of their own, so the toolkit sees the button held for one
    // pass before it goes up.
    panel.feed(ButtonChanged{0, true});
    run();
    panel.feed(ButtonChanged{0, false});
    run();
}

void Harness::ctrl_click(const Control& c) {
    panel.feed(KeyChanged{GLFW_KEY_LEFT_CONTROL, true});
    click(c);
    // Ctrl is released and a pass run, so later passes do not see it still held.
    panel.feed(KeyChanged{GLFW_KEY_LEFT_CONTROL, false});
    run();
}

void Harness::drag(ImVec2 from, ImVec2 to) {
    move(from);
    panel.feed(ButtonChanged{0, true});
    run();
    // Four even steps, one pass each: a drag from x 100 to x 200 moves through 125, 150, 175 and
    // 200 before the release.
    for (int i = 1; i <= 4; ++i) {
        const float t = i / 4.0f;
        move(ImVec2(from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t));
    }
    panel.feed(ButtonChanged{0, false});
    run();
}

void Harness::key(int glfw_key) {
    panel.feed(KeyChanged{glfw_key, true});
    panel.feed(KeyChanged{glfw_key, false});
    run(2);  // one change per key and pass
}

void Harness::select_all() {
    panel.feed(KeyChanged{GLFW_KEY_LEFT_CONTROL, true});
    key(GLFW_KEY_A);
    panel.feed(KeyChanged{GLFW_KEY_LEFT_CONTROL, false});
    run();
}

void Harness::type(std::string_view utf8) {
    // The test texts are ASCII apart from what ImGui decodes itself.
    for (unsigned char c : utf8) panel.feed(Typed{c});
    run();
}

const Control& Harness::find(std::string_view kind, std::string_view label) const {
    if (const Control* c = probe.find(kind, label)) return *c;
    // The failure is non-fatal; the static empty Control lets the caller read fields and go on to
    // its next checks.
    ADD_FAILURE() << "no " << kind << " \"" << label << "\" in the last pass";
    static const Control none{};
    return none;
}

const Control& Harness::within(std::string_view scope, std::string_view kind) const {
    if (const Control* c = probe.within(scope, kind)) return *c;
    ADD_FAILURE() << "no " << kind << " within \"" << scope << "\" in the last pass";
    static const Control none{};
    return none;
}

std::vector<std::string> Harness::texts_within(std::string_view scope) const {
    std::vector<std::string> out;
    for (const Control& c : probe.controls) {
        if (c.kind != "text") continue;
        // Slashes around both path and scope match whole segments only, so scope "File" matches
        // the path "a/File/b" but not "a/Files".
        const std::string parts = "/" + c.path + "/";
        if (parts.find("/" + std::string(scope) + "/") != std::string::npos) out.push_back(c.label);
    }
    return out;
}

PanelHarness::PanelHarness(float width, float height) : Harness(width, height) {
    body = [this](Ui& ui) {
        View v = view();
        BarFlags flags{open};
        flags.bar_visible = bar_visible;
        // Overwritten each pass, so it is empty after a pass that asked for nothing.
        action = draw(ui, v, panel.inputs, flags);
        if (action) actions.push_back(*action);
        keep_bar = flags.keep_bar;
        // Once any pass asks for a reset, the flag stays true.
        reset_everything = reset_everything || v.reset_everything;
    };
}

View PanelHarness::view() {
    // The views point into this harness's strings and hold only while those members stay
    // unchanged.
    const auto borrow = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
        if (!s) return std::nullopt;
        return std::string_view(*s);
    };
    View v{.settings = settings, .form = form, .library = library};
    v.transport = transport;
    v.file_open = transport.has_value();
    v.recording = recording;
    v.live = live;
    v.choosing = choosing;
    v.window_fullscreen = fullscreen;
    v.stream_status = stream_status;
    v.file_summary = borrow(file_summary);
    v.file_notice = borrow(file_notice);
    v.record_notice = borrow(record_notice);
    v.presets_notice = borrow(presets_notice);
    v.settings_path = settings_path ? &*settings_path : nullptr;
    v.saving_held = saving_held;
    v.log_path = log_path ? &*log_path : nullptr;
    v.audio_notice = borrow(audio_notice);
    v.sound_name = sound_name;
    v.upload_notice = borrow(upload_notice);
    v.install_id = &panel.install_id;
    return v;
}

}  // namespace panel_test
