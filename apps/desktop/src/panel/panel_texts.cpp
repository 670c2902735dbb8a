// Texts of the row widgets and the readers of typed notes and colours.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "desktop/panel/widgets.hpp"
#include "base/text.hpp"

namespace desktop::panel {
namespace {

// Pitch-class names indexed 0 to 11 from C, sharps only; note_text reads them.
constexpr std::array<const char*, 12> kPitch = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<int> hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// Maps a 0..1 channel to a byte: NaN gives 0, out-of-range values are clamped, and the result is
// rounded, so 0.5 gives 127.5, which rounds to 128.
std::uint8_t to_byte(float c) {
    if (std::isnan(c)) return 0;
    return static_cast<std::uint8_t>(std::round(std::clamp(static_cast<double>(c), 0.0, 1.0) * 255.0));
}

}  // namespace

std::string note_text(int note) {
    // Keeps the pitch class in 0..11 for negative notes too: note -1 gives pc 11 and octave (-1 -
    // 11) / 12 - 1 = -2, so "B-2"; note 60 gives "C4".
    const int pc = ((note % 12) + 12) % 12;
    const int octave = (note - pc) / 12 - 1;
    return fmt::format("{}{}", kPitch[static_cast<std::size_t>(pc)], octave);
}

// Takes either a plain number or a sharp-only name with a signed octave, case-insensitively; flats
// and other spellings give nothing.
std::optional<double> parse_note_name(std::string_view typed) {
    const std::string t(base::text::trim(typed));
    // A plain number 0..255: a note below 128, otherwise nothing.
    {
        std::string_view digits = t;
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        if (!digits.empty() && std::all_of(digits.begin(), digits.end(), is_digit)) {
            // Leading zeros are allowed; anything over 255 is not a number of this kind.
            unsigned value = 0;
            bool small = true;
            for (char c : digits) {
                value = value * 10 + static_cast<unsigned>(c - '0');
                // Stops once past 255, so "300" falls through to the name reader, where split is 0
                // and the result is nothing; "200" is refused here, and "+60" gives 60.
                if (value > 255) {
                    small = false;
                    break;
                }
            }
            if (small) return value < 128 ? std::optional<double>(value) : std::nullopt;
        }
    }
    std::string upper = t;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // The octave starts at the first '-' or digit, so "C#4" splits into "C#" and "4" and "C-1"
    // into "C" and "-1"; text starting with either has no name and is refused.
    const std::size_t split = upper.find_first_of("-0123456789");
    if (split == std::string::npos || split == 0) return std::nullopt;
    const std::string_view name = std::string_view(upper).substr(0, split);
    const std::string_view octave = std::string_view(upper).substr(split);

    // Each base is the note of octave 0, matching note_text: C4 gives 12 + 12 * 4 = 60, and C-1
    // gives 0.
    int base = -1;
    if (name.size() == 1) {
        switch (name[0]) {
            case 'A': base = 21; break;
            case 'B': base = 23; break;
            case 'C': base = 12; break;
            case 'D': base = 14; break;
            case 'E': base = 16; break;
            case 'F': base = 17; break;
            case 'G': base = 19; break;
            default: break;
        }
    } else if (name == "C#") base = 13;
    else if (name == "D#") base = 15;
    else if (name == "F#") base = 18;
    else if (name == "G#") base = 20;
    else if (name == "A#") base = 22;
    if (base < 0) return std::nullopt;

    std::string_view body = octave;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // The digits-only check refuses a second sign; a magnitude too large for 64 bits fails in
    // from_chars.
    if (body.empty() || !std::all_of(body.begin(), body.end(), is_digit)) return std::nullopt;
    std::int64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude);
    if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
    const std::int64_t oct = negative ? -magnitude : magnitude;
    if (oct < std::numeric_limits<std::int32_t>::min() || oct > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    const std::int64_t n = base + 12 * oct;
    // Only MIDI notes 0..127 are kept, so "G9" (19 + 108 = 127) passes and "G#9" does not.
    if (n < 0 || n > 127) return std::nullopt;
    return static_cast<double>(n);
}

std::optional<themes::rgba::Rgba> parse_hex(std::string_view typed, float alpha) {
    std::string t(base::text::trim(typed));
    // Any number of leading '#' is dropped.
    const std::size_t first = t.find_first_not_of('#');
    t = first == std::string::npos ? std::string() : t.substr(first);
    if (t.empty()) return std::nullopt;
    // Three digits are doubled, so "f80" reads as "ff8800".
    if (t.size() == 3) t = {t[0], t[0], t[1], t[1], t[2], t[2]};
    if (t.size() != 6 && t.size() != 8) return std::nullopt;
    // Alpha comes from `alpha` unless eight digits give a fourth byte, and it goes through a byte
    // either way, so it comes back in steps of 1/255.
    std::array<std::uint8_t, 4> bytes{0, 0, 0, to_byte(alpha)};
    for (std::size_t i = 0; i < t.size(); i += 2) {
        const auto hi = hex_digit(t[i]), lo = hex_digit(t[i + 1]);
        if (!hi || !lo) return std::nullopt;
        bytes[i / 2] = static_cast<std::uint8_t>(*hi * 16 + *lo);
    }
    return themes::rgba::Rgba{bytes[0] / 255.0f, bytes[1] / 255.0f, bytes[2] / 255.0f, bytes[3] / 255.0f};
}

std::string hex_text(const themes::rgba::Rgba& colour) {
    // Always "#" and six uppercase digits; alpha is left out.
    return fmt::format("#{:02X}{:02X}{:02X}", to_byte(colour.r), to_byte(colour.g), to_byte(colour.b));
}

std::string percent_text(float value) {
    // The float's shortest fixed-notation text, with the point moved two places.
    std::array<char, 64> buf{};
    // Moving the point in the text keeps the float's shortest digits: 0.125 gives whole "0" and
    // frac "12500", then "012" and "500", then "12.5"; 1.0 gives "100".
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", value * 100.0f);
    std::string s(buf.data(), end);
    std::string sign;
    if (!s.empty() && s.front() == '-') {
        sign = "-";
        s.erase(0, 1);
    }
    const std::size_t dot = s.find('.');
    std::string whole = dot == std::string::npos ? s : s.substr(0, dot);
    std::string frac = dot == std::string::npos ? "" : s.substr(dot + 1);
    frac += "00";
    whole += frac.substr(0, 2);
    frac.erase(0, 2);
    while (whole.size() > 1 && whole.front() == '0') whole.erase(0, 1);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    // Drops the sign of zero, so -0.0 reads "0".
    if (whole == "0" && frac.empty()) sign.clear();
    return sign + whole + (frac.empty() ? "" : "." + frac);
}

std::string slider_reset_text(float def, int decimals, std::string_view suffix) {
    // A negative digit count is taken as zero; (0.5, 2, "x") gives "Reset to 0.50x".
    return fmt::format("Reset to {:.{}f}{}", def, std::max(decimals, 0), suffix);
}

}  // namespace desktop::panel
