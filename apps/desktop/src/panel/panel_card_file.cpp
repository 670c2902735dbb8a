// The File card: what is open and its transport, opening by dialog, by a typed
// path or from the recent list.

#include <string>
#include <vector>

#include "base/text.hpp"
#include "desktop/files.hpp"
#include "desktop/panel/bar.hpp"
#include "desktop/panel/session_cards.hpp"
#include "desktop/panel/widgets.hpp"

namespace desktop::panel {

// Each control that fires assigns `action`, so if two fire in one pass the one drawn later wins.
// When nothing is pressed the result stays nullopt.
std::optional<Action> file_card(Ui& ui, View& view, Inputs& inputs) {
    std::optional<Action> action;
    // With no `file_summary` the placeholder sentence is shown instead.
    wrapped(ui, view.file_summary ? *view.file_summary
                                  : std::string_view("No file open. Live notes rise from the keyboard until one is."));
    if (view.transport) {
        // The transport's result is assigned before any other control can set `action`, so
        // whatever it returns is kept unless a later control fires.
        action = transport_controls(ui, *view.transport, 220.0f);
        small(ui, "Space plays and pauses, the arrows seek 5 s, Home restarts, the mouse wheel over the notes seeks "
                  "too.");
    }

    // The "###open" suffix keeps one widget ID while the label switches texts. The button is inert
    // while a dialog is choosing, so a second dialog is not requested.
    if (button(ui, view.choosing ? "Choosing...###open" : "Open a MIDI file...###open", "Ctrl+O", !view.choosing))
        action = Action::OpenDialog{};
    if (view.file_open) {
        ImGui::SameLine();
        if (button(ui, "Close file", "Ctrl+W: stops the file and clears the keyboard")) action = Action::CloseFile{};
    }

    {
        Scope scope(ui, "path");
        const bool entered = text_entry(ui, "##path", inputs.path, "or type a path", 200.0f);
        // Trimming makes a path of only spaces count as empty: Open stays inert and Enter is
        // ignored.
        const std::string_view typed = base::text::trim(inputs.path);
        ImGui::SameLine();
        const bool clicked = button(ui, "Open", {}, !typed.empty());
        if ((clicked || entered) && !typed.empty()) {
            // `typed` is a view into `inputs.path`, so the string must be built before the field
            // is cleared below.
            action = Action::OpenPath{std::string(typed)};
            inputs.path.clear();
        }
    }

    // A reference, not a copy, so "Clear list" empties the settings' own list.
    std::vector<std::string>& recent = view.settings.recent;
    if (!recent.empty()) {
        Scope scope(ui, "recent");
        Flow flow(ui);
        flow.small("Recent");
        for (std::size_t i = 0; i < recent.size(); ++i) {
            // Scoped by index, so two entries with the same file name in different folders still
            // get distinct IDs.
            Scope entry(ui, static_cast<int>(i));
            // The link shows only the file name, but opening sends the full stored path.
            if (flow.link(files::file_name(recent[i]), recent[i])) action = Action::OpenPath{recent[i]};
        }
        // Only the list goes; the autosave writes the change.
        if (flow.small_button("Clear list", "Empties this list; the open file stays open")) recent.clear();
    }

    small(ui, "A .mid dropped on the window opens too (X11; Wayland delivers no drops).");
    // The notice, when present, comes last, under the drop hint.
    if (view.file_notice) small(ui, *view.file_notice);
    return action;
}

}  // namespace desktop::panel
