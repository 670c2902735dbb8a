#pragma once
// Decimal number parsing that ignores the process locale and accepts only the
// number itself (no blanks, no hexadecimal, nothing after it).

#include <optional>
#include <string_view>

namespace base::number {

// Optional sign, digits with optional fraction and exponent. Overflow gives
// infinity and underflow zero, like a correctly rounded parse. The words for
// infinity and not-a-number parse too; callers refuse them where needed.
std::optional<double> parse_f64(std::string_view text);

// Digits with an optional leading "+", at most `max`.
std::optional<unsigned long long> parse_unsigned(std::string_view text, unsigned long long max);

}  // namespace base::number
