#pragma once
// Name labels drawn with the quad shader's 5 x 7 glyph font: the glyphs of a key's
// name and their fitting into a width.

#include <cstdint>
#include <span>
#include <vector>

#include "render/quads.hpp"

namespace render::labels {

// Glyph numbers of the name of `key` (letter names, or Do, Re, Mi... with solfege).
std::span<const std::uint8_t> glyphs(unsigned key, bool solfege);

// Appends one TEXT quad per glyph: size S px, centred on (cx, cy), scaled down to
// exactly `available` px when wider. Each quad is a 7 x 9 cell grid around its glyph.
void append(std::vector<quads::Instance>& out, std::span<const std::uint8_t> glyphs, float size,
            float available, float cx, float cy, std::uint8_t ink);

}  // namespace render::labels
