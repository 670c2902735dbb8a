// The session and look columns of the settings window: each draws its cards
// in list order; the cards' contents live in files of their own.

#include <algorithm>
#include <array>

#include "desktop/panel/columns.hpp"
#include "desktop/panel/look_cards.hpp"
#include "desktop/panel/session_cards.hpp"
#include "desktop/panel/widgets.hpp"

namespace desktop::panel {
namespace {

// A card that only edits the settings and returns no action.
template <void (*Body)(Ui&, View&)>
std::optional<Action> editing(Ui& ui, View& view, Inputs&) {
    Body(ui, view);
    return std::nullopt;
}

constexpr std::array kSession = {
    SessionCard{"File", &file_card},
    SessionCard{"Export", &export_card},
    SessionCard{"Presets", &presets_card},
    SessionCard{"Live input", &live_input_card},
    SessionCard{"Audio", &editing<&audio>},
    SessionCard{"Stream out", &editing<&stream_out>},
    SessionCard{"Privacy", &editing<&privacy>},
};

// Each body gets the part of the settings its card edits.
constexpr std::array kLook = {
    LookCard{"Look", nullptr, nullptr, &look_card},
    LookCard{"Notes", &notes_modified, &notes_reset,
             [](Ui& ui, View& view, const themes::Theme& base) -> std::optional<Action> {
                 notes(ui, view.settings.theme, base);
                 return std::nullopt;
             }},
    LookCard{"Keyboard", &keyboard_modified, &keyboard_reset,
             [](Ui& ui, View& view, const themes::Theme& base) -> std::optional<Action> {
                 keyboard(ui, view.settings.theme, base);
                 return std::nullopt;
             }},
    LookCard{"Effects", &effects_modified, &effects_reset,
             [](Ui& ui, View& view, const themes::Theme& base) -> std::optional<Action> {
                 effects(ui, view.settings, base);
                 return std::nullopt;
             }},
    LookCard{"Ambient", &ambient_modified, &ambient_reset,
             [](Ui& ui, View& view, const themes::Theme& base) -> std::optional<Action> {
                 ambient(ui, view.settings.theme.ambient, base.ambient);
                 return std::nullopt;
             }},
    LookCard{"Colours", &colours_modified, &colours_reset,
             [](Ui& ui, View& view, const themes::Theme& base) -> std::optional<Action> {
                 colours(ui, view.settings.theme.colors, base.colors);
                 return std::nullopt;
             }},
};

}  // namespace

std::span<const SessionCard> session_cards() { return kSession; }
std::span<const LookCard> look_cards() { return kLook; }

std::optional<Action> session(Ui& ui, View& view, Inputs& inputs, std::string_view show) {
    Scope scope(ui, "session");
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ui.pt(8, 16));
    std::optional<Action> pending;
    for (const SessionCard& c : session_cards()) {
        if (c.title == show) ImGui::SetScrollY(std::max(ImGui::GetCursorPosY() - ui.pt(8), 0.0f));  // a little room above
        bool reset = false;  // session cards are never marked
        auto action = card(ui, c.title, false, reset, [&]() -> std::optional<Action> {
            return c.body ? c.body(ui, view, inputs) : std::nullopt;
        });
        if (action) pending = std::move(action);
    }
    footer(ui, view);
    ImGui::PopStyleVar();
    return pending;
}

std::optional<Action> look(Ui& ui, View& view) {
    Scope scope(ui, "look");
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ui.pt(8, 16));
    // One copy for the whole pass: every test and reset compares with it.
    const themes::Theme base = view.library.base(view.settings.preset);
    std::optional<Action> pending;
    for (const LookCard& c : look_cards()) {
        themes::Theme& theme = view.settings.theme;
        const bool modified = c.modified && c.modified(theme, base);
        bool reset = false;
        auto action = card(ui, c.title, modified, reset, [&]() -> std::optional<Action> {
            return c.body ? c.body(ui, view, base) : std::nullopt;
        });
        // The rows have acted already; the reset wins.
        if (reset && c.reset) c.reset(theme, base);
        if (action) pending = std::move(action);
    }
    ImGui::PopStyleVar();
    return pending;
}

}  // namespace desktop::panel
