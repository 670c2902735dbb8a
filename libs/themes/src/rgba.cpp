#include "themes/rgba.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/number.hpp"

namespace themes::rgba {

double shortest(float value) {
    if (!std::isfinite(value)) return static_cast<double>(value);
    char buf[128];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf - 1, value, std::chars_format::fixed);
    if (ec != std::errc{}) return static_cast<double>(value);
    const auto read = base::number::parse_f64(std::string_view(buf, static_cast<std::size_t>(end - buf)));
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
