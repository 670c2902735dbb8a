#pragma once
// The project's own TOML document model: tables that keep the order of their
// entries, values that remember where they stood in the text, a parser on top of
// toml++ that refuses hostile input before toml++ sees it, and a writer.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace themes::toml {

// Place of a value in the text: 1-based line and column (in characters) and how
// many characters of that line it covers. line 0 means "no place" (built in code).
struct Position {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    std::uint32_t length = 1;
    explicit operator bool() const { return line != 0; }
};

// A date, time or date-time, kept as its canonical text; equal texts mean equal parts.
struct DateTime {
    std::string text;
    bool operator==(const DateTime&) const = default;
};

// An integer literal that does not fit a signed 64-bit integer.
struct WideInteger {
    enum class Fits : std::uint8_t { Unsigned64, Signed128, Unsigned128 };
    Fits fits = Fits::Unsigned64;
    std::uint64_t u64 = 0;  // the value when it fits Unsigned64
    std::string text;       // decimal digits with a leading "-" when negative
    bool operator==(const WideInteger&) const = default;
};

// A number literal that no value can hold (an integer beyond 128 bits, a float
// that overflows to an infinity). Only parsing text makes one; reading it as any
// value, or walking over it, fails with `message`.
struct Unrepresentable {
    std::string text;     // the literal as written
    std::string message;  // "integer number overflowed" or "floating-point number overflowed"
    bool operator==(const Unrepresentable&) const = default;
};

class Value;
using Array = std::vector<Value>;

// An ordered map: putting a present key replaces its value in place, a new key
// goes to the end.
class Table {
public:
    using Entry = std::pair<std::string, Value>;
    using iterator = std::vector<Entry>::iterator;
    using const_iterator = std::vector<Entry>::const_iterator;

    Table() = default;
    Table(const Table&);
    Table(Table&&) noexcept;
    Table& operator=(const Table&);
    Table& operator=(Table&&) noexcept;
    ~Table();

    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // Replaces the value of a present key in place or appends a new entry.
    Value& insert_or_assign(std::string key, Value value);
    // Appends without looking for the key (the caller knows it is new).
    Value& push_back(std::string key, Value value);
    bool erase(std::string_view key);

    std::size_t size() const;
    bool empty() const;
    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;

private:
    std::vector<Entry> entries_;
};

class Value {
public:
    enum class Kind : std::uint8_t {
        String, Integer, Float, Boolean, DateTime, Array, Table, WideInteger, Unrepresentable
    };
    using Storage = std::variant<std::string, std::int64_t, double, bool, toml::DateTime, toml::Array,
                                 toml::Table, toml::WideInteger, toml::Unrepresentable>;

    Value() : data(toml::Table{}) {}
    Value(std::string s) : data(std::move(s)) {}
    Value(const char* s) : data(std::string(s)) {}
    Value(std::int64_t i) : data(i) {}
    Value(int i) : data(std::int64_t{i}) {}
    Value(double d) : data(d) {}
    Value(bool b) : data(b) {}
    Value(toml::DateTime d) : data(std::move(d)) {}
    Value(toml::Array a) : data(std::move(a)) {}
    Value(toml::Table t) : data(std::move(t)) {}
    Value(toml::WideInteger w) : data(std::move(w)) {}
    Value(toml::Unrepresentable u) : data(std::move(u)) {}

    Kind kind() const { return static_cast<Kind>(data.index()); }
    bool is_table() const { return kind() == Kind::Table; }
    bool is_array() const { return kind() == Kind::Array; }

    const std::string* as_string() const { return std::get_if<std::string>(&data); }
    const std::int64_t* as_integer() const { return std::get_if<std::int64_t>(&data); }
    const double* as_float() const { return std::get_if<double>(&data); }
    const bool* as_boolean() const { return std::get_if<bool>(&data); }
    const toml::DateTime* as_date_time() const { return std::get_if<toml::DateTime>(&data); }
    const toml::Array* as_array() const { return std::get_if<toml::Array>(&data); }
    toml::Array* as_array() { return std::get_if<toml::Array>(&data); }
    const toml::Table* as_table() const { return std::get_if<toml::Table>(&data); }
    toml::Table* as_table() { return std::get_if<toml::Table>(&data); }
    const toml::WideInteger* as_wide_integer() const { return std::get_if<toml::WideInteger>(&data); }
    const toml::Unrepresentable* as_unrepresentable() const { return std::get_if<toml::Unrepresentable>(&data); }

    Storage data;
    Position where;  // where the value stood in the parsed text, if it came from text
};

// Defined here, where Value is complete.
inline std::size_t Table::size() const { return entries_.size(); }
inline bool Table::empty() const { return entries_.empty(); }
inline Table::iterator Table::begin() { return entries_.begin(); }
inline Table::iterator Table::end() { return entries_.end(); }
inline Table::const_iterator Table::begin() const { return entries_.begin(); }
inline Table::const_iterator Table::end() const { return entries_.end(); }

// Value equality for comparing documents: different kinds are never equal,
// floats compare as IEEE values (0.0 == -0.0, NaN equals nothing), arrays element
// by element, tables by their entries in any order; an unrepresentable literal
// equals nothing, like NaN. Positions are ignored.
bool equal(const Value& a, const Value& b);
bool equal(const Table& a, const Table& b);

// A reader error: the message, the dotted key path under which it arose (may be
// empty) and, for text, its place and the line of the document it stands on.
struct Error {
    std::string message;
    std::string path;
    Position where;
    std::string line;  // the document's line at `where`, without its line feed, as written

    // "TOML parse error at line L, column C" with the line and a marker when the
    // error has a place; otherwise the message and "in `path`". Every line ends
    // with a line feed. What came from the document is shown with its control
    // characters (all but the tab) escaped and bytes that are not UTF-8 replaced,
    // so the text holds no line break but its own, nor a byte that makes a log
    // binary.
    std::string text() const;
};

// Parts a dotted key or table name may have; a deeper key is refused before the
// document reaches toml++ (which recurses once per part).
inline constexpr std::size_t max_key_parts = 32;

// The first unrepresentable literal in document order inside `value`, if any.
const Value* find_unrepresentable(const Value& value);

// Parses a whole document. A UTF-8 byte-order mark at its start is dropped (one),
// and lines and columns count from after it. Keys keep their document order. A
// literal no value can hold is kept as Unrepresentable: its error is the reader's
// to raise when it reaches that entry, so an earlier faulty entry, or a syntax
// error anywhere, is reported first. A document toml++ cannot parse safely is
// refused whole: "the TOML reader cannot take this document", placed at the
// first statement the reader's own scan could not follow (at the start when it
// followed them all).
std::expected<Table, Error> parse(std::string_view text);

// What a parse cost, counted, so that a test can hold the cost to the
// document's size without timing it.
struct Work {
    // Bytes the scan stepped over to find the columns of what it placed: at most
    // the document's length once over, however many values share a line.
    std::uint64_t column_steps = 0;
};
// `parse`, adding its cost to `work`.
std::expected<Table, Error> parse(std::string_view text, Work& work);

// Writes a table as a document: plain values first, then each sub-table under
// its own header (arrays of tables as [[...]]); arrays on one line; floats in
// their shortest form without an exponent.
std::string write(const Table& table);

// Float text of the writer: shortest decimal that reads back the same, plain
// positional notation, ".0" on whole values, "nan", "inf", "-inf", "-0.0".
std::string format_float(double value);
std::string format_float(float value);

// A basic TOML string literal with quotes; invalid UTF-8 becomes U+FFFD and
// control characters are escaped, so the result always parses.
std::string quote(std::string_view text);

}  // namespace themes::toml
