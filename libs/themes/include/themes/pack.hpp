#pragma once
// The nine built-in presets.

#include <span>
#include <string_view>

#include "themes/theme.hpp"

namespace themes::pack {

struct Preset {
    Theme theme;         // parsed and sanitised
    std::string_view id; // the slug of the theme's name
};

// The presets in list order ("default" first), parsed on the first call.
std::span<const Preset> presets();

// The preset with exactly this identifier, if any.
const Preset* find(std::string_view id);

// The embedded document of each preset, in list order.
struct Text {
    std::string_view id;
    std::string_view toml;
};
std::span<const Text> texts();

}  // namespace themes::pack
