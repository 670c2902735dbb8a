// Reading themes: defaults, accepted value kinds and every error text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "base/utf8.hpp"
#include "themes/theme.hpp"

using themes::Theme;

namespace {

// Expects the parse to succeed and prints the full error text if it does not. On failure it
// returns a default Theme so the test can go on.
Theme read(const std::string& text) {
    auto t = Theme::parse(text);
    EXPECT_TRUE(t) << text << "\n" << (t ? "" : t.error().text());
    return t ? *t : Theme{};
}

// Expects the parse to fail and returns only the message, without the place.
std::string message(const std::string& text) {
    auto t = Theme::parse(text);
    EXPECT_FALSE(t) << text;
    return t ? "" : t.error().message;
}

// The same document through the table form (no places, key paths instead).
std::expected<Theme, themes::Error> via_table(const std::string& text) {
    auto doc = themes::toml::parse(text);
    EXPECT_TRUE(doc) << text;
    return Theme::from_table(std::move(*doc));
}

}  // namespace

TEST(Reader, MissingKeysAndTablesTakeDefaults) {
    // An empty document gives every default.
    EXPECT_EQ(read(""), Theme{});
    // An empty name stays empty rather than taking the default name; every other field keeps its
    // default.
    Theme named = read("name = \"\"\n");
    EXPECT_EQ(named.name, "");
    named.name = "Default";
    EXPECT_EQ(named, Theme{});

    // A table with some keys fills in the rest from defaults, and an empty [notes] table gives the
    // default Notes.
    Theme t = read("[framing]\nkey_low = 36\n[notes]\n");
    EXPECT_EQ(t.framing.key_low, 36);
    EXPECT_EQ(t.framing.key_high, 108);
    EXPECT_EQ(t.framing.fall_seconds, 3.0);
    EXPECT_EQ(t.notes, themes::Notes{});

    // Other case, unknown keys and unknown tables are ignored.
    EXPECT_EQ(read("[notes]\nRadius = 0.1\nfoo = 1\n[extra]\nx = \"y\"\n"), Theme{});
}

TEST(Reader, NumbersConvertByFieldType) {
    // Integers are accepted for float fields. Values are then sanitised: radius 1.0 is clamped to
    // 0.5, and a count of 5000 is capped at 2000.
    Theme t = read("[framing]\nfall_seconds = 5\n[notes]\nradius = 1\n[particles]\ncount = 5000\n");
    EXPECT_EQ(t.framing.fall_seconds, 5.0);
    EXPECT_EQ(t.notes.radius, 0.5f);         // clamped after reading 1.0
    EXPECT_EQ(t.particles.count, 2000u);     // read as 5000, capped by sanitising

    // Out of 32-bit range reads as infinity, which sanitising replaces by the default.
    EXPECT_EQ(read("[notes]\nradius = 1e300\n").notes.radius, 0.35f);
    EXPECT_EQ(read("[notes]\nradius = inf\n").notes.radius, 0.35f);
    EXPECT_EQ(read("[notes]\nradius = nan\n").notes.radius, 0.35f);
    EXPECT_EQ(read("[notes]\nradius = 1e30\n").notes.radius, 0.5f);

    auto raw = via_table("[notes]\nradius = 1e300\n");
    ASSERT_TRUE(raw);
    // Without sanitising, the table path keeps the infinity.
    EXPECT_TRUE(std::isinf(raw->notes.radius));
}

TEST(Reader, RecordsAsArraysAndDateTimes) {
    // A record can be written as an array of its fields in order: fall_seconds, keyboard_offset,
    // key_low, key_high. Trailing fields that are left out take their defaults.
    Theme t = read("framing = [5.0, 0.1]\n");
    EXPECT_EQ(t.framing.fall_seconds, 5.0);
    EXPECT_EQ(t.framing.keyboard_offset, 0.1f);
    EXPECT_EQ(t.framing.key_low, 21);
    EXPECT_EQ(t.framing.key_high, 108);

    const std::string five = "framing = [5.0, 0.1, 36, 96, 7]\n";
    // Theme::parse ignores a fifth element, but the table path refuses it.
    EXPECT_EQ(read(five).framing.key_high, 96);
    auto table = via_table(five);
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().message, "invalid length 5, expected fewer elements in array");

    const std::string date = "framing = 1979-05-27\n";
    // Theme::parse ignores a date given for a record, while the table path refuses it, quoting it
    // as a string.
    EXPECT_EQ(read(date).framing, themes::Framing{});
    auto table_date = via_table(date);
    ASSERT_FALSE(table_date);
    EXPECT_EQ(table_date.error().message, "invalid type: string \"1979-05-27\", expected struct Framing");
}

TEST(Reader, WrongValuesGiveTheirMessages) {
    struct Case {
        const char* doc;
        const char* message;
    };
    // Integers that do not fit 64 bits are reported "as i128", or "as u128" past the i128 range.
    // For example, 3e38 exceeds the i128 maximum of about 1.7e38 but fits u128, while 1e42 fits
    // neither and reports "integer number overflowed". Literals that overflow fail even under
    // unknown keys, and a time value is reported as a map.
    const Case cases[] = {
        {"[framing]\nkey_low = 60.0\n", "invalid type: floating point `60.0`, expected an unsigned 8-bit integer"},
        {"[framing]\nkey_low = 300\n", "invalid value: integer `300`, expected an unsigned 8-bit integer"},
        {"[framing]\nkey_high = -1\n", "invalid value: integer `-1`, expected an unsigned 8-bit integer"},
        {"[particles]\ncount = -1\n", "invalid value: integer `-1`, expected an unsigned 32-bit integer"},
        {"[particles]\ncount = 1.5\n", "invalid type: floating point `1.5`, expected an unsigned 32-bit integer"},
        {"[notes]\nshow = 1\n", "invalid type: integer `1`, expected a boolean"},
        {"[notes]\nshow = \"true\"\n", "invalid type: string \"true\", expected a boolean"},
        {"framing = \"wide\"\n", "invalid type: string \"wide\", expected struct Framing"},
        {"name = 5\n", "invalid type: integer `5`, expected a string"},
        {"[framing]\nfall_seconds = true\n", "invalid type: boolean `true`, expected a 64-bit float"},
        {"[bloom]\nstrength = [1]\n", "invalid type: sequence, expected a 32-bit float"},
        {"[bloom]\nstrength = {}\n", "invalid type: map, expected a 32-bit float"},
        {"[bloom]\nstrength = 07:32:00\n", "invalid type: map, expected a 32-bit float"},
        {"[framing]\nkey_low = 18446744073709551615\n",
         "invalid value: integer `18446744073709551615`, expected an unsigned 8-bit integer"},
        {"name = 99999999999999999999\n", "invalid type: integer `99999999999999999999` as i128, expected a string"},
        {"name = 18446744073709551615\n", "invalid type: integer `18446744073709551615`, expected a string"},
        {"[framing]\nkey_low = -99999999999999999999\n",
         "invalid type: integer `-99999999999999999999` as i128, expected an unsigned 8-bit integer"},
        {"[framing]\nkey_low = 300000000000000000000000000000000000000\n",
         "invalid type: integer `300000000000000000000000000000000000000` as u128, expected an unsigned 8-bit "
         "integer"},
        {"unknown = [1, 99999999999999999999999999999999999999999]\n", "integer number overflowed"},
        {"[extra]\nx = 1e999\n", "floating-point number overflowed"},
        // A literal no value holds fails where its entry is reached: an earlier
        // faulty entry decides, and any syntax error comes first.
        {"[framing]\nkey_low = 1.0\nunknown = 1e400\n",
         "invalid type: floating point `1.0`, expected an unsigned 8-bit integer"},
        {"[framing]\nkey_low = 1.0\nunknown = [1e400]\n",
         "invalid type: floating point `1.0`, expected an unsigned 8-bit integer"},
        {"[bloom]\nstrength = 1e400\nthreshold = \"x\"\n", "floating-point number overflowed"},
        {"[framing]\nkey_low = 1000000000000000000000000000000000000000000\n", "integer number overflowed"},
        {"[notes]\nshape = 1e400\n", "floating-point number overflowed"},
        {"[notes]\nshape = { outlined = [1e400] }\n", "floating-point number overflowed"},
        {"[colors]\nbackground = [0, 0, 0, 1, 1e400]\n", "floating-point number overflowed"},
        {"framing = 1e400\n", "floating-point number overflowed"},
        {"[notes]\nshape = \"Outlined\"\n", "unknown variant `Outlined`, expected `filled` or `outlined`"},
        {"[notes]\nshape = \" outlined\"\n", "unknown variant ` outlined`, expected `filled` or `outlined`"},
        {"[notes.labels]\nink = \"red\"\n", "unknown variant `red`, expected one of `outline`, `white`, `black`"},
        {"[keyboard]\nskin = \"3d\"\n", "unknown variant `3d`, expected `flat` or `modelled`"},
        {"[particles]\nstyle = \"\"\n", "unknown variant ``, expected `plume` or `flame`"},
        {"[keyboard.labels]\nnames = \"letters\"\n", "unknown variant `letters`, expected `pitch` or `solfege`"},
        {"[notes]\nshape = {}\n", "wanted exactly 1 element, found 0 elements"},
        {"[notes]\nshape = { filled = {}, outlined = {} }\n", "wanted exactly 1 element, more than 1 element"},
        {"[notes]\nshape = { outlined = 1 }\n", "expected table, found integer"},
        {"[notes]\nshape = { outlined = [1] }\n", "expected empty array"},
        {"[notes]\nshape = { outlined = { a = 1 } }\n", "expected empty table"},
        {"[notes]\nshape = { round = {} }\n", "unknown variant `round`, expected `filled` or `outlined`"},
        {"[notes]\nshape = 1\n", "wanted string or table"},
        {"name = \"ok\"\n[notes]\nradius = 0.2\n[[broken\n", nullptr},
    };
    for (const Case& c : cases) {
        const std::string m = message(c.doc);
        // A null message means the exact text is not fixed, for example a syntax error, and only a
        // non-empty message is required.
        if (c.message)
            EXPECT_EQ(m, c.message) << c.doc;
        else
            EXPECT_FALSE(m.empty());
    }
}

TEST(Reader, EnumerationsInTableForm) {
    // The table form of an enumeration has exactly one key, naming the variant, whose value is an
    // empty table or an empty array.
    EXPECT_EQ(read("[notes]\nshape = { outlined = {} }\n").notes.shape, themes::NoteShape::Outlined);
    EXPECT_EQ(read("[notes]\nshape = { outlined = [] }\n").notes.shape, themes::NoteShape::Outlined);
    auto t = via_table("[notes]\nshape = 1\n");
    ASSERT_FALSE(t);
    // The table path gives a different message for the same document than Theme::parse ("wanted
    // string or table").
    EXPECT_EQ(t.error().message, "invalid type: unit variant, expected string only");
}

TEST(Reader, Colours) {
    // Channels are clamped to 0..1, not scaled: 255 and 128 both become 1, 1.5 becomes 1 and -0.25
    // becomes 0. Integers are accepted.
    Theme t = read("[colors]\nwhite_key = [1, 0, 0, 1]\nblack_key = [255, 128, 0, 255]\n"
                   "glow_strip = [1.5, -0.25, 0.5, 2.0]\npedal_up = [-0.0, 0.0, 0.0, 1.0]\n");
    EXPECT_EQ(t.colors.white_key, (themes::Rgba{1, 0, 0, 1}));
    EXPECT_EQ(t.colors.black_key, (themes::Rgba{1, 1, 0, 1}));
    EXPECT_EQ(t.colors.glow_strip, (themes::Rgba{1, 0, 0.5f, 1}));
    EXPECT_EQ(t.colors.glow_strip.serialize(), "[1.0, 0.0, 0.5, 1.0]");
    // A negative zero keeps its sign and is written back as -0.0, yet compares equal to 0.
    EXPECT_TRUE(std::signbit(t.colors.pedal_up.r));
    EXPECT_EQ(t.colors.pedal_up.serialize(), "[-0.0, 0.0, 0.0, 1.0]");
    EXPECT_EQ(t.colors.pedal_up, (themes::Rgba{0, 0, 0, 1}));

    const std::string colour = "a colour as [r, g, b, a] with each channel between 0 and 1";
    struct Case {
        const char* value;
        std::string message;
    };
    // Elements are checked as they are read. A non-number or a non-finite value in the first four
    // reports its own error, even in a one-element array. Past four, only the fifth element is
    // read as a float, and any longer array is reported with length 5.
    const Case cases[] = {
        {"[0.2, 0.4, 0.6]", "invalid length 3, expected " + colour},
        {"[]", "invalid length 0, expected " + colour},
        {"[1, 1, 1, 1, 1]", "invalid length 5, expected " + colour},
        {"[1, 1, 1, 1, 1, 1, 1]", "invalid length 5, expected " + colour},
        {"[1, 1, 1, 1, \"x\"]", "invalid type: string \"x\", expected a 64-bit float"},
        {"[1, 1, 1, 1, nan]", "invalid length 5, expected " + colour},
        {"[nan, 0, 0, 1]", "colour channel is not a number"},
        {"[0, 0, 0, inf]", "colour channel is not a number"},
        {"[nan]", "colour channel is not a number"},
        {"[\"x\"]", "invalid type: string \"x\", expected a 64-bit float"},
        {"{ r = 1, g = 0, b = 0, a = 1 }", "invalid type: map, expected " + colour},
        {"\"#ff0000\"", "invalid type: string \"#ff0000\", expected " + colour},
    };
    for (const Case& c : cases) EXPECT_EQ(message(std::string("[colors]\nwhite_key = ") + c.value + "\n"), c.message) << c.value;

    // An empty channel list is restored to the eight defaults by sanitising.
    EXPECT_TRUE(read("[colors]\nchannels = []\n").colors.channels.size() == 8);  // restored by sanitising
    EXPECT_EQ(message("[colors]\nchannels = 1\n"), "invalid type: integer `1`, expected a sequence");
    EXPECT_EQ(message("[colors]\nchannels = [[1, 1, 1, 1], \"x\"]\n"),
              "invalid type: string \"x\", expected " + colour);
}

// The error text gives the line and column, a gutter, the quoted line and carets spanning the
// value with its quotes, then the message. The table path names the key path instead.
TEST(Reader, ErrorPlaceAndKeyPath) {
    const std::string doc = "name = \"x\"\n\n[notes.labels]\nsize = \"big\"\n";
    auto text = Theme::parse(doc);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(),
              "TOML parse error at line 4, column 8\n"
              "  |\n"
              "4 | size = \"big\"\n"
              "  |        ^^^^^\n"
              "invalid type: string \"big\", expected a 32-bit float\n");
    auto table = via_table(doc);
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().text(), "invalid type: string \"big\", expected a 32-bit float\nin `notes.labels.size`\n");

    // A byte-order mark is no part of the first line.
    auto marked = Theme::parse("\xEF\xBB\xBFname = 1\n");
    ASSERT_FALSE(marked);
    EXPECT_EQ(marked.error().text(),
              "TOML parse error at line 1, column 8\n"
              "  |\n"
              "1 | name = 1\n"
              "  |        ^\n"
              "invalid type: integer `1`, expected a string\n");
}

// Whatever the document holds, the error text holds nothing but its own line
// breaks and tabs of the control characters, and only UTF-8: a log line quoting
// it cannot be split, recoloured or taken for binary.
TEST(Reader, ErrorTextShowsControlCharactersEscaped) {
    // Walks the text as UTF-8. It fails on an undecodable byte (n == 0), on C0 controls other than
    // newline and tab, and on DEL and the C1 range 0x7F to 0x9F.
    auto plain = [](const std::string& text) {
        for (std::string_view rest = text; !rest.empty();) {
            char32_t c = 0;
            const std::size_t n = base::utf8::decode(rest, c);
            if (n == 0 || (c < 0x20 && c != '\n' && c != '\t') || (c >= 0x7F && c <= 0x9F)) return false;
            rest.remove_prefix(n);
        }
        return true;
    };
    const std::string nul(1, '\0');
    const struct {
        std::string doc;
        const char* shown;  // what the error's quoted line shows of it
    } cases[] = {
        {"name = \"x\" # \x1b[31m red\n", "# \\u{1b}[31m red"},
        {"name = \"x\" # a" + nul + "b\n", "# a\\0b"},
        {"name = \"x\"\r# a\n", "\"x\"\\r# a"},
        {"name = \"x\" # \x7f\n", "# \\u{7f}"},
        {"name = \"x\" # \xff\n", "# \xEF\xBF\xBD"},
        {"[notes]\nradius = \"\xC2\x9B" "2J\"\n", "\"\\u{9b}2J\""},
        {"[notes]\nradius = \"\x1b\"\n", "\"\\u{1b}\""},
    };
    for (const auto& c : cases) {
        auto t = Theme::parse(c.doc);
        ASSERT_FALSE(t) << c.doc;
        const std::string text = t.error().text();
        EXPECT_TRUE(plain(text)) << text;
        // Five line breaks, one after each of the header, the gutter, the quoted line, the marker
        // line and the message. An unescaped newline or CR would change this count.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
        EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    }
    // The marker stays under the fault when the line shows more characters
    // before it than it holds.
    auto t = Theme::parse("notes = { label = \"\xC2\x9B\", radius = \"a\" }\n");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(),
              "TOML parse error at line 1, column 33\n"
              "  |\n"
              "1 | notes = { label = \"\\u{9b}\", radius = \"a\" }\n"
              "  | " + std::string(37, ' ') + "^^^\n"
              "invalid type: string \"a\", expected a 32-bit float\n");
}

TEST(Reader, TableFormRefusesANonTableTheme) {
    // Deserialising a value that is not a table is refused, with the message naming struct Theme.
    auto t = Theme::deserialize(themes::toml::Value("x"));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message, "invalid type: string \"x\", expected struct Theme");
}

TEST(Reader, FirstFaultyEntryDecides) {
    // Both values are wrong, but the message reports radius, the entry that comes first.
    EXPECT_EQ(message("[notes]\nradius = \"a\"\ncore = \"b\"\n"), "invalid type: string \"a\", expected a 32-bit float");
}
