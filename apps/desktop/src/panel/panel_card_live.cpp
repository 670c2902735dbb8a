// The Live input card: recording what is played on the live ports, and the
// latency offset of live notes.

#include "desktop/panel/bar.hpp"
#include "desktop/panel/session_cards.hpp"
#include "desktop/panel/widgets.hpp"

namespace desktop::panel {

std::optional<Action> live_input_card(Ui& ui, View& view, Inputs&) {
    std::optional<Action> action;
    if (view.recording) {
        ImGui::AlignTextToFramePadding();
        recording_spot(ui);
        ImGui::SameLine();
        if (button(ui, "Stop")) action = Action::StopRecording{};
        ImGui::SameLine();
        text(ui, recording_line(view.recording->seconds, view.recording->notes));
    } else {
        if (button(ui, "Record", "Record to a MIDI file. Ctrl+R.", view.live)) action = Action::StartRecording{};
        ImGui::SameLine();
        ImGui::AlignTextToFramePadding();
        small(ui, "to a MIDI file, opened when you stop");
    }
    if (view.record_notice) wrapped(ui, *view.record_notice);

    // Without a MIDI client the latency means nothing: shown, but greyed and inert.
    ImGui::BeginDisabled(!view.live);
    double& latency = view.settings.latency_ms;
    row(ui, "Latency", "Shift live notes earlier or later. Up and Down change it too.", [&] {
        ImGui::SetNextItemWidth(ui.pt(size::slider_width));
        const SliderSpec spec{-50.0, 50.0, -1, " ms"};
        if (auto v = slider(ui, "##latency", latency, spec)) latency = *v;
        if (reset_button(ui, latency != 0.0, "Reset to 0 ms")) latency = 0.0;
    });
    ImGui::EndDisabled();

    small(ui, view.live ? "Live notes are drawn over a loaded file, rising from the keyboard"
                        : "No MIDI client could be opened; see the log");
    return action;
}

}  // namespace desktop::panel
