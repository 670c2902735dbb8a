#pragma once
// Reading a decimal number independently of the process locale.
#include <cstdlib>
#include <locale.h>
#include <optional>
#include <string>

namespace themes::detail {

// The whole of `text` as a 64-bit float (nearest), or none when it is no number.
inline std::optional<double> read_double(const std::string& text) {
    static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    char* end = nullptr;
    const double v = c_locale ? strtod_l(text.c_str(), &end, c_locale) : std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
    return v;
}

}  // namespace themes::detail
