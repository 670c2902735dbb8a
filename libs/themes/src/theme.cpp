// Theme defaults, sanitising and the theme document writer.
#include <algorithm>
#include <cmath>

#include "themes/theme.hpp"

namespace themes {

// Each word() returns the word for one named enumerator and the other word for every other value,
// so any value still writes a word; the LabelInk one gives "outline" for anything but White and
// Black.
std::string_view word(NoteShape v) { return v == NoteShape::Outlined ? "outlined" : "filled"; }
std::string_view word(LabelNames v) { return v == LabelNames::Solfege ? "solfege" : "pitch"; }
std::string_view word(LabelInk v) {
    return v == LabelInk::White ? "white" : v == LabelInk::Black ? "black" : "outline";
}
std::string_view word(KeyboardSkin v) { return v == KeyboardSkin::Modelled ? "modelled" : "flat"; }
std::string_view word(ParticleStyle v) { return v == ParticleStyle::Flame ? "flame" : "plume"; }

// A fresh vector on each call: sanitized() fills an empty channel list from it, and
// default_stops() takes its first two entries.
std::vector<Rgba> Colors::default_channels() {
    return {
        {0.38f, 0.65f, 1.0f, 0.85f}, {1.0f, 0.55f, 0.3f, 0.85f}, {0.5f, 0.85f, 0.45f, 0.85f},
        {0.9f, 0.45f, 0.8f, 0.85f},  {1.0f, 0.85f, 0.3f, 0.85f}, {0.4f, 0.85f, 0.85f, 0.85f},
        {0.85f, 0.4f, 0.4f, 0.85f},  {0.7f, 0.7f, 1.0f, 0.85f},
    };
}

// The first two default channels, so an empty stop list becomes a two-stop gradient.
std::vector<Rgba> Colors::default_stops() {
    auto channels = default_channels();
    return {channels[0], channels[1]};
}

// Moves each end one step outward when its key's bit is set in the mask: low goes down by one and
// high goes up by one. The result is kept only when low <= high and high <= 127; otherwise both
// fall back to 21 and 108. For example, low 60 and high 40 give 21 and 108, because low still
// exceeds high after the step. The work is done in unsigned copies, so high + 1 cannot wrap the
// 8-bit field.
void fix_key_range(std::uint8_t& low, std::uint8_t& high) {
    // True when bit key % 12 of the mask is set, so the test repeats every twelve keys.
    auto black = [](unsigned key) { return ((0x54Au >> (key % 12)) & 1u) != 0; };
    unsigned lo = low, hi = high;
    if (black(lo)) lo -= 1;
    if (black(hi)) {
        // A set bit at 255 returns the fallback range at once instead of stepping past the largest
        // 8-bit value.
        if (hi == 255) {
            low = 21;
            high = 108;
            return;
        }
        hi += 1;
    }
    if (lo <= hi && hi <= 127) {
        low = static_cast<std::uint8_t>(lo);
        high = static_cast<std::uint8_t>(hi);
    } else {
        low = 21;
        high = 108;
    }
}

namespace {

// A non-finite value (NaN or either infinity) takes the replacement, not the nearer bound: a +inf
// radius becomes 0.35, not 0.5. Finite values are clamped into [low, high], and every call here
// passes low below high.
template <typename F>
void clamp(F& value, F low, F high, F replacement) {
    if (!std::isfinite(value))
        value = replacement;
    else
        value = std::min(std::max(value, low), high);
}

// Both label blocks share one size range, 8 to 48, with 18 as the replacement.
void clamp_labels(Labels& l) { clamp(l.size, 8.0f, 48.0f, 18.0f); }

}  // namespace

// The lvalue form sanitises a copy and leaves this theme unchanged.
Theme Theme::sanitized() const& { return Theme(*this).sanitized(); }

// The theme is moved out of *this, so the rvalue it is called on is left moved-from.
Theme Theme::sanitized() && {
    Theme t = std::move(*this);
    // The replacement of each non-finite value is the field's default.
    const Framing fd;
    clamp(t.framing.fall_seconds, 0.5, 10.0, fd.fall_seconds);
    clamp(t.framing.keyboard_offset, 0.0f, 0.4f, fd.keyboard_offset);
    fix_key_range(t.framing.key_low, t.framing.key_high);

    Notes& n = t.notes;
    clamp(n.radius, 0.0f, 0.5f, 0.35f);
    clamp(n.gradient, 0.0f, 1.0f, 0.15f);
    clamp(n.rim_width, 0.0f, 4.0f, 1.0f);
    clamp(n.rim_lighten, 0.0f, 1.0f, 0.4f);
    clamp(n.core, 0.0f, 1.0f, 0.45f);
    clamp_labels(n.labels);

    Colors& c = t.colors;
    // After these four steps channels is non-empty and stops holds 2 to 8 colours. An empty list
    // gets two defaults, a long list keeps its first eight, and a single stop is doubled, so [red]
    // becomes [red, red].
    if (c.channels.empty()) c.channels = Colors::default_channels();
    if (c.stops.empty()) c.stops = Colors::default_stops();
    if (c.stops.size() > 8) c.stops.resize(8);
    if (c.stops.size() == 1) c.stops.push_back(c.stops.front());

    Keyboard& k = t.keyboard;
    clamp(k.lip_height, 0.0f, 0.5f, 0.18f);
    clamp(k.lip_darken, 0.0f, 1.0f, 0.12f);
    clamp(k.edge_lighten, 0.0f, 1.0f, 0.25f);
    clamp(k.shadow_width, 0.0f, 8.0f, 2.0f);
    clamp(k.shadow, 0.0f, 1.0f, 0.5f);
    clamp(k.flood_height, 0.0f, 1.0f, 0.7f);
    clamp(k.black_flood_darken, 0.0f, 1.0f, 0.25f);
    clamp(k.strip_width, 0.0f, 12.0f, 3.0f);
    clamp(k.strip_reach, 0.0f, 4.0f, 1.5f);
    clamp(k.saber_haze, 0.0f, 120.0f, 28.0f);
    clamp(k.saber_wisps, 0.0f, 1.0f, 0.6f);
    clamp_labels(k.labels);

    Particles& p = t.particles;
    // count is unsigned, so it needs only an upper cap.
    p.count = std::min<std::uint32_t>(p.count, 2000);
    clamp(p.rate, 0.0f, 4000.0f, 100.0f);
    clamp(p.rise, 0.0f, 1.0f, 0.5f);
    clamp(p.curl, 0.0f, 2.0f, 0.4f);
    clamp(p.size, 0.02f, 1.0f, 0.16f);
    clamp(p.life, 0.2f, 3.0f, 0.8f);
    clamp(p.rise_vary, 0.0f, 1.0f, 1.0f);
    clamp(p.curl_vary, 0.0f, 1.0f, 1.0f);
    clamp(p.size_vary, 0.0f, 1.0f, 1.0f);
    clamp(p.life_vary, 0.0f, 1.0f, 1.0f);

    clamp(t.bloom.threshold, 0.0f, 1.0f, 0.3f);
    clamp(t.bloom.strength, 0.0f, 3.0f, 0.9f);

    Ambient& a = t.ambient;
    clamp(a.vignette, 0.0f, 1.0f, 0.3f);
    clamp(a.lane_lines, 0.0f, 1.0f, 0.06f);
    clamp(a.reflection, 0.0f, 1.0f, 0.2f);
    clamp(a.reflection_height, 0.0f, 1.0f, 0.35f);
    clamp(a.margin, 0.0f, 0.3f, 0.06f);
    return t;
}

namespace {

// Appends one TOML line per call to out; keys are written bare, so callers pass only bare-key
// names.
struct Writer {
    std::string out;

    // Every header starts with a line break, and the previous line already ends in one, so a blank
    // line separates sections.
    void header(std::string_view path) {
        out += "\n[";
        out += path;
        out += "]\n";
    }
    void key(std::string_view k) {
        out += k;
        out += " = ";
    }
    // The float overload of format_float prints the shortest digits that read back as the same
    // float, so a field holding 0.1f is written as 0.1 and not as a longer double expansion.
    void f32(std::string_view k, float v) {
        key(k);
        out += toml::format_float(v);
        out += '\n';
    }
    void f64(std::string_view k, double v) {
        key(k);
        out += toml::format_float(v);
        out += '\n';
    }
    void integer(std::string_view k, std::uint64_t v) {
        key(k);
        out += std::to_string(v);
        out += '\n';
    }
    void boolean(std::string_view k, bool v) {
        key(k);
        out += v ? "true\n" : "false\n";
    }
    // v goes between the quotes as it is, unlike the theme's name, which goes through toml::quote;
    // it is given only fixed words from word().
    void text(std::string_view k, std::string_view v) {
        key(k);
        out += '"';
        out += v;
        out += "\"\n";
    }
    // Rgba::serialize writes a four-element array with each channel as the shortest digits of its
    // float.
    void colour(std::string_view k, const Rgba& c) {
        key(k);
        out += c.serialize();
        out += '\n';
    }
    void colours(std::string_view k, const std::vector<Rgba>& list) {
        key(k);
        out += '[';
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i) out += ", ";
            out += list[i].serialize();
        }
        out += "]\n";
    }
    // Writes a header of its own, so any key written after this call would land in the labels
    // table; that is why each section ends with its labels.
    void labels(std::string_view path, const Labels& l) {
        header(path);
        boolean("show", l.show);
        text("names", word(l.names));
        text("ink", word(l.ink));
        f32("size", l.size);
    }
};

}  // namespace

// The name comes before any header because TOML puts every key after a header into that header's
// table. It alone goes through toml::quote, since it is free text.
std::string Theme::to_toml() const {
    Writer w;
    w.key("name");
    w.out += toml::quote(name);
    w.out += '\n';

    w.header("framing");
    w.f64("fall_seconds", framing.fall_seconds);
    w.f32("keyboard_offset", framing.keyboard_offset);
    // The 8-bit keys go through the std::uint64_t overload, so they print as numbers, not
    // characters.
    w.integer("key_low", framing.key_low);
    w.integer("key_high", framing.key_high);

    w.header("notes");
    w.text("shape", word(notes.shape));
    w.f32("radius", notes.radius);
    w.f32("gradient", notes.gradient);
    w.f32("rim_width", notes.rim_width);
    w.f32("rim_lighten", notes.rim_lighten);
    w.f32("core", notes.core);
    w.boolean("show", notes.show);
    w.labels("notes.labels", notes.labels);

    w.header("colors");
    w.colour("background", colors.background);
    w.colour("white_key", colors.white_key);
    w.colour("black_key", colors.black_key);
    w.colour("glow_strip", colors.glow_strip);
    w.colour("pedal_up", colors.pedal_up);
    w.colour("pedal_down", colors.pedal_down);
    w.colour("live_note", colors.live_note);
    w.colours("channels", colors.channels);
    w.boolean("gradient", colors.gradient);
    w.colours("stops", colors.stops);

    w.header("keyboard");
    w.text("skin", word(keyboard.skin));
    w.f32("lip_height", keyboard.lip_height);
    w.f32("lip_darken", keyboard.lip_darken);
    w.f32("edge_lighten", keyboard.edge_lighten);
    w.f32("shadow_width", keyboard.shadow_width);
    w.f32("shadow", keyboard.shadow);
    w.f32("flood_height", keyboard.flood_height);
    w.f32("black_flood_darken", keyboard.black_flood_darken);
    w.f32("strip_width", keyboard.strip_width);
    w.f32("strip_reach", keyboard.strip_reach);
    w.f32("saber_haze", keyboard.saber_haze);
    w.f32("saber_wisps", keyboard.saber_wisps);
    w.boolean("pedal_lights_keys", keyboard.pedal_lights_keys);
    w.labels("keyboard.labels", keyboard.labels);

    w.header("particles");
    w.text("style", word(particles.style));
    w.integer("count", particles.count);
    w.f32("rate", particles.rate);
    w.f32("rise", particles.rise);
    w.f32("curl", particles.curl);
    w.f32("size", particles.size);
    w.f32("life", particles.life);
    w.f32("rise_vary", particles.rise_vary);
    w.f32("curl_vary", particles.curl_vary);
    w.f32("size_vary", particles.size_vary);
    w.f32("life_vary", particles.life_vary);

    w.header("bloom");
    w.f32("threshold", bloom.threshold);
    w.f32("strength", bloom.strength);

    w.header("ambient");
    w.boolean("in_window", ambient.in_window);
    w.boolean("in_export", ambient.in_export);
    w.f32("vignette", ambient.vignette);
    w.f32("lane_lines", ambient.lane_lines);
    w.f32("reflection", ambient.reflection);
    w.f32("reflection_height", ambient.reflection_height);
    w.f32("margin", ambient.margin);
    return std::move(w.out);
}

}  // namespace themes
