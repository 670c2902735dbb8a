#pragma once
// The bodies of the look column's cards, and what each card compares with and
// puts back from the base preset. Every row's default is the base preset's
// value, so each "↺" inside a card restores the preset.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/panel.hpp"
#include "desktop/panel/ui.hpp"
#include "themes/library.hpp"
#include "themes/theme.hpp"

namespace desktop::settings {
struct Settings;
}

namespace desktop::panel {

// ---------------------------------------------------------------- Look card

// The preset line: which preset the look is based on, and "Reset to {}" when
// the theme differs from it; a click writes `Action::ResetLook` into `action`.
void theme_line(Ui& ui, std::string_view preset, const themes::library::Library& library, bool modified,
                const themes::Theme& base, const themes::Theme& theme, std::optional<Action>& action);
std::optional<Action> look_card(Ui& ui, View& view, const themes::Theme& base);

// ---------------------------------------------------------------- Notes and Keyboard

void notes(Ui& ui, themes::Theme& theme, const themes::Theme& base);
void keyboard(Ui& ui, themes::Theme& theme, const themes::Theme& base);
// "Labels" and, while it is on, names, ink and size; `key` salts the combo ids
// so the note and key sections never share a popup.
void label_controls(Ui& ui, themes::Labels& labels, const themes::Labels& base, std::string_view key,
                    const char* hover);

bool notes_modified(const themes::Theme& theme, const themes::Theme& base);
void notes_reset(themes::Theme& theme, const themes::Theme& base);
bool keyboard_modified(const themes::Theme& theme, const themes::Theme& base);
void keyboard_reset(themes::Theme& theme, const themes::Theme& base);

// The "Speed" percentage of a fall time: the default 3 s fall is 100 %.
double speed_of(double fall_seconds);
// "Reset to 85.71428571428571 %": the shortest decimal that reads back as the speed.
std::string speed_reset_text(double base_fall_seconds);
// "88 keys, 52 white" for 21..108: the keys of the range as stored, the white
// keys of the range repaired as the renderer draws it.
std::string key_count_text(std::uint8_t low, std::uint8_t high);

// ---------------------------------------------------------------- Effects, Ambient, Colours

void effects(Ui& ui, desktop::settings::Settings& settings, const themes::Theme& base);
void ambient(Ui& ui, themes::Ambient& ambient, const themes::Ambient& base);
void colours(Ui& ui, themes::Colors& colors, const themes::Colors& base);

bool effects_modified(const themes::Theme& theme, const themes::Theme& base);
void effects_reset(themes::Theme& theme, const themes::Theme& base);
bool ambient_modified(const themes::Theme& theme, const themes::Theme& base);
void ambient_reset(themes::Theme& theme, const themes::Theme& base);
bool colours_modified(const themes::Theme& theme, const themes::Theme& base);
void colours_reset(themes::Theme& theme, const themes::Theme& base);

// "Reset to 70 %" for a base threshold of 0.3: the glow in 32-bit floats.
std::string glow_reset_text(float base_threshold);

// ---------------------------------------------------------------- shared

// A combo box over `items` under the id salt `salt`, then a reset mark naming
// the base item. Returns true when the value changed in this pass.
bool combo_row(Ui& ui, const char* label, const char* hover, std::string_view salt, int& value, int base,
               std::span<const char* const> items);

template <class E>
bool combo_row(Ui& ui, const char* label, const char* hover, std::string_view salt, E& value, E base,
               std::span<const char* const> items) {
    int v = static_cast<int>(value);
    const bool changed = combo_row(ui, label, hover, salt, v, static_cast<int>(base), items);
    if (changed) value = static_cast<E>(v);
    return changed;
}

}  // namespace desktop::panel
