// The Notes and Keyboard cards: the falling notes and their speed, the
// keyboard, its key range and the saber, and the two label sections.

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "desktop/panel/look_cards.hpp"
#include "desktop/panel/widgets.hpp"
#include "render/scene.hpp"

namespace desktop::panel {
namespace {

// The default scene's fall time is 100 % speed; its range is the full keyboard.
const render::scene::Scene& defaults() {
    // Built once on first call and shared by every speed and range calculation here.
    static const render::scene::Scene scene{};
    return scene;
}

// Pitch class of a MIDI note, with 0 as C. For example, 61 % 12 = 1 is a black key and 60 % 12 = 0
// is white. Callers pass non-negative notes.
bool is_black(int note) {
    const int pc = note % 12;
    return pc == 1 || pc == 3 || pc == 6 || pc == 8 || pc == 10;
}

// The slider edits a percentage; only seconds are stored, converted both ways through `d`.
void speed_row(Ui& ui, double& fall_seconds, double base) {
    row(ui, "Speed", "How fast notes fall. 100% is a 3 second fall.", [&] {
        const double d = defaults().fall_seconds;
        ImGui::SetNextItemWidth(ui.pt(size::slider_width));
        // For a default fall of `d` seconds the slider spans 10·d to 200·d percent. With d = 3
        // that is 30 % to 600 %.
        const SliderSpec spec{d / 10 * 100, d * 2 * 100, 0, " %"};
        if (auto v = slider(ui, "##speed", speed_of(fall_seconds), spec)) {
            // Seconds are `d` divided by the fraction and clamped to 0.5..10. With d = 3, 150 %
            // gives 2 s, 600 % gives 0.5 s and 30 % gives 10 s.
            fall_seconds = std::clamp(d / (*v / 100), 0.5, 10.0);
        }
        // A tolerance is used because the percent round trip need not give back the exact double.
        if (reset_button(ui, std::fabs(fall_seconds - base) > 1e-6, speed_reset_text(base))) fall_seconds = base;
    });
}

void range_line(Ui& ui, themes::Framing& f, const themes::Framing& base) {
    Scope scope(ui, "range");
    // Sets the default scene's range, whatever the base preset's range is.
    if (button(ui, "Full 88 keys")) {
        f.key_low = defaults().key_low;
        f.key_high = defaults().key_high;
    }
    ImGui::SameLine();
    small(ui, key_count_text(f.key_low, f.key_high));
    // Either end differing from the base enables the reset.
    const bool differs = f.key_low != base.key_low || f.key_high != base.key_high;
    if (reset_button(ui, differs, fmt::format("Reset to {} to {}", note_text(base.key_low), note_text(base.key_high)))) {
        f.key_low = base.key_low;
        f.key_high = base.key_high;
    }
}

}  // namespace

// The inverse of the slider conversion. With d = 3, a 1.5 s fall gives 200 and a 3 s fall gives
// 100.
double speed_of(double fall_seconds) { return defaults().fall_seconds / fall_seconds * 100; }

std::string speed_reset_text(double base_fall_seconds) {
    // fmt prints the double in its shortest form. With d = 3, a 4.5 s base reads "Reset to
    // 66.66666666666667 %".
    return fmt::format("Reset to {} %", speed_of(base_fall_seconds));
}

std::string key_count_text(std::uint8_t low, std::uint8_t high) {
    // The range as stored; the white keys of the range as the renderer draws it.
    const int keys = int{high} - int{low} + 1;
    // Applied to the by-value copies, so the caller's range is untouched. `keys` counts the range
    // before this call, `white` after it.
    themes::fix_key_range(low, high);
    int white = 0;
    // For 21..108 (a full 88-key range) this counts 52 white keys.
    for (int n = low; n <= high; ++n) white += is_black(n) ? 0 : 1;
    return fmt::format("{} keys, {} white", keys, white);
}

void label_controls(Ui& ui, themes::Labels& labels, const themes::Labels& base, std::string_view key,
                    const char* hover) {
    static constexpr std::array<const char*, 2> kNames = {"Pitch", "Solfege"};
    static constexpr std::array<const char*, 3> kInk = {"Outline", "White", "Black"};
    checkbox_row(ui, "Labels", labels.show, base.show, hover);
    // Every row after the Labels checkbox sits under `Enabled` with `labels.show` for the rest of
    // this function.
    Enabled enabled(labels.show);
    // The key prefixes the combo salts, so the note and key label rows get separate IDs.
    const std::string key_s(key);
    combo_row(ui, "Names", "Pitch names, or solfege. C is do.", key_s + "_names", labels.names, base.names, kNames);
    combo_row(ui, "Ink", "Outline is white letters with a black edge. White and black are flat.", key_s + "_ink",
              labels.ink, base.ink, kInk);
    // Integer pixels from 8 to 48.
    slider_row(ui, "Size", "Letter height in pixels at 1080p.", labels.size, base.size, 8, 48, 0, "");
}

void notes(Ui& ui, themes::Theme& theme, const themes::Theme& base) {
    static constexpr std::array<const char*, 2> kShapes = {"Filled", "Outlined (glass)"};
    themes::Notes& n = theme.notes;
    const themes::Notes& b = base.notes;
    checkbox_row(ui, "Notes", n.show, b.show,
                 "Draw the falling notes. The keyboard, the saber and the particles stay.");
    speed_row(ui, theme.framing.fall_seconds, base.framing.fall_seconds);
    combo_row(ui, "Shape", "Filled or outlined glass.", "note_shape", n.shape, b.shape, kShapes);
    percent_row(ui, "Radius", "Corner radius as a fraction of the note width.", n.radius, b.radius, 0.5f);
    percent_row(ui, "Shade", "Darker toward the bottom of each note.", n.gradient, b.gradient, 1.0f);
    slider_row(ui, "Rim", "Outline thickness in pixels at 1080p.", n.rim_width, b.rim_width, 0, 4, 1, "");
    percent_row(ui, "Rim light", "How much lighter the outline is than the body.", n.rim_lighten, b.rim_lighten, 1.0f);
    percent_row(ui, "Core", "White centre while the note is sounding.", n.core, b.core, 1.0f);
    // Placed after the note rows, so only the label rows depend on `n.show`. The Notes checkbox
    // itself always stays usable.
    Enabled enabled(n.show);
    label_controls(ui, n.labels, b.labels, "note_label", "Names on each falling note.");
}

void keyboard(Ui& ui, themes::Theme& theme, const themes::Theme& base) {
    static constexpr std::array<const char*, 2> kSkins = {"Flat", "Modelled (3D keys)"};
    themes::Keyboard& k = theme.keyboard;
    const themes::Keyboard& b = base.keyboard;
    themes::Framing& f = theme.framing;
    combo_row(ui, "Keys", "Flat keys, or the modelled keyboard.", "keyboard_skin", k.skin, b.skin, kSkins);
    percent_row(ui, "Position", "Moves the keyboard up. Its height stays the same.", f.keyboard_offset,
                base.framing.keyboard_offset, 0.4f);
    // Both rows are drawn before either result is used, so each shows its value from before this
    // pass's correction.
    const bool low_changed = key_row(ui, "Lowest", "The bottom note of the range.", f.key_low, base.framing.key_low);
    const bool high_changed =
        key_row(ui, "Highest", "The top note of the range.", f.key_high, base.framing.key_high);
    if (low_changed || high_changed) {
        // One end dragged past the other pulls it along, then black ends widen outward.
        if (low_changed && f.key_low > f.key_high) {
            f.key_high = f.key_low;
        } else if (high_changed && f.key_high < f.key_low) {
            f.key_low = f.key_high;
        }
        // Runs only after a key row changed, so a stored range nobody touched is never altered
        // here.
        themes::fix_key_range(f.key_low, f.key_high);
    }
    range_line(ui, f, base.framing);
    checkbox_row(ui, "Pedal", k.pedal_lights_keys, b.pedal_lights_keys, "Keys stay lit while the pedal is down.");
    // The flat-only rows are hidden for the modelled skin. Their values stay stored and still
    // count toward `keyboard_modified`.
    if (k.skin == themes::KeyboardSkin::Modelled) {
        small(ui, "The modelled keys carry their own lip, edge and shadow, so those settings are for the flat keys only.");
    } else {
        percent_row(ui, "Lip", "Front lip as a fraction of the key height.", k.lip_height, b.lip_height, 0.5f);
        percent_row(ui, "Lip shade", "How much darker the lip is than the top.", k.lip_darken, b.lip_darken, 1.0f);
        percent_row(ui, "Black edge", "Light on the top edge of a black key.", k.edge_lighten, b.edge_lighten, 1.0f);
        slider_row(ui, "Shadow", "Width of the black-key shadow in pixels at 1080p.", k.shadow_width, b.shadow_width,
                   0, 8, 1, "");
        percent_row(ui, "Darkness", "How dark that shadow is.", k.shadow, b.shadow, 1.0f);
        percent_row(ui, "Pressed light", "How far down a pressed key is lit.", k.flood_height, b.flood_height, 1.0f);
    }
    // Black press and the saber rows apply to both skins.
    percent_row(ui, "Black press", "How much darker a pressed black key is.", k.black_flood_darken,
                b.black_flood_darken, 1.0f);
    slider_row(ui, "Saber", "Saber thickness in pixels at 1080p.", k.strip_width, b.strip_width, 0, 12, 1, "");
    slider_row(ui, "Reach", "How many keys the saber reaches.", k.strip_reach, b.strip_reach, 0, 4, 2, "");
    slider_row(ui, "Haze", "Height of the glow above the saber, in pixels at 1080p.", k.saber_haze, b.saber_haze, 0,
               120, 0, "");
    percent_row(ui, "Fog", "Fog above the saber. A soft cloud, not a stretched picture.", k.saber_wisps,
                b.saber_wisps, 1.0f);
    label_controls(ui, k.labels, b.labels, "key_label", "Names on the keys.");
}

// Includes `fall_seconds` because the Speed row sits in this card although the field lives in
// `framing`. It must cover exactly the fields that `notes_reset` copies.
bool notes_modified(const themes::Theme& theme, const themes::Theme& base) {
    return theme.notes != base.notes || theme.framing.fall_seconds != base.framing.fall_seconds;
}

// Copies the same fields `notes_modified` compares, so after a reset the card reads unmodified.
void notes_reset(themes::Theme& theme, const themes::Theme& base) {
    theme.notes = base.notes;
    theme.framing.fall_seconds = base.framing.fall_seconds;
}

// The keyboard struct plus the framing fields this card edits: offset and key range.
// `fall_seconds` belongs to the Notes card.
bool keyboard_modified(const themes::Theme& theme, const themes::Theme& base) {
    const themes::Framing& f = theme.framing;
    const themes::Framing& b = base.framing;
    return theme.keyboard != base.keyboard || f.keyboard_offset != b.keyboard_offset || f.key_low != b.key_low ||
           f.key_high != b.key_high;
}

// Mirrors `keyboard_modified` field for field.
void keyboard_reset(themes::Theme& theme, const themes::Theme& base) {
    theme.keyboard = base.keyboard;
    theme.framing.keyboard_offset = base.framing.keyboard_offset;
    theme.framing.key_low = base.framing.key_low;
    theme.framing.key_high = base.framing.key_high;
}

}  // namespace desktop::panel
