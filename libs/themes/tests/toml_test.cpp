// The TOML layer: document order, places in errors, hostile input, the writer.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "themes/toml.hpp"

using namespace themes;

namespace {

std::vector<std::string> keys(const toml::Table& t) {
    std::vector<std::string> out;
    for (const auto& [k, v] : t) out.push_back(k);
    return out;
}

}  // namespace

TEST(Toml, KeepsDocumentOrderAtEveryLevel) {
    auto doc = toml::parse("zeta = 1\nalpha = 2\n[mid]\ny = 1\nb = 2\n[aa]\nz.q = 1\nz.a = 2\nc = { k = 1, e = 2 }\n");
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_EQ(keys(*doc), (std::vector<std::string>{"zeta", "alpha", "mid", "aa"}));
    EXPECT_EQ(keys(*doc->find("mid")->as_table()), (std::vector<std::string>{"y", "b"}));
    const auto& aa = *doc->find("aa")->as_table();
    EXPECT_EQ(keys(aa), (std::vector<std::string>{"z", "c"}));
    EXPECT_EQ(keys(*aa.find("z")->as_table()), (std::vector<std::string>{"q", "a"}));
    EXPECT_EQ(keys(*aa.find("c")->as_table()), (std::vector<std::string>{"k", "e"}));
}

TEST(Toml, TableReplacesInPlaceAndAppendsNewKeys) {
    toml::Table t;
    t.insert_or_assign("a", 1);
    t.insert_or_assign("b", 2);
    t.insert_or_assign("a", "x");
    EXPECT_EQ(keys(t), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(*t.find("a")->as_string(), "x");
}

TEST(Toml, ErrorLayoutWithPlaceAndWithPath) {
    auto doc = toml::parse("a = 1\nb = = 2\n");
    ASSERT_FALSE(doc);
    const std::string text = doc.error().text();
    EXPECT_EQ(text.rfind("TOML parse error at line 2, column 5\n  |\n2 | b = = 2\n  |     ^\n", 0), 0u) << text;
    EXPECT_EQ(text.back(), '\n');

    toml::Error e{"invalid type: string \"x\", expected a 32-bit float", "notes.labels.size", {}, {}};
    EXPECT_EQ(e.text(), "invalid type: string \"x\", expected a 32-bit float\nin `notes.labels.size`\n");
}

TEST(Toml, DeepKeysAreRefusedBeforeTheParser) {
    auto deep = [](std::size_t parts) {
        std::string key = "k";
        for (std::size_t i = 1; i < parts; ++i) key += ".k";
        return key;
    };
    EXPECT_TRUE(toml::parse(deep(32) + " = 1\n"));
    EXPECT_TRUE(toml::parse("[" + deep(32) + "]\n"));
    for (const std::string& doc : {deep(33) + " = 1\n", "[" + deep(33) + "]\n", "[[" + deep(40) + "]]\n",
                                   "x = { " + deep(33) + " = 1 }\n", "# c\n[t]\n" + deep(60000) + " = 1\n"}) {
        auto r = toml::parse(doc);
        ASSERT_FALSE(r) << doc.substr(0, 40);
        EXPECT_NE(r.error().message.find("more than 32 parts"), std::string::npos) << r.error().message;
    }
    // Dots inside strings and floats are no key parts.
    EXPECT_TRUE(toml::parse("a = \"" + deep(100) + "\"\nb = [" + std::string(200, '1') + ".5]\n"));
    // Nested inline tables each with a long dotted key add up.
    std::string nested = "x = ";
    for (int i = 0; i < 20; ++i) nested += "{ " + deep(20) + " = ";
    nested += "1" + std::string(20, '}') + "\n";
    auto r = toml::parse(nested);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("nested too deeply"), std::string::npos);

    // The deepest document let through: arrays of tables inside each other to
    // the longest name, then an array as deep as what is left allows. It reads
    // whole; one array more is refused.
    std::string tables;
    for (std::size_t parts = 1; parts <= 32; ++parts) tables += "[[" + deep(parts) + "]]\n";
    auto nest = [&](std::size_t arrays) {
        return tables + "v = " + std::string(arrays, '[') + "1" + std::string(arrays, ']') + "\n";
    };
    auto deepest = toml::parse(nest(166));
    ASSERT_TRUE(deepest) << deepest.error().text();
    const toml::Value* level = deepest->find("k");
    for (int i = 1; i < 32; ++i) level = level->as_array()->back().as_table()->find("k");
    level = level->as_array()->back().as_table()->find("v");
    for (int i = 0; i < 166; ++i) level = &level->as_array()->front();
    EXPECT_EQ(*level->as_integer(), 1);
    auto beyond = toml::parse(nest(167));
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().message, "tables and arrays are nested too deeply");
}

TEST(Toml, NumbersBeyondSixtyFourBits) {
    struct Case {
        const char* literal;
        toml::Value::Kind kind;
        const char* text;  // wide text or error message
    };
    const Case cases[] = {
        {"9223372036854775807", toml::Value::Kind::Integer, ""},
        {"-9223372036854775808", toml::Value::Kind::Integer, ""},
        {"18446744073709551615", toml::Value::Kind::WideInteger, "18446744073709551615"},
        {"0xffffffffffffffff", toml::Value::Kind::WideInteger, "18446744073709551615"},
        {"-9223372036854775809", toml::Value::Kind::WideInteger, "-9223372036854775809"},
        {"340282366920938463463374607431768211455", toml::Value::Kind::WideInteger,
         "340282366920938463463374607431768211455"},
        {"340282366920938463463374607431768211456", toml::Value::Kind::Unrepresentable, "integer number overflowed"},
        {"1e400", toml::Value::Kind::Unrepresentable, "floating-point number overflowed"},
        {"-1.5e309", toml::Value::Kind::Unrepresentable, "floating-point number overflowed"},
    };
    for (const Case& c : cases) {
        auto doc = toml::parse(std::string("v = [1, ") + c.literal + "]\n");
        ASSERT_TRUE(doc) << c.literal << ": " << doc.error().text();
        const toml::Value& v = (*doc->find("v")->as_array())[1];
        EXPECT_EQ(v.kind(), c.kind) << c.literal;
        if (c.kind == toml::Value::Kind::WideInteger) {
            EXPECT_EQ(v.as_wide_integer()->text, c.text);
        }
        if (c.kind == toml::Value::Kind::Unrepresentable) {
            EXPECT_EQ(v.as_unrepresentable()->message, c.text);
            EXPECT_EQ(v.as_unrepresentable()->text, c.literal);
            EXPECT_EQ(v.where.length, std::strlen(c.literal));
        }
        EXPECT_EQ(v.where.column, 9u);
    }
    // A syntax error before or after an overflowing literal is the document's fault.
    const std::string forty_three(43, '9');
    for (const std::string& doc : {std::string("a = ]\nb = 1e400\n"), std::string("x = 1e400\n[\n"),
                                   "x = " + forty_three + "\n[\n"}) {
        auto both = toml::parse(doc);
        ASSERT_FALSE(both) << doc;
        EXPECT_EQ(both.error().where.line, doc[0] == 'a' ? 1u : 2u) << doc;
        EXPECT_EQ(both.error().message.find("overflowed"), std::string::npos) << both.error().message;
    }
}

TEST(Toml, LongFloatLiteralsReadBack) {
    const double big = 1e300, tiny = 1e-300;
    auto doc = toml::parse("a = " + toml::format_float(big) + "\nb = " + toml::format_float(tiny) + "\n");
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_EQ(*doc->find("a")->as_float(), big);
    EXPECT_EQ(*doc->find("b")->as_float(), tiny);
}

TEST(Toml, FloatText) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // Values at and beyond 2^24 (32-bit) and 2^53 (64-bit) keep their shortest
    // digits too: zeros pad the place, never the exact binary expansion.
    const Case cases[] = {
        {toml::format_float(0.35f), "0.35"},
        {toml::format_float(2.0f), "2.0"},
        {toml::format_float(3.0), "3.0"},
        {toml::format_float(0.0), "0.0"},
        {toml::format_float(-0.0f), "-0.0"},
        {toml::format_float(NAN), "nan"},
        {toml::format_float(-NAN), "nan"},
        {toml::format_float(-INFINITY), "-inf"},
        {toml::format_float(1e-7), "0.0000001"},
        {toml::format_float(1.5e-7f), "0.00000015"},
        {toml::format_float(16777216.0f), "16777216.0"},
        {toml::format_float(1e30f), "1000000000000000000000000000000.0"},
        {toml::format_float(1.1e10f), "11000000000.0"},
        {toml::format_float(-1.1e10f), "-11000000000.0"},
        {toml::format_float(1e23), "100000000000000000000000.0"},
        {toml::format_float(FLT_MAX), "340282350000000000000000000000000000000.0"},
        {toml::format_float(DBL_MAX), "17976931348623157" + std::string(292, '0') + ".0"},
        {toml::format_float(123456.789), "123456.789"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(Toml, FloatTextReadsBackAtItsWidth) {
    const float floats[] = {1e30f, 1.1e10f, FLT_MAX, -FLT_MAX, FLT_MIN, 0x1p-149f, 16777217.0f, 0.1f};
    for (float f : floats) {
        auto doc = toml::parse("v = " + toml::format_float(f) + "\n");
        ASSERT_TRUE(doc) << toml::format_float(f);
        EXPECT_EQ(static_cast<float>(*doc->find("v")->as_float()), f) << toml::format_float(f);
    }
    const double doubles[] = {1e23, DBL_MAX, -DBL_MAX, DBL_MIN, 0x1p-1074, 9007199254740993.0, 0.1};
    for (double d : doubles) {
        auto doc = toml::parse("v = " + toml::format_float(d) + "\n");
        ASSERT_TRUE(doc) << toml::format_float(d);
        EXPECT_EQ(*doc->find("v")->as_float(), d) << toml::format_float(d);
    }
}

TEST(Toml, QuotedStringsAlwaysParseBack) {
    const std::string odd = "a\"b\\c\n\t\x01\x7f \xC3\xA9 \xFF\xC3 \xED\xA0\x80 end";
    auto doc = toml::parse("s = " + toml::quote(odd) + "\n");
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_EQ(*doc->find("s")->as_string(),
              "a\"b\\c\n\t\x01\x7f \xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST(Toml, WriterRoundTripsAGeneralTable) {
    const char* text =
        "name = \"x\"\nlist = [1, 2.5, \"s\", [true]]\nwhen = 1979-05-27T07:32:00Z\n"
        "[look]\nbase = \"midnight\"\ninline = { a = 1 }\n[look.colors]\nwhite_key = [0.5, 0.5, 0.5, 1.0]\n"
        "[[runs]]\nn = 1\n[[runs]]\nn = 2\n";
    auto doc = toml::parse(text);
    ASSERT_TRUE(doc) << doc.error().text();
    const std::string written = toml::write(*doc);
    auto again = toml::parse(written);
    ASSERT_TRUE(again) << written;
    EXPECT_TRUE(toml::equal(*doc, *again)) << written;
    EXPECT_EQ(keys(*again), keys(*doc));
}

TEST(Toml, ValueEquality) {
    EXPECT_FALSE(toml::equal(toml::Value(3), toml::Value(3.0)));
    EXPECT_TRUE(toml::equal(toml::Value(0.0), toml::Value(-0.0)));
    EXPECT_FALSE(toml::equal(toml::Value(NAN), toml::Value(NAN)));
    toml::Table a, b;
    a.push_back("x", 1);
    a.push_back("y", 2);
    b.push_back("y", 2);
    b.push_back("x", 1);
    EXPECT_TRUE(toml::equal(toml::Value(toml::Array{a}), toml::Value(toml::Array{b})));
}

TEST(Toml, NonAsciiOutsideStringsIsAnErrorNotACrash) {
    // Inside strings and comments such characters are text.
    auto ok = toml::parse("a = \"caf\xC3\xA9 \xEF\xB6\xBF\" # caf\xC3\xA9\nb = 'caf\xC3\xA9'\n\"k\xC3\xA9y\" = 1\n"
                          "c = \"\"\"caf\xC3\xA9\n\xC3\xA9\"\"\"\nd = '''\xC3\xA9\n'''\n");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(*ok->find("a")->as_string(), "caf\xC3\xA9 \xEF\xB6\xBF");
    EXPECT_EQ(*ok->find("c")->as_string(), "caf\xC3\xA9\n\xC3\xA9");
    EXPECT_TRUE(ok->contains("k\xC3\xA9y"));
    for (const char* doc : {"\xEF\xB6\xBF = 1\n", "a = 1\xC3\xA9\n", "a = \xC3\xA9\n", "a = 1979-05-27T\xC3\xA9\n",
                            "a.\xC3\xA9 = 1\n", "a = \"\"\"x\\\xC3\xA9\"\"\"\n",
                            // A byte that starts no character, then what reads as a comment.
                            "a = 1\xD1#\xCB\x87\n"}) {
        auto r = toml::parse(doc);
        ASSERT_FALSE(r) << doc;
        EXPECT_FALSE(r.error().message.empty());
    }
    auto r = toml::parse("x = 1\ny = 2 \xC3\xA9\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "unexpected character '\xC3\xA9'");
    EXPECT_EQ(r.error().where.line, 2u);
    EXPECT_EQ(r.error().where.column, 7u);
}

TEST(Toml, MultiLineStringsWhoseLineEndingBackslashMeetsNonAscii) {
    // The first character after a line-ending backslash's blanks and line breaks:
    // letters and punctuation toml++ cannot classify as white space or not, also
    // after characters toml++ takes for blanks (no-break space, byte order mark,
    // ideographic space), which TOML does not.
    const char* firsts[] = {"\xC3\xA9", "\xC2\xA1", "\xD0\x96", "\xD2\x99", "\xE3\x80\x81", "\xE3\x80\x82",
                            "\xE3\x81\x82", "\xEF\xBB\xBE", "\xEF\xAC\xA6", "\xC2\xA0\xEF\xB3\xBF",
                            "\xEF\xBB\xBF\xE3\x80\x81", "\xE3\x80\x80 \xD0\x96"};
    for (const char* first : firsts) {
        const std::string doc = std::string("a = \"\"\"\nx \\\n   \n  ") + first + "\\t\\u00e9\\\"\"\"\"\"\nb = 2\n";
        auto r = toml::parse(doc);
        ASSERT_TRUE(r) << first << ": " << r.error().text();
        EXPECT_EQ(*r->find("a")->as_string(), std::string("x ") + first + "\t\xC3\xA9\"\"") << first;
        EXPECT_EQ(r->find("a")->where.line, 1u);
        EXPECT_EQ(r->find("a")->where.column, 5u);
        // Later tokens keep their lines and columns.
        EXPECT_EQ(r->find("b")->where.line, 5u) << first;
        EXPECT_EQ(r->find("b")->where.column, 5u) << first;
    }
    // Escapes and the line break after the opening quotes, inside an array, with
    // an error placed after the string.
    auto r = toml::parse("v = [\"\"\"\r\n\\U0001F600\\b\\\r\n  \xD0\x96\r\n\"\"\", 1]\nw = ]\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().where.line, 5u);
    EXPECT_EQ(r.error().where.column, 5u);
    auto v = toml::parse("v = [\"\"\"\r\n\\U0001F600\\b\\\r\n  \xD0\x96\r\n\"\"\", 1]\n");
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*(*v->find("v")->as_array())[0].as_string(), "\xF0\x9F\x98\x80\b\xD0\x96\r\n");

    // Faults inside such a string are the scan's, at their place.
    struct Bad {
        std::string doc;
        std::uint32_t line, column;
    };
    const Bad bad[] = {
        {"a = \"\"\"x\\\n \xC3\xA9 \\q\"\"\"\n", 2, 4},
        {"a = \"\"\"x\\\n \xC3\xA9 \\uD800\"\"\"\n", 2, 4},
        {"a = \"\"\"x\\\n \xC3\xA9 \\u12\"\"\"\n", 2, 4},
        {"a = \"\"\"x\\\n \xC3\xA9 \x01\"\"\"\n", 2, 4},
        {"a = \"\"\"x\\\n \xC3\xA9 \xFF\"\"\"\n", 2, 4},
        {"a = \"\"\"x\\ y\\\n\xC3\xA9\"\"\"\n", 1, 9},
    };
    for (const Bad& b : bad) {
        auto e = toml::parse(b.doc);
        ASSERT_FALSE(e) << b.doc;
        EXPECT_EQ(e.error().where.line, b.line) << b.doc << e.error().text();
        EXPECT_EQ(e.error().where.column, b.column) << b.doc << e.error().text();
    }
}

// Columns count characters from the line's start, however many values the scan
// placed before on that line, and start over on the next line.
TEST(Toml, ValuesOnOneLineKeepTheirColumnsPastMultiByteCharacters) {
    const std::string wide = "18446744073709551616", negative = "-9223372036854775809";
    struct Case {
        std::string doc;
        std::uint32_t line;
        std::vector<std::pair<std::size_t, std::uint32_t>> columns;  // of the array's elements by index
    } const cases[] = {
        // é, the two faces and ж are one column each, of 2, 4 and 2 bytes.
        {"v = [\"\xC3\xA9\", " + wide + ", \"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\", " + negative +
             ", \"\xD0\xB6\", 1e400]\n",
         1, {{1, 11}, {3, 39}, {5, 66}}},
        {"a = [" + wide + ", \"\xC3\xA9\xC3\xA9\xC3\xA9\"]\nv = [\"\xD0\xB6\", " + wide + "]\n", 2, {{1, 11}}},
    };
    for (const auto& c : cases) {
        auto doc = toml::parse(c.doc);
        ASSERT_TRUE(doc) << c.doc << ": " << doc.error().text();
        const auto& v = *doc->find("v")->as_array();
        for (const auto& [index, column] : c.columns) {
            EXPECT_NE(v[index].kind(), toml::Value::Kind::Integer) << c.doc << index;  // the scan's value
            EXPECT_EQ(v[index].where.line, c.line) << c.doc << index;
            EXPECT_EQ(v[index].where.column, column) << c.doc << index;
        }
    }
    // A fault after them on that line is placed the same way.
    auto fault = toml::parse("v = [\"\xC3\xA9\", " + wide + ", \"\xF0\x9F\x98\x80\", 1_0 5]\n");
    ASSERT_FALSE(fault);
    EXPECT_EQ(fault.error().message, "could not determine value type");
    EXPECT_EQ(fault.error().where.line, 1u);
    EXPECT_EQ(fault.error().where.column, 38u);
}

// Placing values costs the document's length once however many share a line:
// a count of the scan's steps, not a time, so a busy machine cannot decide it.
// Counting each column from the line's start instead costs a line of n values
// n times its length (here some 2000 times).
TEST(Toml, PlacingTheValuesOfALineCostsItsLengthOnce) {
    // 2000 integers too wide for 64 bits, each placed by the scan, and as many
    // two-byte characters among them on the mixed line.
    std::string one_line = "a = [", mixed = "a = [", one_per_line = "a = [\n";
    for (int i = 0; i < 2000; ++i) {
        const std::string wide = "9" + std::string(19 - std::to_string(i).size(), '0') + std::to_string(i);
        one_line += (i ? ", " : "") + wide;
        mixed += (i ? ", " : "") + wide + ", \"\xC3\xA9\"";
        one_per_line += "  " + wide + ",\n";
    }
    const struct Case {
        const char* name;
        std::string doc;
        std::size_t values;
    } cases[] = {
        {"one line", one_line + "]\n", 2000},
        {"one line with multi-byte characters", mixed + "]\n", 4000},
        {"one value per line", one_per_line + "]\n", 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        toml::Work work;
        const auto doc = toml::parse(c.doc, work);
        ASSERT_TRUE(doc) << doc.error().text();
        ASSERT_EQ(doc->find("a")->as_array()->size(), c.values);
        EXPECT_LE(work.column_steps, c.doc.size());
    }
    // The count is the scan's own: the last value of a line is a long way in.
    toml::Work work;
    ASSERT_TRUE(toml::parse(cases[0].doc, work));
    EXPECT_GE(work.column_steps, cases[0].doc.size() - 30);
}

TEST(Toml, PlacesToml_ppWouldAssertOnAreRefusedAtTheirPlace) {
    struct Case {
        std::string doc;
        std::uint32_t line, column;
    };
    const std::string header = "expected bare key starting character or string delimiter";
    const std::string element = "expected value";
    const Case cases[] = {
        // A table header whose name starts with neither a bare-key character nor a quote.
        {"[[[", 1, 3},        {"[.", 1, 2},              {"[\xC3\xA9]\n", 1, 2}, {"[\n", 1, 2},
        {"[[ .a]]\n", 1, 4},  {"a = 1\n[ #x]\n", 2, 3}, {"[\r\n", 1, 2},       {"[[\x01]]\n", 1, 3},
        {"[[[a]]]\n", 1, 3},
        // An array element that starts with what toml++ counts as a value's end.
        {"a = [}", 1, 6},     {"a = [1, }]\n", 1, 9},    {"a = [\n  }\n", 2, 3}, {"a = [\xE2\x80\xA8]\n", 1, 6},
        {"a = [[\xC2\x85]]\n", 1, 7},
    };
    for (const Case& c : cases) {
        auto r = toml::parse(c.doc);
        ASSERT_FALSE(r) << c.doc;
        const std::string& expected = c.doc.starts_with("a = [") ? element : header;
        EXPECT_TRUE(r.error().message.starts_with(expected)) << r.error().message;
        EXPECT_EQ(r.error().where.line, c.line) << c.doc;
        EXPECT_EQ(r.error().where.column, c.column) << c.doc;
    }
    // toml++ checks these itself; an earlier fault of its own still comes first.
    for (const std::string doc : {"[]\n", "[ [a]]\n", "[", "a = ]\n[.\n"}) {
        auto r = toml::parse(doc);
        ASSERT_FALSE(r) << doc;
        EXPECT_EQ(r.error().message.find("expected bare key starting"), std::string::npos) << r.error().message;
    }
}

TEST(Toml, DocumentsToml_ppCannotTakeAreRefusedNotFatal) {
    // A date followed by a time whose date holds underscores: toml++ reads past what
    // it can step back over once the date reaches 125 characters.
    auto underscored_date = [](std::size_t length) {
        return "a = 1" + std::string(length - 10, '_') + "979-05-27 12\n";
    };
    // A key of as many parts as a 20 KB line holds.
    std::string deep_key = "a";
    for (int i = 1; i < 10000; ++i) deep_key += ".a";
    const std::string mark = "\xEF\xBB\xBF";
    const std::string cannot = "the TOML reader cannot take this document";
    const std::string no_type = "could not determine value type";
    const std::string header = "expected bare key starting character or string delimiter, saw '#'";
    const std::string too_many_parts = "a dotted key or table name has more than 32 parts";
    const std::string second_mark = "Error while parsing root table: expected space or tab, saw '\\uFEFF'";
    struct Case {
        std::string doc;
        const std::string& message;
        std::uint32_t line, column;
    };
    const Case cases[] = {
        // Where toml++ gives up is not known: the place is the first the scan
        // could not follow.
        {"ambjeznt = 1979-05-27 7]", cannot, 1, 24},
        {"a = 1\nb = 1979-05-27 7]\n", cannot, 2, 17},
        {mark + "a = 1\nb = 1979-05-27 7]\n", cannot, 2, 17},
        // toml++ drops a byte-order mark at the start: the scan reads the first
        // line after it too, so every rule holds there as on any other line.
        {mark + "[#]\n", header, 1, 2},
        {mark + underscored_date(125), no_type, 1, 5},
        {mark + deep_key + " = 1\n", too_many_parts, 1, 1},
        // A second mark is a character like any other, and toml++'s fault.
        {mark + mark + "a = 1\n", second_mark, 1, 1},
        {underscored_date(11), no_type, 1, 5},
        {underscored_date(125), no_type, 1, 5},
        {"x = 1\n" + underscored_date(127), no_type, 2, 5},
        // toml++ counts anything other than an underscore, so the "date" need not
        // be digits and dashes.
        {"a = 1" + std::string(117, '_') + "04(-05-27 12\n", no_type, 1, 5},
        {"a = [1" + std::string(117, '_') + "0a0-05-27 1]\n", no_type, 1, 6},
    };
    for (const Case& c : cases) {
        auto r = toml::parse(c.doc);
        ASSERT_FALSE(r) << c.doc;
        EXPECT_EQ(r.error().message, c.message) << c.doc;
        EXPECT_EQ(r.error().where.line, c.line) << c.doc;
        EXPECT_EQ(r.error().where.column, c.column) << c.doc;
    }
    // A fault the scan finds, and toml++ reads past, before the place toml++ gives
    // up on is the one reported.
    auto r = toml::parse("a = \"\"\"x\\\n \xC3\xA9 \\q\"\"\"\nb = 1979-05-27 7]\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid escape sequence '\\q'");
    EXPECT_EQ(r.error().where.line, 2u);
}
