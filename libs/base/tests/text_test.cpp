/*
 * Checks base::utf8's validation, lossy repair, decoding and appending against one table of
 * well-formed and malformed sequences. It then checks base::text's trim, quoted and escaped on
 * Unicode white space, control characters and bidirectional characters. Each table case is traced
 * by its name, so a failure names the sequence that failed. In every case in the lossy column,
 * each byte of a bad sequence becomes one replacement character, whether the sequence is overlong,
 * a surrogate, truncated or a stray byte.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace {

// One row serves all four utf8 functions: the validity expected of the bytes, and what lossy must
// make of them.
struct Utf8Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::string lossy;  // what `lossy` makes of it
};

TEST(Utf8, ValidAndLossyAgreeOnEveryKindOfSequence) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    // Rows sit on the edges: U+10FFFF and the code points on each side of the surrogates pass,
    // while the overlong encodings, surrogates and values just past U+10FFFF must fail.
    const Utf8Case cases[] = {
        {"empty", "", true, ""},
        {"ascii", "abc", true, "abc"},
        {"two byte", "\xC3\xA9", true, "\xC3\xA9"},
        {"three byte", "\xE2\x82\xAC", true, "\xE2\x82\xAC"},
        {"four byte", "\xF0\x9F\x8E\xB9", true, "\xF0\x9F\x8E\xB9"},
        {"last code point U+10FFFF", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
        {"U+D7FF before the surrogates", "\xED\x9F\xBF", true, "\xED\x9F\xBF"},
        {"U+E000 after the surrogates", "\xEE\x80\x80", true, "\xEE\x80\x80"},
        {"overlong two byte NUL", std::string("\xC0\x80", 2), false, r + r},
        {"overlong two byte slash", "\xC1\xAF", false, r + r},
        {"overlong three byte", "\xE0\x80\x80", false, r + r + r},
        {"overlong three byte U+07FF", "\xE0\x9F\xBF", false, r + r + r},
        {"overlong four byte", "\xF0\x80\x80\x80", false, r + r + r + r},
        {"overlong four byte U+FFFF", "\xF0\x8F\xBF\xBF", false, r + r + r + r},
        {"high surrogate", "\xED\xA0\x80", false, r + r + r},
        {"low surrogate", "\xED\xBF\xBF", false, r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, r + r + r + r},
        {"lead byte F5", "\xF5\x80\x80\x80", false, r + r + r + r},
        {"lead byte FF", "a\xFF" "b", false, "a" + r + "b"},
        {"truncated two byte at the end", "a\xC3", false, "a" + r},
        {"truncated three byte at the end", "\xE2\x82", false, r + r},
        {"truncated four byte before ascii", "\xF0\x9F\x8E" "x", false, r + r + r + "x"},
        {"stray continuation byte", "a\x80", false, "a" + r},
        {"continuation replaced by ascii", "\xC3(", false, r + "("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base::utf8::valid(c.bytes), c.valid);
        EXPECT_EQ(base::utf8::lossy(c.bytes), c.lossy);
        // Whatever the input, the output of lossy must itself be valid, so repairing an already
        // repaired text changes nothing.
        EXPECT_TRUE(base::utf8::valid(base::utf8::lossy(c.bytes)));
        // decode takes the same sequences apart, and append puts them back.
        std::string rebuilt;
        std::string_view rest = c.bytes;
        char32_t cp = 0;
        // decode returns how many bytes it took, and 0 ends the loop, either at the end of the
        // input or at the first sequence it cannot read.
        while (const std::size_t n = base::utf8::decode(rest, cp)) {
            base::utf8::append(rebuilt, cp);
            rest.remove_prefix(n);
        }
        // The loop can therefore consume the whole input only when the input is valid. For invalid
        // input, rebuilt covers only the prefix before the bad sequence, so it is compared only
        // for valid rows.
        EXPECT_EQ(rest.empty(), c.valid);
        if (c.valid) {
            EXPECT_EQ(rebuilt, c.bytes);
        }
    }
    // decode reads just the first sequence of a longer view: 4 bytes for U+10FFFF, leaving the
    // trailing "z" untouched.
    char32_t cp = 0;
    EXPECT_EQ(base::utf8::decode("\xF4\x8F\xBF\xBFz", cp), 4u);
    EXPECT_EQ(cp, U'\U0010FFFF');
    EXPECT_EQ(base::utf8::decode("\xE2\x82\xAC", cp), 3u);
    EXPECT_EQ(cp, U'\u20AC');
}

// trim must treat Unicode space characters such as the no-break, ideographic and en quad spaces as
// white space, but not the zero width space or the byte order mark. It matches whole characters
// only, so a trailing A0 byte of another character stays. It stops at invalid bytes instead of
// skipping past them.
TEST(Text, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    } const cases[] = {
        {"nothing to trim", "Amber glass", "Amber glass"},
        {"ascii blanks", " \t\n\v\f\rAmber glass \r\n", "Amber glass"},
        {"no-break space and ideographic space", "\xC2\xA0" "Amber\xE3\x80\x80", "Amber"},
        {"next line, ogham, en quad", "\xC2\x85\xE1\x9A\x80\xE2\x80\x80x\xE2\x80\x80", "x"},
        {"hair space, line and paragraph separators", "\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},
        {"narrow no-break and medium mathematical space", "\xE2\x80\xAFx\xE2\x81\x9F", "x"},
        {"inner white space kept", "a \xC2\xA0 b", "a \xC2\xA0 b"},
        {"only white space", " \xE3\x80\x80\t", ""},
        {"zero width space is not white space", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
        {"byte order mark is not white space", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
        // A character ending in the byte A0 is not a no-break space cut in half.
        {"end byte A0 of another character", "x\xE2\x82\xA0", "x\xE2\x82\xA0"},
        {"invalid bytes are left alone", "\xFF x \xC2", "\xFF x \xC2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base::text::trim(c.in), c.out);
    }
}

TEST(Text, QuotedEscapesWhatCouldForgeALogLine) {
    EXPECT_EQ(base::text::quoted("default"), "\"default\"");
    EXPECT_EQ(base::text::quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
    // The explicit length of 8 makes the trailing NUL part of the input instead of ending the
    // literal early.
    EXPECT_EQ(base::text::quoted(std::string("l1\nl2\r\t\0", 8)), "\"l1\\nl2\\r\\t\\0\"");
    EXPECT_EQ(base::text::quoted("\x1b[31m\x7f"), "\"\\u{1b}[31m\\u{7f}\"");
    EXPECT_EQ(base::text::quoted("\xC3\xA9t\xC3\xA9"), "\"\xC3\xA9t\xC3\xA9\"");
    // An override cannot turn the closing quote and what follows around.
    EXPECT_EQ(base::text::quoted("a\xE2\x80\xAE\" = 1"), "\"a\\u{202e}\\\" = 1\"");
}

TEST(Text, EscapedKeepsAPlainTextAndEscapesControls) {
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"plain path kept byte for byte", "/home/a b/\"x\"\\y.mid", "/home/a b/\"x\"\\y.mid"},
        {"non-ASCII kept", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"line breaks and tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
        {"NUL", std::string("a\0b", 3), "a\\0b"},
        {"terminal colour", "\x1b[31mred", "\\u{1b}[31mred"},
        {"other controls and DEL", "\x01\x1f\x7f", "\\u{1}\\u{1f}\\u{7f}"},
        // U+009B is a CSI on a terminal: "\u{9b}31m" would colour it like ESC [31m.
        {"C1 controls, CSI among them", "a\xC2\x9B" "31m\xC2\x80\xC2\x9F", "a\\u{9b}31m\\u{80}\\u{9f}"},
        {"next to C1: NBSP kept", "\xC2\xA0\xC2\xA0", "\xC2\xA0\xC2\xA0"},
        // Some viewers break a line at U+2028 and U+2029.
        {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "a\\u{2028}b\\u{2029}"},
        // U+202E shows what follows it right to left: "\u{202e}lmot.exe" reads "exe.toml".
        {"bidirectional embeddings and overrides",
         "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE" "lmot.exe",
         "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}lmot.exe"},
        {"bidirectional isolates", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9",
         "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
        {"next to them: U+2027, U+202F, U+2065, U+206A kept", "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
         "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
        // A lone 0x9B is a CSI on an 8-bit terminal, and grep takes invalid UTF-8 for binary.
        {"bytes that are not UTF-8", "a\x9B" "b\xC2\xFF", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(base::text::escaped(c.in), c.out) << c.name;
}

}  // namespace
