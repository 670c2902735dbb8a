#pragma once
// A colour of four 32-bit floats in 0..1 and its TOML form.

#include <expected>
#include <string>

#include "themes/toml.hpp"

namespace themes::rgba {

struct Rgba {
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
    float a = 0.0f;

    // Channel by channel as floats: NaN equals nothing, -0 equals +0.
    bool operator==(const Rgba&) const = default;

    // Writes "[r, g, b, a]", each channel through `shortest`.
    std::string serialize() const;
};

// The 64-bit float nearest to the shortest decimal that names the 32-bit value,
// so that writing it as a 64-bit float prints that short decimal again.
double shortest(float value);

}  // namespace themes::rgba
