// The theme document writer and its round trip through the reader.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "themes/theme.hpp"

using themes::Theme;

namespace {

// Splits at newlines with getline, so a final trailing newline adds no empty last element and the
// count equals the number of written lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

}  // namespace

TEST(Writer, DefaultThemeLayout) {
    const std::string text = Theme{}.to_toml();
    const auto l = lines(text);
    ASSERT_EQ(l.size(), 81u);
    EXPECT_EQ(text.back(), '\n');
    // The text ends with exactly one newline, never a blank last line.
    EXPECT_NE(text.substr(text.size() - 2), "\n\n");
    EXPECT_EQ(l[0], "name = \"Default\"");
    std::vector<std::string> headers;
    for (std::size_t i = 0; i < l.size(); ++i)
        if (!l[i].empty() && l[i][0] == '[') {
            headers.push_back(l[i]);
            // Every table header must follow a blank line.
            EXPECT_EQ(l[i - 1], "") << l[i];
        }
    EXPECT_EQ(headers, (std::vector<std::string>{"[framing]", "[notes]", "[notes.labels]", "[colors]", "[keyboard]",
                                                 "[keyboard.labels]", "[particles]", "[bloom]", "[ambient]"}));
    EXPECT_EQ(std::vector<std::string>(l.begin() + 2, l.begin() + 7),
              (std::vector<std::string>{"[framing]", "fall_seconds = 3.0", "keyboard_offset = 0.0", "key_low = 21",
                                        "key_high = 108"}));
    // Each search is wrapped in newlines so it matches a whole line and not the tail of a longer
    // key.
    EXPECT_NE(text.find("\nwhite_key = [0.549, 0.549, 0.565, 1.0]\n"), std::string::npos);
    EXPECT_NE(text.find("\nradius = 0.35\n"), std::string::npos);
    // Floating values always carry a decimal point (100.0), while integer fields such as count do
    // not.
    EXPECT_NE(text.find("\nrate = 100.0\n"), std::string::npos);
    EXPECT_NE(text.find("\ncount = 30\n"), std::string::npos);
    EXPECT_EQ(l.back(), "margin = 0.06");
}

TEST(Writer, SpecialValuesAndEmptyLists) {
    Theme t;
    t.colors.channels.clear();
    t.notes.radius = NAN;
    t.bloom.strength = -INFINITY;
    t.notes.gradient = -0.0f;
    // The assert below shows the whole number 2 is written as 2.0.
    t.keyboard.shadow = 2;
    const std::string text = t.to_toml();
    EXPECT_NE(text.find("\nchannels = []\n"), std::string::npos);
    EXPECT_NE(text.find("\nradius = nan\n"), std::string::npos);
    EXPECT_NE(text.find("\nstrength = -inf\n"), std::string::npos);
    EXPECT_NE(text.find("\ngradient = -0.0\n"), std::string::npos);
    EXPECT_NE(text.find("\nshadow = 2.0\n"), std::string::npos);
    // Writing the same theme twice must give identical text.
    EXPECT_EQ(text, t.to_toml());
    Theme z = t;
    z.notes.gradient = 0.0f;
    // -0.0 and 0.0 compare equal as floats, yet the texts must differ, so the sign of zero is
    // kept.
    EXPECT_NE(z.to_toml(), text);
}

TEST(Writer, RoundTripsEveryField) {
    Theme t;
    // The name mixes a quote, a backslash, non-ASCII bytes and a tab, all of which must come back
    // byte for byte.
    t.name = "Quote \" back\\slash \xC3\xA9\t";
    t.framing = {7.25, 0.125f, 36, 96};
    t.notes.shape = themes::NoteShape::Outlined;
    t.notes.radius = 0.123456789f;
    t.notes.labels = {true, themes::LabelNames::Solfege, themes::LabelInk::White, 30.5f};
    t.keyboard.labels.ink = themes::LabelInk::Black;
    t.keyboard.skin = themes::KeyboardSkin::Modelled;
    t.keyboard.pedal_lights_keys = true;
    t.particles.style = themes::ParticleStyle::Flame;
    t.particles.count = 1999;
    // A third and two thirds have no short decimal, so the writer must emit enough digits for the
    // reader to recover the exact float.
    t.colors.channels = {{0.1f, 0.2f, 0.3f, 0.4f}, {1.0f / 3, 2.0f / 3, 0.549f, 1}};
    t.colors.stops = {{0, 0, 0, 0}, {1, 1, 1, 1}, {0.5f, 0.5f, 0.5f, 0.5f}};
    t.colors.gradient = true;
    t.ambient = {true, false, 0.9f, 0.01f, 0.7f, 0.2f, 0.25f};
    auto back = Theme::parse(t.to_toml());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, t);
}

TEST(Writer, InvalidUtf8InTheNameIsReplaced) {
    Theme t;
    t.name = "bad \xFF\xFE name";
    auto back = Theme::parse(t.to_toml());
    ASSERT_TRUE(back) << back.error().text();
    // Each of the two invalid bytes becomes one three-byte sequence, and the rest of the name is
    // untouched.
    EXPECT_EQ(back->name, "bad \xEF\xBF\xBD\xEF\xBF\xBD name");
}

TEST(Rgba, ShortestKeepsShortDecimals) {
    // shortest returns the double with the fewest decimal digits that narrows back to the float,
    // so 0.549f yields exactly 0.549.
    EXPECT_EQ(themes::rgba::shortest(0.549f), 0.549);
    EXPECT_EQ(themes::rgba::shortest(1.0f), 1.0);
    EXPECT_TRUE(std::isnan(themes::rgba::shortest(NAN)));
    EXPECT_EQ(themes::rgba::shortest(-INFINITY), -INFINITY);
    EXPECT_EQ((themes::Rgba{0.549f, 0.549f, 0.565f, 1.0f}).serialize(), "[0.549, 0.549, 0.565, 1.0]");
    themes::Rgba nan{NAN, 0, 0, 1};
    // A NaN component makes a colour unequal to itself.
    EXPECT_FALSE(nan == nan);
}

TEST(Rgba, ShortestDigitsArePlacedWithoutAnExponent) {
    struct Case {
        float value;
        const char* text;
    };
    // Large magnitudes are written in full positional digits, padding the shortest digits with
    // zeros instead of using an exponent.
    const Case cases[] = {
        {FLT_MAX, "340282350000000000000000000000000000000.0"},
        {16777218.0f, "16777218.0"},  // 2^24 + 2
        {1e10f, "10000000000.0"},
        {1.1e10f, "11000000000.0"},
        {1e30f, "1000000000000000000000000000000.0"},
        {0.3f, "0.3"},
        {-0.0f, "-0.0"},
        {NAN, "nan"},
        {INFINITY, "inf"},
        {-INFINITY, "-inf"},
    };
    for (const Case& c : cases) {
        const std::string text = themes::toml::format_float(themes::rgba::shortest(c.value));
        EXPECT_EQ(text, c.text);
        // Only finite cases are read back, since a NaN never compares equal; each must narrow to
        // the very same float.
        if (std::isfinite(c.value)) {
            EXPECT_EQ(static_cast<float>(std::strtod(text.c_str(), nullptr)), c.value) << text;
        }
    }
    EXPECT_EQ((themes::Rgba{2.0f, 255.0f, 1e30f, 0.3f}).serialize(),
              "[2.0, 255.0, 1000000000000000000000000000000.0, 0.3]");
}
