// Typed note names and colours, and the texts the rows show.
#include <gtest/gtest.h>

#include <cmath>

#include "desktop/panel/bar.hpp"
#include "desktop/panel/widgets.hpp"

using namespace desktop::panel;

// Each case pairs typed text with what parse_note_name must give, or none where it must refuse the
// text. Blanks around the text and a leading plus are accepted, and so are a lower-case letter and
// a sharp. Flats, letters outside A to G, inner blanks, decimals, numbers above 127 and octaves
// that overflow are refused. Names count twelve per octave from C-1 = 0, so A0 = 12 × 1 + 9 = 21
// and G9 = 12 × 10 + 7 = 127, which makes G#9 (128) out of range.
TEST(NoteNames, ReadTypedText) {
    const struct {
        const char* typed;
        std::optional<double> note;
    } cases[] = {
        {"60", 60},      {" +60 ", 60},   {"127", 127},     {"128", {}},     {"255", {}},    {"0060", 60},
        {"c4", 60},      {"C#-1", 1},     {"C-1", 0},       {"A0", 21},      {"G9", 127},    {"G#9", {}},
        {"C 4", {}},     {"C4.0", {}},    {"Db4", {}},      {"-5", {}},      {"c#4", 61},    {"C10", {}},
        {"Bb2", {}},     {"E#4", {}},     {"H4", {}},       {"+", {}},       {"-", {}},      {"C", {}},
        {"C-", {}},      {"C+4", {}},     {"\u00a0A#2\u3000", 46}, {"C99999999999", {}}, {"C-2147483648", {}},
        {"", {}},
    };
    // The typed text is printed in quotes with any failure, so blanks in a failing case stay
    // visible.
    for (const auto& c : cases) EXPECT_EQ(parse_note_name(c.typed), c.note) << '"' << c.typed << '"';
}

// note_text also names numbers above 127: 255 = 12 × 21 + 3 gives D# in octave 21 − 1 = 20.
TEST(NoteNames, TextOfANote) {
    const std::pair<int, const char*> cases[] = {{0, "C-1"}, {21, "A0"}, {60, "C4"}, {61, "C#4"}, {108, "C8"},
                                                 {127, "G9"}, {255, "D#20"}};
    for (auto [n, t] : cases) {
        EXPECT_EQ(note_text(n), t);
        // Only numbers up to 127 are read back, because parse_note_name refuses anything above
        // that.
        if (n < 128) {
            EXPECT_EQ(parse_note_name(t), n) << t;  // every name reads back
        }
    }
}

TEST(HexColours, ReadTypedText) {
    using themes::rgba::Rgba;
    const struct {
        const char* typed;
        float alpha;
        std::optional<Rgba> colour;
    } cases[] = {
        {"#1c1f27", 0.25f, Rgba{28 / 255.0f, 31 / 255.0f, 39 / 255.0f, 64 / 255.0f}},
        {"abc", 1.0f, Rgba{0xAA / 255.0f, 0xBB / 255.0f, 0xCC / 255.0f, 1.0f}},
        {"##FFFFFF80", 1.0f, Rgba{1, 1, 1, 128 / 255.0f}},
        {"  #000  ", 0.5f, Rgba{0, 0, 0, 128 / 255.0f}},  // alpha quantised to a byte, halves up
        {"#F00", 0.5f, Rgba{1, 0, 0, 128 / 255.0f}},
        {"#FF000080", 0.9f, Rgba{1, 0, 0, 128 / 255.0f}},
        {"#abc", 7.0f, Rgba{0xAA / 255.0f, 0xBB / 255.0f, 0xCC / 255.0f, 1.0f}},  // alpha clamped
        {"#abc", NAN, Rgba{0xAA / 255.0f, 0xBB / 255.0f, 0xCC / 255.0f, 0.0f}},
        {"#ABCD", 1.0f, {}},
        {"#12345G", 1.0f, {}},
        {"#", 1.0f, {}},
        {"", 1.0f, {}},
        {"#1c1f2", 1.0f, {}},
        {"1c 1f27", 1.0f, {}},
        {"#ééé", 1.0f, {}},  // three characters of six bytes, not three hex digits
    };
    // Colours are compared exactly, so each expected channel is built by the same byte / 255
    // division.
    for (const auto& c : cases) EXPECT_EQ(parse_hex(c.typed, c.alpha), c.colour) << '"' << c.typed << '"';
}

// Each colour channel is clamped to 0..1, multiplied by 255 and rounded, so 0.5 gives 127.5, which
// becomes 80 in hex. NaN gives 00 and alpha is never written.
TEST(HexColours, TextOfAColourRoundsAndClampsEachChannel) {
    EXPECT_EQ(hex_text({28 / 255.0f, 31 / 255.0f, 39 / 255.0f, 1}), "#1C1F27");
    EXPECT_EQ(hex_text({-1.0f, 2.0f, 0.5f, 0}), "#00FF80");
    EXPECT_EQ(hex_text({NAN, 1, 1, 1}), "#00FFFF");
}

TEST(RowTexts, ResetTextsNameTheDefault) {
    EXPECT_EQ(percent_text(0.15f), "15");  // not 15.000001
    EXPECT_EQ(percent_text(0.35f), "35");
    EXPECT_EQ(percent_text(0.355f), "35.5");
    EXPECT_EQ(percent_text(1.0f), "100");
    EXPECT_EQ(percent_text(0.005f), "0.5");
    EXPECT_EQ(percent_text(0.0f), "0");
    EXPECT_EQ(percent_text(12.5f), "1250");
    EXPECT_EQ(percent_text(-0.25f), "-25");
    // The default is written with the row's own number of decimals, followed by the unit, so 0.8
    // with two decimals gives 0.80.
    EXPECT_EQ(slider_reset_text(1.0f, 1, ""), "Reset to 1.0");
    EXPECT_EQ(slider_reset_text(0.8f, 2, " s"), "Reset to 0.80 s");
}

// clock_text rounds to whole seconds, so 59.5 gives 1:00 and 0.49 gives 0:00. Negative values and
// NaN give 0:00, and minutes are never folded into hours (3725 gives 62:05). For 1e30 the text is
// 18446744073709551615 seconds, the largest unsigned 64-bit count, split as 307445734561825860
// minutes and 15 seconds.
TEST(Clock, WholeSecondsAsMinutesAndSeconds) {
    const std::pair<double, const char*> cases[] = {{65.4, "1:05"}, {200, "3:20"},   {59.5, "1:00"}, {-3, "0:00"},
                                                    {NAN, "0:00"},  {3725, "62:05"}, {0.49, "0:00"}, {1e30, "307445734561825860:15"}};
    for (auto [s, t] : cases) EXPECT_EQ(clock_text(s), t) << s;
    // The word "note" is singular only for a count of 1; 0 and 2 take "notes".
    EXPECT_EQ(recording_line(5.4, 0), "Recording 0:05, 0 notes");
    EXPECT_EQ(recording_line(59.5, 1), "Recording 1:00, 1 note");
    EXPECT_EQ(recording_line(-2, 2), "Recording 0:00, 2 notes");
}
