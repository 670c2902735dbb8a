/*
 * Turns a key number into a short label of glyph indices and lays such a label out as text quads.
 * glyphs() picks the key's pitch-class entry from the letter or the solfège table, and append()
 * emits one instance per glyph, centred on a point.
 */
#include "render/labels.hpp"

#include <algorithm>
#include <array>

namespace render::labels {

namespace {

struct Name {
    std::array<std::uint8_t, 4> glyphs;
    std::uint8_t count;
};

// By key modulo 12: C, C#, D, D#, E, F, F#, G, G#, A, A#, B.
constexpr Name kLetters[12] = {
    {{2}, 1},    {{2, 7}, 2}, {{3}, 1}, {{3, 7}, 2}, {{4}, 1},    {{5}, 1},
    {{5, 7}, 2}, {{6}, 1},    {{6, 7}, 2}, {{0}, 1}, {{0, 7}, 2}, {{1}, 1},
};
constexpr Name kSolfege[12] = {
    {{8, 9}, 2},      {{8, 9, 7}, 3},      {{10, 11}, 2}, {{10, 11, 7}, 3},
    {{12, 13}, 2},    {{14, 15}, 2},       {{14, 15, 7}, 3}, {{16, 9, 17}, 3},
    {{16, 9, 17, 7}, 4}, {{17, 15}, 2},    {{17, 15, 7}, 3}, {{18, 13}, 2},
};

}  // namespace

std::span<const std::uint8_t> glyphs(unsigned key, bool solfege) {
    // Through a pointer: a conditional over the two arrays themselves may copy them.
    const Name* table = solfege ? kSolfege : kLetters;
    // Keys wrap onto the twelve entries, so key 61 gives entry 1.
    const Name& name = table[key % 12];
    return {name.glyphs.data(), name.count};
}

void append(std::vector<quads::Instance>& out, std::span<const std::uint8_t> glyphs, float size,
            float available, float cx, float cy, std::uint8_t ink) {
    const std::size_t n = glyphs.size();
    if (n == 0) return;
    float c = size / 7.0f;
    float g = 5.0f * c;
    // Each glyph advances g + c = 6c, and its cell is 7c wide and 9c tall. With size 14 and two
    // glyphs, c = 2, g = 10 and total = 22; if only 11 is available both shrink by half, so the
    // label fills exactly that width.
    const float total = static_cast<float>(n - 1) * c + static_cast<float>(n) * g;
    if (total > available) {
        c = c * available / total;
        g = g * available / total;
    }
    float cursor = cx - std::min(available, total) / 2.0f;
    const float top = cy - 9.0f * c / 2.0f;
    for (std::uint8_t glyph : glyphs) {
        out.push_back(quads::Instance{{cursor - c, top},
                                      {7.0f * c, 9.0f * c},
                                      {1.0f, 1.0f, 1.0f, 1.0f},
                                      quads::TEXT | quads::NO_BLOOM,
                                      {static_cast<float>(ink), 0.0f, static_cast<float>(glyph)}});
        cursor = cursor + g + c;
    }
}

}  // namespace render::labels
