#pragma once
// The theme: the whole look of the picture as plain data, its TOML reading and
// writing, sanitising and copying into the renderer.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "themes/rgba.hpp"
#include "themes/toml.hpp"

namespace render::scene {
struct Scene;
}
namespace render::painter {
class Painter;
}

namespace themes {

using rgba::Rgba;

enum class NoteShape : std::uint8_t { Filled, Outlined };
enum class LabelNames : std::uint8_t { Pitch, Solfege };
enum class LabelInk : std::uint8_t { Outline, White, Black };
enum class KeyboardSkin : std::uint8_t { Flat, Modelled };
enum class ParticleStyle : std::uint8_t { Plume, Flame };

// The lower-case TOML word of each value.
std::string_view word(NoteShape v);
std::string_view word(LabelNames v);
std::string_view word(LabelInk v);
std::string_view word(KeyboardSkin v);
std::string_view word(ParticleStyle v);

struct Framing {
    double fall_seconds = 3.0;
    float keyboard_offset = 0.0f;
    std::uint8_t key_low = 21;
    std::uint8_t key_high = 108;
    bool operator==(const Framing&) const = default;
};

struct Labels {
    bool show = false;
    LabelNames names = LabelNames::Pitch;
    LabelInk ink = LabelInk::Outline;
    float size = 18.0f;
    bool operator==(const Labels&) const = default;
};

struct Notes {
    NoteShape shape = NoteShape::Filled;
    float radius = 0.35f;
    float gradient = 0.15f;
    float rim_width = 1.0f;
    float rim_lighten = 0.4f;
    float core = 0.45f;
    bool show = true;
    Labels labels;
    bool operator==(const Notes&) const = default;
};

struct Colors {
    Rgba background{0.0f, 0.0f, 0.0f, 1.0f};
    Rgba white_key{0.549f, 0.549f, 0.565f, 1.0f};
    Rgba black_key{0.078f, 0.078f, 0.086f, 1.0f};
    Rgba glow_strip{1.0f, 1.0f, 1.0f, 0.25f};
    Rgba pedal_up{0.2f, 0.2f, 0.22f, 0.8f};
    Rgba pedal_down{1.0f, 0.75f, 0.25f, 1.0f};
    Rgba live_note{1.0f, 1.0f, 1.0f, 0.9f};
    std::vector<Rgba> channels = default_channels();
    bool gradient = false;
    std::vector<Rgba> stops = default_stops();

    // The renderer's default palette: eight channel colours, and its first two as stops.
    static std::vector<Rgba> default_channels();
    static std::vector<Rgba> default_stops();

    // Lengths first, then colour by colour.
    bool operator==(const Colors&) const = default;
};

struct Keyboard {
    KeyboardSkin skin = KeyboardSkin::Flat;
    float lip_height = 0.18f;
    float lip_darken = 0.12f;
    float edge_lighten = 0.25f;
    float shadow_width = 2.0f;
    float shadow = 0.5f;
    float flood_height = 0.7f;
    float black_flood_darken = 0.25f;
    float strip_width = 3.0f;
    float strip_reach = 1.5f;
    float saber_haze = 28.0f;
    float saber_wisps = 0.6f;
    bool pedal_lights_keys = false;
    Labels labels;
    bool operator==(const Keyboard&) const = default;
};

struct Particles {
    ParticleStyle style = ParticleStyle::Plume;
    std::uint32_t count = 30;
    float rate = 100.0f;
    float rise = 0.5f;
    float curl = 0.4f;
    float size = 0.16f;
    float life = 0.8f;
    float rise_vary = 1.0f;
    float curl_vary = 1.0f;
    float size_vary = 1.0f;
    float life_vary = 1.0f;
    bool operator==(const Particles&) const = default;
};

struct Bloom {
    float threshold = 0.3f;
    float strength = 0.9f;
    bool operator==(const Bloom&) const = default;
};

struct Ambient {
    bool in_window = false;
    bool in_export = true;
    float vignette = 0.3f;
    float lane_lines = 0.06f;
    float reflection = 0.2f;
    float reflection_height = 0.35f;
    float margin = 0.06f;
    bool operator==(const Ambient&) const = default;
};

// A reader error; its text is what the user or the log sees.
using Error = toml::Error;

struct Theme {
    std::string name = "Default";
    Framing framing;
    Notes notes;
    Colors colors;
    Keyboard keyboard;
    Particles particles;
    Bloom bloom;
    Ambient ambient;

    // Field by field: the name byte for byte, numbers by value (NaN equals nothing).
    bool operator==(const Theme&) const = default;

    // Reads a whole theme document and sanitises the result.
    static std::expected<Theme, Error> parse(std::string_view text);
    // Reads a theme from a TOML value already in memory; does not sanitise.
    static std::expected<Theme, Error> deserialize(toml::Value value);
    static std::expected<Theme, Error> from_table(toml::Table table);

    // Every number inside its range, a valid key range, a palette and 2..8 stops.
    Theme sanitized() const&;
    Theme sanitized() &&;

    // The theme document: every key of every record, in record order.
    std::string to_toml() const;

    // Copies the look into the renderer's scene parameters.
    void apply(render::scene::Scene& scene) const;
    // Copies the particle and bloom settings into a painter.
    void apply_effects(render::painter::Painter& painter) const;
};

// The key range rule: a black end key widened outward by one; anything that is
// not low <= high <= 127 afterwards becomes 21..108.
void fix_key_range(std::uint8_t& low, std::uint8_t& high);

}  // namespace themes
