/*
 * Draws the performance overlay as flat quads. text renders strings in a seven-segment style, one
 * quad per lit segment. Hud::build lays out a background panel, the FPS line, percentile rows for
 * CPU and optional GPU times, the quad count, and a bar graph of recent frame times under a budget
 * line. Everything is appended to the caller's vector, the panel first, and all sizes derive from
 * the scale s: a character cell is s wide and 2s tall and advances by 1.3s.
 */
#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "render/hud.hpp"

namespace render::hud {

namespace {

// Segment bits: a top, b upper right, c lower right, d bottom, e lower left,
// f upper left, g middle.
std::uint8_t segments(char32_t c) {
    // Characters without an entry return 0, so they draw nothing but still advance; the spaces
    // used for alignment in the layout strings take this path.
    switch (c) {
        case U'-': return 64;
        case U'0': return 63;
        case U'1': case U'I': return 6;
        case U'2': return 91;
        case U'3': return 79;
        case U'4': return 102;
        case U'5': case U'S': return 109;
        case U'6': return 125;
        case U'7': return 7;
        case U'8': return 127;
        case U'9': return 111;
        case U'A': return 119;
        case U'C': return 57;
        case U'E': return 121;
        case U'F': return 113;
        case U'G': return 61;
        case U'H': return 118;
        case U'L': return 56;
        case U'N': return 84;  // lower-case n shape
        case U'O': return 92;  // lower-case o shape
        case U'P': return 115;
        case U'U': return 62;
        default: return 0;
    }
}

// Next code point of UTF-8 text; a malformed byte counts as one character of its own.
char32_t next_char(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the sequence length; a continuation byte or an invalid lead gives
    // 0.
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    // For a lead byte only the low 7 - len bits carry data, e.g. 0x7F >> 2 = 0x1F for a two-byte
    // sequence.
    char32_t c = len == 1 ? b0 : b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            // On a bad continuation only the lead byte is consumed, so the next call resumes at
            // the byte that broke the sequence.
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3F);
    }
    i += len;
    return c;
}

quads::Instance flat(float x, float y, float w, float h, const scene::Color& colour) {
    quads::Instance q;
    q.pos = {x, y};
    q.size = {w, h};
    q.color = colour;
    return q;
}

}  // namespace

void text(std::string_view str, const scene::Color& colour, std::vector<quads::Instance>& out, float x, float y,
          float s) {
    const float t = 0.18f * s;
    for (std::size_t i = 0; i < str.size();) {
        char32_t c = next_char(str, i);
        // Lower-case ASCII letters are folded to upper case before the table lookup, so "n" draws
        // the N entry.
        if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
        if (c == U'.') {
            // The decimal point is a small square at the bottom of the cell and advances only
            // 0.6s, keeping numbers such as 16.67 compact.
            out.push_back(flat(x + 0.35f * s, y + 2.0f * s - 0.22f * s, 0.22f * s, 0.22f * s, colour));
            x += 0.6f * s;
            continue;
        }
        const std::uint8_t bits = segments(c);
        // In bit order a..g.
        const quads::Instance segs[7] = {
            flat(x, y, s, t, colour),                         // a
            flat(x + s - t, y, t, s, colour),                 // b
            flat(x + s - t, y + s, t, s, colour),             // c
            flat(x, y + 2.0f * s - t, s, t, colour),          // d
            flat(x, y + s, t, s, colour),                     // e
            flat(x, y, t, s, colour),                         // f
            flat(x, y + s - t / 2.0f, s, t, colour),          // g
        };
        for (int b = 0; b < 7; ++b)
            if (bits & (1u << b)) out.push_back(segs[b]);
        x += 1.3f * s;
    }
}

void Hud::build(const Stats& stats, const FrameTimes& times, std::vector<quads::Instance>& out) const {
    const float s = scale;
    const float ox = origin[0], oy = origin[1];
    const auto b = static_cast<float>(bars);
    const float rows = stats.gpu ? 5.0f : 4.0f;

    // The panel is as wide as the larger of 26 character advances and the bar graph (bars * s /
    // 3), plus s on each side; its height covers the text lines, the 5s graph and 3s of margins.
    out.push_back(flat(ox, oy, std::max(26.0f * s * 1.3f, s * b / 3.0f) + 2.0f * s,
                       rows * s * 2.6f + 5.0f * s + 3.0f * s, panel));

    const float x = ox + s;
    // Values start five character advances in, past the row labels.
    const float v = x + 1.3f * (5.0f * s);
    const float first = oy + s;
    const float advance = 2.6f * s;
    int line = 0;
    auto line_y = [&] { return first + static_cast<float>(line) * advance; };

    hud::text(fmt::format("{:5.1f} FPS", stats.fps), this->text, out, v, line_y(), s);
    ++line;
    hud::text("     P50   P95   HI   ", label, out, x, line_y(), s);
    ++line;
    auto row = [&](std::string_view name, const Summary& sum) {
        hud::text(name, label, out, x, line_y(), s);
        hud::text(fmt::format("{:5.2f} {:5.2f} {:5.2f}", sum.p50, sum.p95, sum.max), this->text, out, v, line_y(), s);
        ++line;
    };
    row("CPU", stats.cpu);
    if (stats.gpu) row("GPU", *stats.gpu);
    hud::text("n", label, out, x, line_y(), s);
    hud::text(fmt::format("{:5}", stats.quads), this->text, out, v, line_y(), s);

    // The graph's baseline is one line below the quad count row, plus s of gap and the 5s graph
    // height, so bars grow upward from it.
    const float base = line_y() + advance + s + 5.0f * s;
    // k maps milliseconds to height so that 33.3 ms fills the full 5s; at s = 10, k is about 1.5
    // and 16.7 ms gives a bar about 25 units tall.
    const float k = 5.0f * s / 33.3f;
    const float pitch = s / 3.0f;
    out.push_back(flat(x, base - k * budget_ms, b * pitch, 1.0f, label));

    const std::size_t shown = std::min(bars, times.samples.size());
    // Only the newest `bars` samples are drawn, oldest at the left.
    auto it = times.samples.end() - static_cast<std::ptrdiff_t>(shown);
    for (std::size_t i = 0; i < shown; ++i, ++it) {
        const float ms = *it;
        // NaN passes the clamp unchanged and is not over budget. Written as max then
        // min so that a scale below 0.2 (an empty range) is not undefined behaviour.
        const float h = std::min(std::max(k * ms, 1.0f), 5.0f * s);
        out.push_back(flat(x + static_cast<float>(i) * pitch, base - h, pitch - 1.0f, h,
                           ms > budget_ms ? over_budget : bar));
    }
}

}  // namespace render::hud
