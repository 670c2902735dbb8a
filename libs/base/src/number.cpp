#include "base/number.hpp"

#include <cstdlib>
#include <locale.h>
#include <string>

namespace base::number {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

bool lower_equal(std::string_view text, std::string_view word) {
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}

// The unsigned body of a decimal float: digits with an optional fraction (at
// least one digit in all) and an optional exponent, or the words infinity and
// not-a-number in any case ("nan(...)" included). Hexadecimal, blanks and a
// second sign are refused before the C library sees the text.
bool decimal(std::string_view s) {
    if (lower_equal(s, "inf") || lower_equal(s, "infinity") || lower_equal(s, "nan")) return true;
    if (s.size() > 4 && lower_equal(s.substr(0, 4), "nan(") && s.back() == ')') {
        for (char c : s.substr(4, s.size() - 5))
            if (!(digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) return false;
        return true;
    }
    std::size_t i = 0, digits = 0;
    while (i < s.size() && digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exponent = 0;
        while (i < s.size() && digit(s[i])) ++i, ++exponent;
        if (exponent == 0) return false;
    }
    return i == s.size();
}

}  // namespace

std::optional<double> parse_f64(std::string_view text) {
    std::string_view body = text;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
    if (!decimal(body)) return std::nullopt;
    // strtod in the C locale rounds correctly and gives infinity on overflow and
    // zero (or a subnormal) on underflow; the grammar above already holds, so the
    // whole text is read. (libc++ 16, used by the fuzz build, has no float from_chars.)
    static const locale_t c_locale = ::newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    const std::string copy(text);
    char* end = nullptr;
    const double value = c_locale ? ::strtod_l(copy.c_str(), &end, c_locale) : std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

std::optional<unsigned long long> parse_unsigned(std::string_view text, unsigned long long max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned long long value = 0;
    for (const char c : text) {
        if (!digit(c)) return std::nullopt;
        const unsigned d = static_cast<unsigned>(c - '0');
        if (d > max || value > (max - d) / 10) return std::nullopt;  // value * 10 + d > max, without overflow
        value = value * 10 + d;
    }
    return value;
}

}  // namespace base::number
