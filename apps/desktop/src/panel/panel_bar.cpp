// The top bar and the transport strip.

#include <imgui_internal.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "desktop/panel/bar.hpp"
#include "desktop/panel/widgets.hpp"

namespace desktop::panel {

std::string clock_text(double seconds) {
    std::uint64_t whole = 0;
    if (seconds > 0) {  // negatives and not-a-number stay 0
        const double r = std::round(seconds);
        // Doubles from 2^64 up, infinity included, saturate here instead of being cast, because
        // casting a value that does not fit in std::uint64_t is undefined.
        whole = r >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                             : static_cast<std::uint64_t>(r);
    }
    // Minutes are not wrapped into hours and seconds are padded to two digits, so 125.6 rounds to
    // 126 and reads "2:06".
    return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

// Only a count of exactly one drops the plural: 61.2 seconds and 3 notes read "Recording 1:01, 3
// notes", and 0 notes still reads "notes".
std::string recording_line(double seconds, std::uint64_t notes) {
    return fmt::format("Recording {}, {} note{}", clock_text(seconds), notes, notes == 1 ? "" : "s");
}

// Returns at most one Action per pass; if two buttons reported a click, the later one wins. Export
// and Settings write to flags instead of returning an Action.
std::optional<Action> bar(Ui& ui, const View& view, BarFlags& flags) {
    std::optional<Action> action;
    // Disabled while view.choosing is set, so a second dialog cannot be asked for.
    if (button(ui, "Open a MIDI file…", "Ctrl+O", !view.choosing)) action = Action::OpenDialog{};
    if (view.transport) {
        ImGui::SameLine();
        if (button(ui, "Close file", "Ctrl+W")) action = Action::CloseFile{};
    }
    ImGui::SameLine();
    // Opens the settings panel and also sets to_export, which asks for the Export card.
    if (button(ui, "Export", "Opens the panel at Export")) flags.open = flags.to_export = true;
    ImGui::SameLine();
    // Chosen after "Export", so its click shows "Hide settings" in the same pass.
    if (button(ui, flags.open ? "Hide settings###settings" : "Settings###settings", "Esc")) flags.open = !flags.open;
    ImGui::SameLine();
    // The "###fullscreen" suffix keeps one widget ID while the label switches, as "###settings"
    // does above.
    if (button(ui, view.window_fullscreen ? "Exit fullscreen###fullscreen" : "Fullscreen###fullscreen", "F11"))
        action = Action::ToggleFullscreen{};
    ImGui::SameLine();
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    ImGui::SameLine();
    if (view.recording) {
        ImGui::AlignTextToFramePadding();
        recording_spot(ui);
        ImGui::SameLine();
        text(ui, recording_line(view.recording->seconds, view.recording->notes));
        ImGui::SameLine();
        if (button(ui, "Stop", "Ctrl+R")) action = Action::StopRecording{};
    } else {
        // Recording can only start while view.live is set.
        if (button(ui, "Record", "Ctrl+R: what you play, to a MIDI file", view.live))
            action = Action::StartRecording{};
    }
    return action;
}

std::optional<Action> transport_controls(Ui& ui, const Transport& t, float seek_width) {
    std::optional<Action> action;
    // The "###play" ID keeps the button the same item when its label flips between Play and Pause.
    if (button(ui, t.playing ? "Pause###play" : "Play###play", "Space")) action = Action::PlayPause{};
    ImGui::SameLine();
    ImGui::PushFont(ui.fonts.mono);
    ImGui::AlignTextToFramePadding();
    text(ui, fmt::format("{} / {}", clock_text(t.position), clock_text(t.end)));
    ImGui::PopFont();
    // At the start half the knob lies before the track: the gap to the time
    // grows by that half, so the knob never touches the time.
    const float knob = ui.pt(6);
    ImGui::SameLine(0.0f, ImGui::GetStyle().ItemSpacing.x + knob);

    const float w = ui.pt(seek_width);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // At least the frame height, so the track lines up with the Play button in the same row.
    const float h = std::max(ui.pt(22), ImGui::GetFrameHeight());
    // Gives the track its hit area and active state; everything visible is drawn by hand below.
    ImGui::InvisibleButton("seek", ImVec2(w, h));
    ui.report("seek", "seek");
    const ImVec2 c(pos.x + w / 2, pos.y + h / 2);
    const float half = ui.pt(4);
    const float left = c.x - w / 2;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(ImVec2(left, c.y - half), ImVec2(c.x + w / 2, c.y + half), ImGui::GetColorU32(palette::line),
                      half);
    // A zero or negative end shows an empty track. std::clamp passes NaN through unchanged, which
    // the next line catches.
    const double f = t.end > 0 ? std::clamp(t.position / t.end, 0.0, 1.0) : 0.0;
    // Position 30 of end 120 on a 200-wide track puts the fill and the knob centre 50 past the
    // left edge.
    const float played = left + static_cast<float>(std::isnan(f) ? 0.0 : f) * w;
    dl->AddRectFilled(ImVec2(left, c.y - half), ImVec2(played, c.y + half), ImGui::GetColorU32(palette::accent), half);
    dl->AddCircleFilled(ImVec2(played, c.y), knob, ImGui::GetColorU32(palette::text), 24);
    // A press and every pass of a drag seek, so the file follows the pointer.
    if (ImGui::IsItemActive()) {
        const float x = ImGui::GetIO().MousePos.x;
        // The pointer's x maps back to a fraction of the track, clamped to the ends. A pointer 150
        // into a 200-wide track of a 120 s file seeks to 90 s.
        const double g = w > 0 ? std::clamp(static_cast<double>((x - left) / w), 0.0, 1.0) : 0.0;
        action = Action::Seek{t.end * g};
    }
    return action;
}

// Only forwards to transport_controls.
std::optional<Action> transport_bar(Ui& ui, const Transport& transport, float seek_width) {
    return transport_controls(ui, transport, seek_width);
}

}  // namespace desktop::panel
