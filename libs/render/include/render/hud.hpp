#pragma once
// Frame-time rings and their percentile summary, and the heads-up display that
// draws them over the scene as plain quads.

#include <array>
#include <cstddef>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "render/quads.hpp"
#include "render/scene.hpp"

namespace render::hud {

// Median, 95th percentile and maximum of a ring, in milliseconds.
struct Summary {
    std::size_t count = 0;
    float p50 = 0.0f;
    float p95 = 0.0f;
    float max = 0.0f;

    bool operator==(const Summary&) const = default;
};

// The most recent frame times in milliseconds, oldest first.
class FrameTimes {
public:
    // A capacity of 0 is raised to 1 so that a push always keeps the newest sample.
    explicit FrameTimes(std::size_t capacity);

    // Appends one time, dropping the oldest when the ring is full.
    void push(float ms);

    // Sorts a copy by the total order of floats (NaN included); the ring is untouched.
    Summary summary() const;

    std::deque<float> samples;
    std::size_t capacity;
};

// What the shell hands to each display build.
struct Stats {
    std::optional<Summary> gpu;  // present whenever a GPU timer exists, even with an empty ring
    Summary cpu;
    std::size_t quads = 0;  // the painter's quads before the display's own
    float fps = 0.0f;
};

// The display's style; all positions in output pixels, y down. The defaults are
// the values the shell uses.
struct Hud {
    scene::Color text{0.95f, 0.95f, 0.95f, 1.0f};       // frame rate and numbers
    scene::Color label{0.6f, 0.6f, 0.6f, 1.0f};         // header, row names, budget line
    scene::Color panel{0.0f, 0.0f, 0.0f, 0.55f};        // backing panel
    scene::Color bar{0.4f, 0.8f, 0.5f, 1.0f};           // frame within budget
    scene::Color over_budget{1.0f, 0.35f, 0.3f, 1.0f};  // frame over budget
    std::array<float, 2> origin{12.0f, 12.0f};          // top-left corner of the panel
    std::size_t bars = 120;                             // most bars drawn
    float scale = 9.0f;                                 // glyph width; glyphs are twice as tall
    float budget_ms = 1000.0f / 60.0f;

    // Appends the panel, the statistics lines, the budget line and one bar per
    // recent sample of `times` (oldest first) to `quads`.
    void build(const Stats& stats, const FrameTimes& times, std::vector<quads::Instance>& quads) const;
};

// Appends the seven-segment quads of `text` with the top-left corner of its first
// glyph at (x, y); glyphs are `scale` wide and twice as tall. Letters without a
// seven-segment form (and spaces) draw nothing but still advance.
void text(std::string_view text, const scene::Color& colour, std::vector<quads::Instance>& quads, float x,
          float y, float scale);

}  // namespace render::hud
