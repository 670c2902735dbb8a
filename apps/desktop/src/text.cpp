/*
 * Checks and repairs UTF-8 and reads numbers strictly. `sequence` measures one well-formed UTF-8
 * sequence at the front of a view; `lossy` and `valid_utf8` walk a buffer with it. `parse_f64` and
 * `parse_unsigned` accept only text that is wholly a number.
 */
#include "desktop/text.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

namespace desktop::text {
namespace {

// Length of the valid UTF-8 sequence at the front of `s`, or 0 when it is invalid.
std::size_t sequence(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    std::size_t n;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
    else return 0;
    // A lead byte whose continuation bytes run past the end counts as invalid, so a cut-off tail
    // is repaired rather than read out of range.
    if (s.size() < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), code points past 0x10FFFF (F4
    // 90 80 80 gives 0x110000) and UTF-16 surrogates; two-byte overlongs are already excluded by
    // refusing C0 and C1 as lead bytes.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

}  // namespace

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t n = sequence(bytes);
        if (n == 0) {
            // One U+FFFD per bad byte, then decoding resumes at the next byte, so "\xC3(" becomes
            // U+FFFD followed by "(".
            out += "\xEF\xBF\xBD";
            bytes.remove_prefix(1);
        } else {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        }
    }
    return out;
}

bool valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t n = sequence(bytes);
        if (n == 0) return false;
        bytes.remove_prefix(n);
    }
    return true;
}

std::optional<double> parse_f64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string_view body = text;
    bool negative = false;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // from_chars takes no sign of its own beyond '-', so the sign is applied here.
    if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    // Trailing text fails the whole parse: "1.5x" gives nullopt, not 1.5.
    if (end != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Overflow reads as infinity and underflow as zero, like a correctly rounded parse.
        bool exp_negative = false;
        if (auto e = body.find_first_of("eE"); e != std::string_view::npos) exp_negative = body[e + 1] == '-';
        // For example, "1e400" reads as infinity and "-1e-400" as negative zero.
        value = exp_negative ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<unsigned long long> parse_unsigned(std::string_view text, unsigned long long max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // Only digits reach from_chars, so "-1" and "+" alone are refused; "256" with max 255 also
    // gives nullopt.
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    unsigned long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

}  // namespace desktop::text
