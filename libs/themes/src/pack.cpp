// The built-in preset documents and their one-time parse.
#include "themes/pack.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace themes::pack {
namespace {

// The one built-in that lists every key of each section it contains. The other documents are
// parsed on their own, not layered over this one, so any key they omit takes the Theme type's own
// default rather than the value written here. Each colour is [r, g, b, a], and the reader clamps
// every channel to 0..1.
constexpr std::string_view kDefault = R"(name = "Default"

[framing]
fall_seconds = 3.0
keyboard_offset = 0.0
key_low = 21
key_high = 108

[notes]
shape = "filled"
radius = 0.35
gradient = 0.15
rim_width = 1.0
rim_lighten = 0.4
core = 0.45

[colors]
background = [0.0, 0.0, 0.0, 1.0]
white_key = [0.549, 0.549, 0.565, 1.0]
black_key = [0.078, 0.078, 0.086, 1.0]
glow_strip = [1.0, 1.0, 1.0, 0.25]
pedal_up = [0.2, 0.2, 0.22, 0.8]
pedal_down = [1.0, 0.75, 0.25, 1.0]
live_note = [1.0, 1.0, 1.0, 0.9]
channels = [
  [0.38, 0.65, 1.0, 0.85], [1.0, 0.55, 0.3, 0.85], [0.5, 0.85, 0.45, 0.85], [0.9, 0.45, 0.8, 0.85],
  [1.0, 0.85, 0.3, 0.85], [0.4, 0.85, 0.85, 0.85], [0.85, 0.4, 0.4, 0.85], [0.7, 0.7, 1.0, 0.85],
]

[keyboard]
lip_height = 0.18
lip_darken = 0.12
edge_lighten = 0.25
shadow_width = 2.0
shadow = 0.5
flood_height = 0.7
black_flood_darken = 0.25
strip_width = 3.0
strip_reach = 1.5

[particles]
count = 30
rate = 100.0
rise = 0.5
curl = 0.4
size = 0.16
life = 0.8

[bloom]
threshold = 0.3
strength = 0.9

[ambient]
in_window = false
in_export = true
vignette = 0.3
lane_lines = 0.06
reflection = 0.2
reflection_height = 0.35
margin = 0.06
)";

// Has no [framing] table, so all framing values come from the type's defaults. Its two channel
// colours replace the whole channels list rather than just its first two entries, because the
// reader builds a fresh vector.
constexpr std::string_view kMidnight = R"(name = "Midnight"

[notes]
radius = 0.12
gradient = 0.08
rim_lighten = 0.3
core = 0.4

[colors]
background = [0.0, 0.0, 0.0, 1.0]
white_key = [0.48, 0.48, 0.5, 1.0]
black_key = [0.06, 0.06, 0.07, 1.0]
glow_strip = [1.0, 1.0, 1.0, 0.15]
channels = [[0.2, 0.45, 1.0, 0.9], [0.45, 0.7, 1.0, 0.9]]

[keyboard]
flood_height = 0.5
strip_width = 2.0
strip_reach = 1.0

[particles]
count = 6
rate = 10.0
rise = 0.3
curl = 0.3
size = 0.15
life = 1.2

[bloom]
threshold = 0.35
strength = 0.7

[ambient]
vignette = 0.35
lane_lines = 0.08
)";

// Has no [framing] or [keyboard] table, so both sections keep the type's defaults. [bloom] sets
// only strength, so threshold stays at its default.
constexpr std::string_view kAmber = R"(name = "Amber"

[notes]
rim_lighten = 0.45

[colors]
background = [0.0, 0.0, 0.0, 1.0]
white_key = [0.56, 0.53, 0.5, 1.0]
black_key = [0.09, 0.07, 0.06, 1.0]
glow_strip = [1.0, 0.85, 0.6, 0.3]
channels = [[1.0, 0.6, 0.18, 0.85], [1.0, 0.86, 0.5, 0.85]]

[particles]
count = 24
rate = 60.0
rise = 0.45
curl = 0.5
size = 0.18
life = 1.0

[bloom]
strength = 1.0

[ambient]
vignette = 0.4
lane_lines = 0.05
)";

// Its name slugs to "amber-glass", the id it is listed under, so saving a user preset named "Amber
// glass" is refused as a built-in.
constexpr std::string_view kAmberGlass = R"(name = "Amber glass"

[framing]
fall_seconds = 2.5

[notes]
shape = "outlined"
radius = 0.5
gradient = 0.0
rim_width = 1.5
rim_lighten = 0.7
core = 0.8

[colors]
background = [0.0, 0.0, 0.0, 1.0]
white_key = [0.16, 0.14, 0.13, 1.0]
black_key = [0.04, 0.03, 0.03, 1.0]
glow_strip = [1.0, 0.8, 0.5, 0.35]
channels = [[1.0, 0.62, 0.2, 0.85], [0.35, 0.85, 0.8, 0.85]]

[keyboard]
lip_height = 0.3
lip_darken = 0.3
edge_lighten = 0.5
shadow_width = 4.0
shadow = 0.8
flood_height = 1.0
black_flood_darken = 0.0
strip_width = 5.0
strip_reach = 3.0

[particles]
rate = 60.0
rise = 0.6
curl = 1.0
size = 0.3
life = 1.5

[bloom]
threshold = 0.2
strength = 1.4

[ambient]
in_window = true
in_export = true
vignette = 0.6
lane_lines = 0.12
reflection = 0.4
reflection_height = 0.6
margin = 0.1
)";

// [particles] leaves rise unset, so that one field keeps the Particles default while the others
// are replaced.
constexpr std::string_view kIce = R"(name = "Ice"

[framing]
fall_seconds = 2.8

[notes]
shape = "outlined"
radius = 0.5
gradient = 0.0
rim_width = 1.5
rim_lighten = 0.6
core = 0.9

[colors]
background = [0.0, 0.0, 0.0, 1.0]
white_key = [0.56, 0.57, 0.6, 1.0]
black_key = [0.06, 0.07, 0.09, 1.0]
glow_strip = [0.85, 0.95, 1.0, 0.6]
channels = [[0.75, 0.9, 1.0, 0.9], [0.55, 0.8, 1.0, 0.9]]

[keyboard]
flood_height = 0.6
strip_width = 5.0
strip_reach = 3.0

[particles]
count = 8
rate = 16.0
curl = 0.8
size = 0.25
life = 2.0

[bloom]
threshold = 0.25
strength = 1.3

[ambient]
vignette = 0.35
lane_lines = 0.04
reflection = 0.3
reflection_height = 0.4
)";

// Omits [framing] and the particle rate, which therefore come from the type's defaults rather than
// from the Default document.
constexpr std::string_view kFlame = R"(name = "Flame"

[notes]
gradient = 0.2
rim_lighten = 0.5
core = 0.5

[colors]
background = [0.0, 0.0, 0.0, 1.0]
white_key = [0.5, 0.48, 0.52, 1.0]
black_key = [0.07, 0.06, 0.08, 1.0]
glow_strip = [1.0, 1.0, 1.0, 0.1]
channels = [[0.62, 0.35, 1.0, 0.85], [1.0, 0.55, 0.15, 0.85]]

[keyboard]
flood_height = 0.8
strip_width = 4.0
strip_reach = 2.0

[particles]
count = 40
rise = 0.85
curl = 1.3
size = 0.3
life = 1.5

[bloom]
threshold = 0.28
strength = 1.2

[ambient]
vignette = 0.4
lane_lines = 0.04
reflection = 0.25
)";

// Sets no [notes], [framing] or [particles], so those sections are entirely the type's defaults.
// Among the colours it overrides pedal_up but not pedal_down or live_note.
constexpr std::string_view kLacquer = R"(name = "Lacquer"

[colors]
background = [0.0, 0.0, 0.0, 1.0]
white_key = [0.11, 0.11, 0.12, 1.0]
black_key = [0.025, 0.025, 0.03, 1.0]
glow_strip = [1.0, 1.0, 1.0, 0.35]
pedal_up = [0.1, 0.1, 0.11, 0.8]
channels = [[1.0, 0.8, 0.35, 0.85], [0.75, 0.8, 0.9, 0.85]]

[keyboard]
lip_height = 0.22
lip_darken = 0.45
edge_lighten = 0.9
shadow_width = 3.0
shadow = 0.9
flood_height = 0.9
black_flood_darken = 0.1

[bloom]
strength = 1.0

[ambient]
lane_lines = 0.05
reflection = 0.35
reflection_height = 0.5
)";

// Has no [framing], [particles] or [bloom] table, so those sections keep the type's defaults.
constexpr std::string_view kWalnut = R"(name = "Walnut"

[notes]
radius = 0.3
gradient = 0.2

[colors]
background = [0.0, 0.0, 0.0, 1.0]
white_key = [0.38, 0.23, 0.13, 1.0]
black_key = [0.09, 0.05, 0.03, 1.0]
glow_strip = [1.0, 0.9, 0.7, 0.3]
pedal_up = [0.16, 0.1, 0.06, 0.8]
channels = [[0.95, 0.85, 0.6, 0.85], [0.45, 0.8, 0.7, 0.85]]

[keyboard]
lip_height = 0.2
lip_darken = 0.35
edge_lighten = 0.4
shadow_width = 3.0
shadow = 0.7

[ambient]
vignette = 0.45
lane_lines = 0.05
reflection = 0.25
)";

// [particles] leaves rise unset, and [bloom] sets both of its keys.
constexpr std::string_view kNeon = R"(name = "Neon"

[framing]
fall_seconds = 2.5

[notes]
shape = "outlined"
radius = 0.45
gradient = 0.0
rim_width = 1.5
rim_lighten = 0.5
core = 0.7

[colors]
background = [0.0, 0.0, 0.0, 1.0]
white_key = [0.42, 0.42, 0.45, 1.0]
black_key = [0.05, 0.05, 0.06, 1.0]
glow_strip = [1.0, 1.0, 1.0, 0.2]
channels = [[0.1, 0.95, 1.0, 0.9], [1.0, 0.2, 0.75, 0.9]]

[keyboard]
flood_height = 1.0
black_flood_darken = 0.0
strip_width = 4.0
strip_reach = 2.0

[particles]
count = 18
rate = 40.0
curl = 0.9
size = 0.18
life = 1.0

[bloom]
threshold = 0.22
strength = 1.5

[ambient]
vignette = 0.5
lane_lines = 0.1
reflection = 0.3
)";

// Each id equals slug() of its document's name, which is what lets save refuse those names. This
// array's order is the order presets() reports and the order find searches in.
constexpr Text kTexts[] = {
    {"default", kDefault}, {"midnight", kMidnight}, {"amber", kAmber},     {"amber-glass", kAmberGlass},
    {"ice", kIce},         {"flame", kFlame},       {"lacquer", kLacquer}, {"walnut", kWalnut},
    {"neon", kNeon},
};

// Parses every document in kTexts order. Any failure aborts with the id and the parser's message,
// so presets() only ever yields a complete list.
std::vector<Preset> build() {
    std::vector<Preset> list;
    list.reserve(std::size(kTexts));
    for (const Text& text : kTexts) {
        auto theme = Theme::parse(text.toml);
        if (!theme) {
            // Broken built-in data is a fault of the program itself.
            std::fprintf(stderr, "built-in preset %.*s: %s\n", static_cast<int>(text.id.size()), text.id.data(),
                         theme.error().text().c_str());
            std::abort();
        }
        list.push_back(Preset{std::move(*theme), text.id});
    }
    return list;
}

}  // namespace

// Returns the raw, unparsed documents in listing order.
std::span<const Text> texts() { return kTexts; }

// The span views the static vector, so the span and every pointer returned by find remain valid
// after this call returns.
std::span<const Preset> presets() {
    // Built once, on first use, under the function-local static's guard.
    static const std::vector<Preset> list = build();
    return list;
}

// Matches id exactly and case-sensitively, so "Default" finds nothing. Returns nullptr when no id
// matches.
const Preset* find(std::string_view id) {
    for (const Preset& p : presets())
        if (p.id == id) return &p;
    return nullptr;
}

}  // namespace themes::pack
