#pragma once
// Small text helpers for bytes that came from the operating system.

#include <optional>
#include <string>
#include <string_view>

namespace desktop::text {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

bool valid_utf8(std::string_view bytes);

// A decimal floating-point number as the command line and the hooks accept it:
// optional sign, digits with optional fraction and exponent, nothing around it.
// Infinity and not-a-number words parse; callers reject them where needed.
std::optional<double> parse_f64(std::string_view text);

// An unsigned decimal with an optional leading "+" and digits only, at most `max`.
std::optional<unsigned long long> parse_unsigned(std::string_view text, unsigned long long max);

}  // namespace desktop::text
