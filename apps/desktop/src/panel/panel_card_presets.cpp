// The Presets card: the built-in presets and the user's own as buttons, the
// current one standing out; saving the look under a name; refreshing the list.

#include <string>

#include <fmt/format.h>

#include "base/text.hpp"
#include "desktop/files.hpp"
#include "desktop/panel/session_cards.hpp"
#include "desktop/panel/widgets.hpp"
#include "themes/library.hpp"
#include "themes/pack.hpp"

namespace desktop::panel {

// At most one action per pass; a later button overrides an earlier one in the same pass.
std::optional<Action> presets_card(Ui& ui, View& view, Inputs& inputs) {
    std::optional<Action> action;
    const std::string& current = view.settings.preset;
    {
        Scope scope(ui, "built-in");
        Flow flow(ui);
        for (const themes::pack::Preset& p : themes::pack::presets()) {
            // Scoped by preset id, so the buttons keep stable IDs whatever their names.
            Scope entry(ui, p.id);
            // Both lists compare with the same `preset` string. Built-ins match by id, user
            // presets by slug.
            const bool selected = p.id == current;
            // Applying a built-in sends its id copied into a string.
            if (flow.entry(p.theme.name, {}, !selected, selected)) action = Action::ApplyPreset{std::string(p.id)};
        }
    }
    {
        Scope scope(ui, "yours");
        Flow flow(ui);
        flow.small("Yours");
        const auto& mine = view.library.presets;
        if (mine.empty()) flow.small("none saved yet");
        for (std::size_t i = 0; i < mine.size(); ++i) {
            Scope entry(ui, static_cast<int>(i));
            const bool selected = mine[i].slug == current;
            if (flow.entry(mine[i].theme.name, {}, !selected, selected)) action = Action::ApplyPreset{mine[i].slug};
        }
        // Refresh only asks for a rescan; the list shown updates once the handler has rebuilt
        // `view.library`.
        if (flow.small_button("Refresh")) action = Action::RescanPresets{};
    }

    row(ui, "Name", "Save this look as a preset under this name.", [&] {
        const bool entered = text_entry(ui, "##name", inputs.name, "name", 120.0f);
        // If the name's slug comes out empty, Save is inert and Enter is ignored.
        const bool named = !themes::library::slug(inputs.name).empty();
        ImGui::SameLine();
        const bool clicked = button(ui, "Save", {}, named);
        // The name stays for the next save.
        if ((clicked || entered) && named) action = Action::SavePreset{std::string(base::text::trim(inputs.name))};
    });

    // Without a presets directory only this notice is shown; the Save button is still drawn.
    if (view.library.dir)
        small(ui, fmt::format("Your presets are the .toml files in {}; drop one there and press Refresh.",
                              files::shown(*view.library.dir)));
    else
        small(ui, "No presets directory on this system; saving is off.");
    if (view.presets_notice) small(ui, *view.presets_notice);
    return action;
}

}  // namespace desktop::panel
