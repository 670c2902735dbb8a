#pragma once
// Key geometry in white-key units: where each key of a range lies, and its colour.

#include <cstdint>

namespace render::keyboard {

// Width of a black key in white-key units, and half of it.
inline constexpr float kBlackWidth = 0.5829787f;
inline constexpr float kBlackHalf = 0.29148936f;
// Length of a black key as a share of the keyboard height.
inline constexpr float kBlackLength = 0.6333333f;

struct KeyShape {
    float x = 0.0f;      // left edge
    float width = 0.0f;  // 1 for a white key, kBlackWidth for a black key
    bool black = false;

    bool operator==(const KeyShape&) const = default;
};

// Bit (p mod 12) of 0x54A marks C#, D#, F#, G# and A#.
constexpr bool is_black(unsigned key) { return ((0x54Au >> (key % 12)) & 1u) != 0; }

// Number of white keys among low, low + 1, ..., key - 1 (0 when key <= low).
unsigned whites_before(unsigned low, unsigned key);

// Number of white keys in low..high (0 when high < low).
unsigned white_count(unsigned low, unsigned high);

// Geometry of one key of the range that starts at `low`.
KeyShape key_shape(unsigned low, unsigned key);

}  // namespace render::keyboard
