#include "render/keyboard.hpp"

namespace render::keyboard {

namespace {

// Whites in 0..n-1 for n >= 0, counted per octave (7 whites in every 12 keys).
unsigned whites_below(unsigned n) {
    unsigned count = (n / 12) * 7;
    for (unsigned p = n - n % 12; p < n; ++p) {
        if (!is_black(p)) ++count;
    }
    return count;
}

// Centre offset (A - B) of a black key from the boundary between its white neighbours,
// computed in 32-bit floats from the stored A values so the result matches bit for bit.
float black_offset(unsigned key) {
    switch (key % 12) {
        case 1: return 0.90000004f - 1.0f;   // C#
        case 3: return 2.1000001f - 2.0f;    // D#
        case 6: return 0.8571429f - 1.0f;    // F#
        case 8: return 2.0f - 2.0f;          // G#
        default: return 3.1428573f - 3.0f;   // A#
    }
}

}  // namespace

unsigned whites_before(unsigned low, unsigned key) {
    if (key <= low) return 0;
    return whites_below(key) - whites_below(low);
}

unsigned white_count(unsigned low, unsigned high) {
    if (high < low) return 0;
    return whites_before(low, high + 1);
}

KeyShape key_shape(unsigned low, unsigned key) {
    const float before = static_cast<float>(whites_before(low, key));
    if (!is_black(key)) return KeyShape{before, 1.0f, false};
    const float x = before + black_offset(key) - kBlackHalf;
    return KeyShape{x, kBlackWidth, true};
}

}  // namespace render::keyboard
