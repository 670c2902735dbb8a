// The Look card: which preset the look is based on and the reset of the whole
// look; plus the combo row the look cards share.

#include <fmt/format.h>

#include <algorithm>

#include "desktop/panel/look_cards.hpp"
#include "desktop/panel/widgets.hpp"
#include "themes/pack.hpp"

namespace desktop::panel {

// Writes `action` only when the reset button is pressed; otherwise it leaves the caller's value as
// it was.
void theme_line(Ui& ui, std::string_view preset, const themes::library::Library& library, bool modified,
                const themes::Theme& base, const themes::Theme& theme, std::optional<Action>& action) {
    // A preset counts as known if it is a built-in pack entry or a user preset with the same slug.
    const bool known = themes::pack::find(preset) != nullptr ||
                       std::ranges::any_of(library.presets, [&](const auto& p) { return p.slug == preset; });
    std::string line;
    if (!known) {
        // The "{:?}" format prints the preset quoted and escaped, so an empty or odd name is still
        // visible.
        line = fmt::format("Based on {:?}, which is not installed; showing the default look with your changes", preset);
    } else if (modified) {
        line = "Based on " + base.name + ", modified";
    } else {
        line = theme.name;
    }
    text(ui, line);
    if (modified) {
        ImGui::SameLine();
        // The "##reset_look" suffix fixes the ID while the visible label follows the base name.
        const std::string label = fmt::format("Reset to {}##reset_look", base.name);
        if (small_button(ui, label.c_str())) action = Action::ResetLook{};
    }
}

std::optional<Action> look_card(Ui& ui, View& view, const themes::Theme& base) {
    const themes::Theme& theme = view.settings.theme;
    std::optional<Action> action;
    // `modified` compares the whole theme with the base, so a change in any card counts.
    theme_line(ui, view.settings.preset, view.library, theme != base, base, theme, action);
    small(ui, fmt::format("The {} in each card marks a value that differs from {}; press it to go back.", "↺",
                          base.name));
    return action;
}

// Returns true only when the user picks a different item or resets to `base`. `value` is written
// in place.
bool combo_row(Ui& ui, const char* label, const char* hover, std::string_view salt, int& value, int base,
               std::span<const char* const> items) {
    // Out-of-range indexes show as empty text. For example, value 5 with 2 items gives a blank
    // combo and a reset label of "Reset to ".
    const auto item = [&](int i) { return i >= 0 && i < static_cast<int>(items.size()) ? items[i] : ""; };
    return row(ui, label, hover, [&] {
        bool changed = false;
        {
        // Salted per row so several combos can all use the "##combo" label without clashing IDs.
        Scope scope(ui, salt);
        ImGui::SetNextItemWidth(ui.pt(size::combo_width));
        const bool open = ImGui::BeginCombo("##combo", item(value));
        // Reported whether or not the list is open.
        ui.report("combo", item(value), hover);
        if (open) {
            for (int i = 0; i < static_cast<int>(items.size()); ++i) {
                const bool current = i == value;
                // Re-picking the current item returns no change.
                if (ImGui::Selectable(items[i], current) && !current) {
                    value = i;
                    changed = true;
                }
                if (current) ImGui::SetItemDefaultFocus();
                ui.report("item", items[i]);
            }
            ImGui::EndCombo();
        }
        }
        // `changed` is set only when the value really differs from `base`.
        if (reset_button(ui, value != base, std::string("Reset to ") + item(base)) && value != base) {
            value = base;
            changed = true;
        }
        return changed;
    });
}

}  // namespace desktop::panel
