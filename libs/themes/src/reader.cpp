// Reading a theme from TOML: the same rules for a parsed document (text form)
// and for a table built in memory (table form).
#include <array>
#include <cfloat>
#include <limits>
#include <cmath>
#include <optional>

#include "base/text.hpp"
#include "source_line.hpp"
#include "themes/theme.hpp"

namespace themes {
namespace {

using toml::Array;
using toml::Table;
using toml::Value;
using Kind = Value::Kind;

// Text is a document parsed from source (Theme::parse); Table is a value built in memory
// (Theme::deserialize). The two differ in how a date-time reads, in error wording for words, and
// in whether overlong record arrays are rejected.
enum class Form { Text, Table };

// A read failure. The path grows as the fault returns up through the nested records, and where
// points at the offending value.
struct Fault {
    std::string message;
    std::vector<std::string> path;  // innermost key first
    toml::Position where;
};

template <typename T>
using Read = std::expected<T, Fault>;

// Starts a fault at a value with an empty key path. Callers append keys as the fault propagates.
Fault fault(const Value& at, std::string message) { return Fault{std::move(message), {}, at.where}; }

// How an error names the value it found.
std::string found(const Value& v, Form form) {
    // Formats the kind and literal quoted in "invalid type" and "invalid value" messages. For
    // example, an integer 300 gives "integer `300`".
    switch (v.kind()) {
        case Kind::String: return "string " + base::text::quoted(*v.as_string());
        case Kind::Integer: return "integer `" + std::to_string(*v.as_integer()) + "`";
        // Wide integers are shown by their source text, and those that need 128 bits are tagged
        // "as i128" or "as u128".
        case Kind::WideInteger: {
            const auto& w = *v.as_wide_integer();
            switch (w.fits) {
                case toml::WideInteger::Fits::Unsigned64: return "integer `" + w.text + "`";
                case toml::WideInteger::Fits::Signed128: return "integer `" + w.text + "` as i128";
                case toml::WideInteger::Fits::Unsigned128: return "integer `" + w.text + "` as u128";
            }
            return {};
        }
        case Kind::Float: return "floating point `" + toml::format_float(*v.as_float()) + "`";
        case Kind::Boolean: return std::string("boolean `") + (*v.as_boolean() ? "true" : "false") + "`";
        case Kind::Array: return "sequence";
        case Kind::Table: return "map";
        // A date-time is named "map" in text form but shown as its quoted text in table form.
        case Kind::DateTime:
            return form == Form::Text ? "map" : "string " + base::text::quoted(v.as_date_time()->text);
        case Kind::Unrepresentable: return v.as_unrepresentable()->text;
    }
    return {};
}

// A literal no value can hold fails with its own message whatever was expected.
std::optional<Fault> unrepresentable(const Value& v) {
    // The unrepresentable literal's own message takes precedence over any type message the caller
    // would build.
    if (const auto* u = v.as_unrepresentable()) return fault(v, u->message);
    return std::nullopt;
}

// Builds "invalid type: <found>, expected <expected>", unless the value is unrepresentable.
Fault invalid_type(const Value& v, Form form, std::string_view expected) {
    if (auto f = unrepresentable(v)) return *f;
    return fault(v, "invalid type: " + found(v, form) + ", expected " + std::string(expected));
}

// True only for wide integers that do not fit 64 unsigned bits.
bool wide_128(const Value& v) {
    const auto* w = v.as_wide_integer();
    return w && w->fits != toml::WideInteger::Fits::Unsigned64;
}

constexpr std::string_view kF64 = "a 64-bit float";
constexpr std::string_view kF32 = "a 32-bit float";
constexpr std::string_view kU8 = "an unsigned 8-bit integer";
constexpr std::string_view kU32 = "an unsigned 32-bit integer";
constexpr std::string_view kColour = "a colour as [r, g, b, a] with each channel between 0 and 1";

// A value under a key that is not read is still walked whole: a number that
// cannot be represented fails the read all the same.
std::optional<Fault> walk_skipped(const Value& v, Form form) {
    // Only 128-bit integers and unrepresentable literals fail here. Arrays and tables are searched
    // depth-first, and the first bad element ends the search. Table keys are added to the path,
    // but array indices are not.
    if (wide_128(v) || v.as_unrepresentable()) return invalid_type(v, form, "any value");
    if (const Array* a = v.as_array())
        for (const Value& e : *a)
            if (auto f = walk_skipped(e, form)) return f;
    if (const Table* t = v.as_table())
        for (const auto& [k, e] : *t)
            if (auto f = walk_skipped(e, form)) {
                f->path.push_back(k);
                return f;
            }
    return std::nullopt;
}

Read<std::string> read_string(const Value& v, Form form) {
    if (const auto* s = v.as_string()) return *s;
    return std::unexpected(invalid_type(v, form, "a string"));
}

Read<bool> read_bool(const Value& v, Form form) {
    if (const auto* b = v.as_boolean()) return *b;
    return std::unexpected(invalid_type(v, form, "a boolean"));
}

// Accepts floats, 64-bit integers and wide integers that fit 64 unsigned bits. Any 128-bit value
// yields nullopt, and so does a non-number.
std::optional<double> number(const Value& v) {
    if (const auto* d = v.as_float()) return *d;
    if (const auto* i = v.as_integer()) return static_cast<double>(*i);
    if (const auto* w = v.as_wide_integer(); w && w->fits == toml::WideInteger::Fits::Unsigned64)
        return static_cast<double>(w->u64);
    return std::nullopt;
}

Read<double> read_f64(const Value& v, Form form) {
    if (auto d = number(v)) return *d;
    return std::unexpected(invalid_type(v, form, kF64));
}

// Rounds to the nearest 32-bit float; beyond its range an infinity of that sign.
float narrow(double d) {
    // Finite doubles beyond FLT_MAX are handled here because converting an out-of-range double to
    // float is undefined in C++. Example: 1e39 becomes +INFINITY. Infinities and NaN fail isfinite
    // and are cast directly.
    if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX)) {
        // Halfway between FLT_MAX and the next power of two rounds up to infinity.
        const bool to_inf = std::fabs(d) >= 0x1.ffffffp127;
        const float big = to_inf ? INFINITY : FLT_MAX;
        return d < 0 ? -big : big;
    }
    return static_cast<float>(d);
}

Read<float> read_f32(const Value& v, Form form) {
    // Integers convert straight to the nearest float, while doubles go through narrow so that huge
    // values become infinities.
    if (const auto* i = v.as_integer()) return static_cast<float>(*i);
    if (const auto* w = v.as_wide_integer(); w && w->fits == toml::WideInteger::Fits::Unsigned64)
        return static_cast<float>(w->u64);
    if (const auto* d = v.as_float()) return narrow(*d);
    return std::unexpected(invalid_type(v, form, kF32));
}

// A negative or too-large integer is reported as an "invalid value" (right type, wrong range).
// Example: key_low = 300 as uint8 gives "invalid value: integer `300`, expected an unsigned 8-bit
// integer". Any wide integer that fits 64 unsigned bits is rejected the same way.
template <typename U>
Read<U> read_unsigned(const Value& v, Form form, std::string_view expected) {
    constexpr std::uint64_t max = std::numeric_limits<U>::max();
    if (const auto* i = v.as_integer()) {
        if (*i >= 0 && static_cast<std::uint64_t>(*i) <= max) return static_cast<U>(*i);
        return std::unexpected(fault(v, "invalid value: " + found(v, form) + ", expected " + std::string(expected)));
    }
    if (const auto* w = v.as_wide_integer(); w && w->fits == toml::WideInteger::Fits::Unsigned64)
        return std::unexpected(fault(v, "invalid value: " + found(v, form) + ", expected " + std::string(expected)));
    return std::unexpected(invalid_type(v, form, expected));
}

// The matched word's index is cast to E, so each word array's order must match its enum's order.
// The value may be a string, or a table with exactly one key whose value is an empty array or
// empty table.
template <typename E, std::size_t N>
Read<E> read_word(const Value& v, Form form, const std::array<std::string_view, N>& words) {
    auto expected_words = [&] {
        std::string s;
        // Two words read "`a` or `b`". More read "one of `a`, `b`, `c`", as for kInk: "one of
        // `outline`, `white`, `black`".
        if (N == 2) return "`" + std::string(words[0]) + "` or `" + std::string(words[1]) + "`";
        s = "one of ";
        for (std::size_t i = 0; i < N; ++i) {
            if (i) s += ", ";
            s += "`" + std::string(words[i]) + "`";
        }
        return s;
    };
    auto match = [&](const std::string& s) -> Read<E> {
        for (std::size_t i = 0; i < N; ++i)
            if (s == words[i]) return static_cast<E>(i);
        return std::unexpected(fault(v, "unknown variant `" + s + "`, expected " + expected_words()));
    };
    if (const auto* s = v.as_string()) return match(*s);
    if (const Table* t = v.as_table()) {
        if (t->empty()) return std::unexpected(fault(v, "wanted exactly 1 element, found 0 elements"));
        if (t->size() > 1) return std::unexpected(fault(v, "wanted exactly 1 element, more than 1 element"));
        const auto& [key, inner] = *t->begin();
        auto chosen = match(key);
        if (!chosen) return chosen;
        // Checked before the shape of inner, so an unrepresentable number anywhere inside it
        // reports its own message first.
        if (const Value* u = toml::find_unrepresentable(inner)) return std::unexpected(*unrepresentable(*u));
        if (const Array* a = inner.as_array()) {
            if (!a->empty()) return std::unexpected(fault(inner, "expected empty array"));
        } else if (const Table* it = inner.as_table()) {
            if (!it->empty()) return std::unexpected(fault(inner, "expected empty table"));
        } else {
            // Kinds not listed in the switch below are reported as "datetime".
            const char* kind = "datetime";
            switch (inner.kind()) {
                case Kind::String: kind = "string"; break;
                case Kind::Integer:
                case Kind::WideInteger: kind = "integer"; break;
                case Kind::Float: kind = "float"; break;
                case Kind::Boolean: kind = "boolean"; break;
                default: break;
            }
            return std::unexpected(fault(inner, std::string("expected table, found ") + kind));
        }
        return chosen;
    }
    if (auto f = unrepresentable(v)) return std::unexpected(*f);
    if (form == Form::Text) return std::unexpected(fault(v, "wanted string or table"));
    return std::unexpected(fault(v, "invalid type: unit variant, expected string only"));
}

// A colour channel: any number, read as a 64-bit float.
Read<double> read_channel(const Value& v, Form form) { return read_f64(v, form); }

// Needs exactly four finite numbers, then clamps each to 0..1. Example: [2, 0.5, -1, 1] gives {1,
// 0.5, 0, 1}, and [1, 0, 0] gives "invalid length 3, expected …".
Read<Rgba> read_colour(const Value& v, Form form) {
    const Array* a = v.as_array();
    if (!a) return std::unexpected(invalid_type(v, form, kColour));
    double c[4];
    for (std::size_t i = 0; i < 4; ++i) {
        if (i >= a->size())
            return std::unexpected(
                fault(v, "invalid length " + std::to_string(a->size()) + ", expected " + std::string(kColour)));
        auto n = read_channel((*a)[i], form);
        if (!n) return std::unexpected(n.error());
        // TOML allows inf and nan as floats; both are rejected here instead of being clamped.
        if (!std::isfinite(*n)) return std::unexpected(fault(v, "colour channel is not a number"));
        c[i] = *n;
    }
    // The fifth element is read before the length error is built, so a fifth value that is itself
    // invalid reports its own error instead.
    if (a->size() > 4) {
        auto n = read_channel((*a)[4], form);
        if (!n) return std::unexpected(n.error());
        return std::unexpected(fault(v, "invalid length 5, expected " + std::string(kColour)));
    }
    // Clamped in 64 bits; a negative zero stays negative zero.
    auto clamp = [](double x) { return static_cast<float>(x < 0.0 ? 0.0 : x > 1.0 ? 1.0 : x); };
    return Rgba{clamp(c[0]), clamp(c[1]), clamp(c[2]), clamp(c[3])};
}

// An empty array gives an empty list. The first bad colour fails the whole read, and its fault
// carries no element index.
Read<std::vector<Rgba>> read_colours(const Value& v, Form form) {
    const Array* a = v.as_array();
    if (!a) return std::unexpected(invalid_type(v, form, "a sequence"));
    std::vector<Rgba> out;
    out.reserve(a->size());
    for (const Value& e : *a) {
        auto c = read_colour(e, form);
        if (!c) return std::unexpected(c.error());
        out.push_back(*c);
    }
    return out;
}

// One field of a record: its key and how to read a value into the record.
template <typename R>
struct Field {
    std::string_view key;
    std::optional<Fault> (*read)(R& record, const Value& v, Form form);
};

// Assigns the field only on success, so a failed read leaves the record's default in place.
template <typename R, typename T>
std::optional<Fault> store(T& field, Read<T> r) {
    if (!r) return r.error();
    field = std::move(*r);
    return std::nullopt;
}

// #name turns the member name into the key, so each TOML key must spell its C++ member exactly.
// The reader expression uses the lambda's v and form. The lambda captures nothing, so it converts
// to the plain function pointer Field holds.
#define FIELD(R, name, reader)                                                                   \
    Field<R> {                                                                                   \
        #name, [](R& rec, const Value& v, Form form) -> std::optional<Fault> {                   \
            return store<R>(rec.name, reader);                                                   \
        }                                                                                        \
    }

// Reads a record from a table, an array (values in key order) or, in the text
// form, a date-time (the defaults). Unset fields keep the record's defaults.
template <typename R, std::size_t N>
Read<R> read_record(const Value& v, Form form, const std::array<Field<R>, N>& fields, std::string_view expected) {
    R record{};
    if (const Table* t = v.as_table()) {
        for (const auto& [key, value] : *t) {
            const Field<R>* field = nullptr;
            for (const auto& f : fields)
                if (f.key == key) field = &f;
            std::optional<Fault> f = field ? field->read(record, value, form) : walk_skipped(value, form);
            if (f) {
                f->path.push_back(key);
                return std::unexpected(std::move(*f));
            }
        }
        return record;
    }
    if (const Array* a = v.as_array()) {
        // Array elements fill fields by position. In table form an array longer than the field
        // list is rejected; in text form the extra elements are only walked. Example: bloom =
        // [0.3, 0.9, 5] ignores the 5 in text form, but in table form gives "invalid length 3,
        // expected fewer elements in array".
        if (form == Form::Table && a->size() > N)
            return std::unexpected(
                fault(v, "invalid length " + std::to_string(a->size()) + ", expected fewer elements in array"));
        for (std::size_t i = 0; i < a->size(); ++i) {
            std::optional<Fault> f = i < N ? fields[i].read(record, (*a)[i], form) : walk_skipped((*a)[i], form);
            if (f) {
                // Faults from extra, unnamed elements carry no key.
                if (i < N) f->path.push_back(std::string(fields[i].key));
                return std::unexpected(std::move(*f));
            }
        }
        return record;
    }
    // A date-time in text form yields a record of defaults.
    if (v.as_date_time() && form == Form::Text) return record;
    return std::unexpected(invalid_type(v, form, expected));
}

// Position in each array is the enum value read_word produces, so reordering these arrays changes
// what the stored values mean.
constexpr std::array<std::string_view, 2> kShape{"filled", "outlined"};
constexpr std::array<std::string_view, 2> kNames{"pitch", "solfege"};
constexpr std::array<std::string_view, 3> kInk{"outline", "white", "black"};
constexpr std::array<std::string_view, 2> kSkin{"flat", "modelled"};
constexpr std::array<std::string_view, 2> kStyle{"plume", "flame"};

// Field order is also the array-form order. Example: framing = [2.5] sets only fall_seconds, and
// framing = [2.5, 0, 300] fails on key_low.
Read<Framing> read_framing(const Value& v, Form form) {
    static const std::array<Field<Framing>, 4> fields{
        FIELD(Framing, fall_seconds, read_f64(v, form)),
        FIELD(Framing, keyboard_offset, read_f32(v, form)),
        FIELD(Framing, key_low, read_unsigned<std::uint8_t>(v, form, kU8)),
        FIELD(Framing, key_high, read_unsigned<std::uint8_t>(v, form, kU8)),
    };
    return read_record(v, form, fields, "struct Framing");
}

// Read by both notes.labels and keyboard.labels, so the same rules apply at both places.
Read<Labels> read_labels(const Value& v, Form form) {
    static const std::array<Field<Labels>, 4> fields{
        FIELD(Labels, show, read_bool(v, form)),
        FIELD(Labels, names, (read_word<LabelNames>(v, form, kNames))),
        FIELD(Labels, ink, (read_word<LabelInk>(v, form, kInk))),
        FIELD(Labels, size, read_f32(v, form)),
    };
    return read_record(v, form, fields, "struct Labels");
}

Read<Notes> read_notes(const Value& v, Form form) {
    static const std::array<Field<Notes>, 8> fields{
        FIELD(Notes, shape, (read_word<NoteShape>(v, form, kShape))),
        FIELD(Notes, radius, read_f32(v, form)),
        FIELD(Notes, gradient, read_f32(v, form)),
        FIELD(Notes, rim_width, read_f32(v, form)),
        FIELD(Notes, rim_lighten, read_f32(v, form)),
        FIELD(Notes, core, read_f32(v, form)),
        FIELD(Notes, show, read_bool(v, form)),
        FIELD(Notes, labels, read_labels(v, form)),
    };
    return read_record(v, form, fields, "struct Notes");
}

Read<Colors> read_colors(const Value& v, Form form) {
    // Every colour goes through read_colour's clamp; channels and stops replace their whole lists.
    static const std::array<Field<Colors>, 10> fields{
        FIELD(Colors, background, read_colour(v, form)),
        FIELD(Colors, white_key, read_colour(v, form)),
        FIELD(Colors, black_key, read_colour(v, form)),
        FIELD(Colors, glow_strip, read_colour(v, form)),
        FIELD(Colors, pedal_up, read_colour(v, form)),
        FIELD(Colors, pedal_down, read_colour(v, form)),
        FIELD(Colors, live_note, read_colour(v, form)),
        FIELD(Colors, channels, read_colours(v, form)),
        FIELD(Colors, gradient, read_bool(v, form)),
        FIELD(Colors, stops, read_colours(v, form)),
    };
    return read_record(v, form, fields, "struct Colors");
}

Read<Keyboard> read_keyboard(const Value& v, Form form) {
    static const std::array<Field<Keyboard>, 14> fields{
        FIELD(Keyboard, skin, (read_word<KeyboardSkin>(v, form, kSkin))),
        FIELD(Keyboard, lip_height, read_f32(v, form)),
        FIELD(Keyboard, lip_darken, read_f32(v, form)),
        FIELD(Keyboard, edge_lighten, read_f32(v, form)),
        FIELD(Keyboard, shadow_width, read_f32(v, form)),
        FIELD(Keyboard, shadow, read_f32(v, form)),
        FIELD(Keyboard, flood_height, read_f32(v, form)),
        FIELD(Keyboard, black_flood_darken, read_f32(v, form)),
        FIELD(Keyboard, strip_width, read_f32(v, form)),
        FIELD(Keyboard, strip_reach, read_f32(v, form)),
        FIELD(Keyboard, saber_haze, read_f32(v, form)),
        FIELD(Keyboard, saber_wisps, read_f32(v, form)),
        FIELD(Keyboard, pedal_lights_keys, read_bool(v, form)),
        FIELD(Keyboard, labels, read_labels(v, form)),
    };
    return read_record(v, form, fields, "struct Keyboard");
}

Read<Particles> read_particles(const Value& v, Form form) {
    static const std::array<Field<Particles>, 11> fields{
        FIELD(Particles, style, (read_word<ParticleStyle>(v, form, kStyle))),
        FIELD(Particles, count, read_unsigned<std::uint32_t>(v, form, kU32)),
        FIELD(Particles, rate, read_f32(v, form)),
        FIELD(Particles, rise, read_f32(v, form)),
        FIELD(Particles, curl, read_f32(v, form)),
        FIELD(Particles, size, read_f32(v, form)),
        FIELD(Particles, life, read_f32(v, form)),
        FIELD(Particles, rise_vary, read_f32(v, form)),
        FIELD(Particles, curl_vary, read_f32(v, form)),
        FIELD(Particles, size_vary, read_f32(v, form)),
        FIELD(Particles, life_vary, read_f32(v, form)),
    };
    return read_record(v, form, fields, "struct Particles");
}

Read<Bloom> read_bloom(const Value& v, Form form) {
    static const std::array<Field<Bloom>, 2> fields{
        FIELD(Bloom, threshold, read_f32(v, form)),
        FIELD(Bloom, strength, read_f32(v, form)),
    };
    return read_record(v, form, fields, "struct Bloom");
}

Read<Ambient> read_ambient(const Value& v, Form form) {
    static const std::array<Field<Ambient>, 7> fields{
        FIELD(Ambient, in_window, read_bool(v, form)),
        FIELD(Ambient, in_export, read_bool(v, form)),
        FIELD(Ambient, vignette, read_f32(v, form)),
        FIELD(Ambient, lane_lines, read_f32(v, form)),
        FIELD(Ambient, reflection, read_f32(v, form)),
        FIELD(Ambient, reflection_height, read_f32(v, form)),
        FIELD(Ambient, margin, read_f32(v, form)),
    };
    return read_record(v, form, fields, "struct Ambient");
}

Read<Theme> read_theme(const Value& v, Form form) {
    // The root document is read as a record itself, so a top-level key outside these eight is
    // walked and otherwise ignored.
    static const std::array<Field<Theme>, 8> fields{
        FIELD(Theme, name, read_string(v, form)),
        FIELD(Theme, framing, read_framing(v, form)),
        FIELD(Theme, notes, read_notes(v, form)),
        FIELD(Theme, colors, read_colors(v, form)),
        FIELD(Theme, keyboard, read_keyboard(v, form)),
        FIELD(Theme, particles, read_particles(v, form)),
        FIELD(Theme, bloom, read_bloom(v, form)),
        FIELD(Theme, ambient, read_ambient(v, form)),
    };
    return read_record(v, form, fields, "struct Theme");
}

// The path is stored innermost first and joined outermost first with dots. Example: {"radius",
// "notes"} gives "notes.radius".
std::string joined(const std::vector<std::string>& innermost_first) {
    std::string out;
    for (auto it = innermost_first.rbegin(); it != innermost_first.rend(); ++it) {
        if (!out.empty()) out += '.';
        out += *it;
    }
    return out;
}

}  // namespace

// TOML syntax errors pass through unchanged. A read fault gains its dotted path, its position and
// the source line at that position. Only this text path runs sanitized() on success.
std::expected<Theme, Error> Theme::parse(std::string_view text) {
    auto doc = toml::parse(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    Value root(std::move(*doc));
    auto theme = read_theme(root, Form::Text);
    if (!theme) {
        Fault& f = theme.error();
        Error e;
        e.message = std::move(f.message);
        e.path = joined(f.path);
        e.where = f.where;
        // The line is taken from the text with any leading byte order mark removed.
        if (e.where) e.line = detail::source_line(detail::without_byte_order_mark(text), e.where.line);
        return std::unexpected(std::move(e));
    }
    return std::move(*theme).sanitized();
}

// Reads a value built in memory. Its errors carry no position or source line, and the result is
// not passed through sanitized().
std::expected<Theme, Error> Theme::deserialize(toml::Value value) {
    auto theme = read_theme(value, Form::Table);
    if (!theme) {
        Fault& f = theme.error();
        Error e;
        e.message = std::move(f.message);
        e.path = joined(f.path);
        return std::unexpected(std::move(e));
    }
    return std::move(*theme);
}

// Wraps the table as a Value and reads it in table form.
std::expected<Theme, Error> Theme::from_table(toml::Table table) { return deserialize(Value(std::move(table))); }

}  // namespace themes
