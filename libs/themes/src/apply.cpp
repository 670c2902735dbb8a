// Copying a theme into the renderer's scene parameters.
#include "render/scene.hpp"
#include "themes/theme.hpp"

namespace themes {
namespace {

// Channels carry over in the same order: r, g, b, a.
render::scene::Color color(const Rgba& c) { return {c.r, c.g, c.b, c.a}; }

// Converts a palette entry by entry, keeping its order and length; an empty list gives an empty
// list.
std::vector<render::scene::Color> colors(const std::vector<Rgba>& list) {
    std::vector<render::scene::Color> out;
    out.reserve(list.size());
    for (const Rgba& c : list) out.push_back(color(c));
    return out;
}

render::scene::LabelStyle label_style(const Labels& l) {
    render::scene::LabelStyle s;
    s.size = l.size;
    // The cast relies on the enumerator order of LabelInk, so reordering that enum changes which
    // ink the renderer draws.
    s.ink = static_cast<std::uint8_t>(l.ink);  // outline 0, white 1, black 2
    s.show = l.show;
    // Only Solfege sets the flag; Pitch leaves it false.
    s.solfege = l.names == LabelNames::Solfege;
    return s;
}

}  // namespace

// The theme is const, so an unsanitised key range is corrected on local copies. For example, a low
// key of 22 (a black key) widens outward to 21, and a range with low above high becomes 21..108.
void Theme::apply(render::scene::Scene& scene) const {
    scene.fall_seconds = framing.fall_seconds;
    scene.keyboard_height = 0.2f;  // no theme key sets it
    scene.keyboard_offset = framing.keyboard_offset;
    // A range edited since the last sanitising is corrected here, not in the theme.
    std::uint8_t low = framing.key_low, high = framing.key_high;
    fix_key_range(low, high);
    scene.key_low = low;
    scene.key_high = high;

    scene.white_key = color(colors.white_key);
    scene.black_key = color(colors.black_key);
    scene.glow_strip = color(colors.glow_strip);
    scene.pedal_up = color(colors.pedal_up);
    scene.pedal_down = color(colors.pedal_down);
    scene.live_note = color(colors.live_note);
    // The qualified name is needed because the member `colors` hides the free function inside this
    // member function.
    scene.channels = themes::colors(colors.channels);

    scene.outlined = notes.shape == NoteShape::Outlined;
    scene.radius = notes.radius;
    scene.gradient = notes.gradient;
    scene.rim_width = notes.rim_width;
    scene.rim_lighten = notes.rim_lighten;
    scene.core = notes.core;
    scene.show_notes = notes.show;

    scene.note_labels = label_style(notes.labels);
    scene.key_labels = label_style(keyboard.labels);
    // Stops are copied as they stand, so an unsanitised theme passes any stop count through.
    scene.color_by_pitch = colors.gradient;
    scene.stops = themes::colors(colors.stops);

    scene.lip_height = keyboard.lip_height;
    scene.lip_darken = keyboard.lip_darken;
    scene.edge_lighten = keyboard.edge_lighten;
    scene.shadow_width = keyboard.shadow_width;
    scene.shadow = keyboard.shadow;
    scene.flood_height = keyboard.flood_height;
    scene.black_flood_darken = keyboard.black_flood_darken;
    scene.strip_width = keyboard.strip_width;
    scene.strip_reach = keyboard.strip_reach;
    scene.saber_haze = keyboard.saber_haze;
    scene.saber_wisps = keyboard.saber_wisps;
    scene.pedal_lights_keys = keyboard.pedal_lights_keys;
    // Only the Modelled skin sets this; Flat leaves it false.
    scene.modelled = keyboard.skin == KeyboardSkin::Modelled;
}

}  // namespace themes
