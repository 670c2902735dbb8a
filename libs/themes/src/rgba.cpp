#include "themes/rgba.hpp"

#include <cmath>
#include <cstdlib>

#include "base/number.hpp"

namespace themes::rgba {

double shortest(float value) {
    if (!std::isfinite(value)) return static_cast<double>(value);
    // The writer's text of the 32-bit value has the fewest digits that name it;
    // read as a 64-bit value, it prints the same digits again.
    const auto read = base::number::parse_f64(toml::format_float(value));
    return read ? *read : static_cast<double>(value);
}

std::string Rgba::serialize() const {
    std::string out = "[";
    const float channels[4] = {r, g, b, a};
    for (int i = 0; i < 4; ++i) {
        if (i) out += ", ";
        out += toml::format_float(shortest(channels[i]));
    }
    out += "]";
    return out;
}

}  // namespace themes::rgba
