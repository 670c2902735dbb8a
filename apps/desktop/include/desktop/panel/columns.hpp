#pragma once
// The two columns of the settings window and the tables of cards they draw.
// Each card lives in a file of its own and is listed here by its title; the
// columns draw the cards in list order, each inside `card`.

#include <optional>
#include <span>
#include <string_view>

#include "desktop/panel.hpp"
#include "desktop/panel/ui.hpp"
#include "themes/theme.hpp"

namespace desktop::panel {

// A card of the session column. Session cards are never marked modified.
struct SessionCard {
    const char* title;
    // Draws the card's content; may return an action. Null: the card has no content yet.
    std::optional<Action> (*body)(Ui& ui, View& view, Inputs& inputs) = nullptr;
};

// A card of the look column, compared with and reset to the base preset's look.
struct LookCard {
    const char* title;
    // Whether the card's values differ from the base; null: never (no mark).
    bool (*modified)(const themes::Theme& theme, const themes::Theme& base) = nullptr;
    // Puts the base's values of the card back.
    void (*reset)(themes::Theme& theme, const themes::Theme& base) = nullptr;
    std::optional<Action> (*body)(Ui& ui, View& view, const themes::Theme& base) = nullptr;
};

std::span<const SessionCard> session_cards();
std::span<const LookCard> look_cards();

// The session column: its cards top to bottom, then the footer; the last action
// drawn. The card titled `show` is scrolled to near the top of the view (from the next pass).
std::optional<Action> session(Ui& ui, View& view, Inputs& inputs, std::string_view show = {});
// The look column: every card against one copy of the base preset's look.
std::optional<Action> look(Ui& ui, View& view);

}  // namespace desktop::panel
