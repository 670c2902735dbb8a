// Ordered table, value equality, error text and the writer.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <system_error>

#include "base/utf8.hpp"
#include "source_line.hpp"
#include "themes/toml.hpp"

namespace themes::toml {

Table::Table(const Table&) = default;
Table::Table(Table&&) noexcept = default;
Table& Table::operator=(const Table&) = default;
Table& Table::operator=(Table&&) noexcept = default;
Table::~Table() = default;

// A linear scan in insertion order: with duplicate keys the first match is returned, and null when
// the key is absent.
const Value* Table::find(std::string_view key) const {
    for (const auto& [k, v] : entries_)
        if (k == key) return &v;
    return nullptr;
}

Value* Table::find(std::string_view key) {
    for (auto& [k, v] : entries_)
        if (k == key) return &v;
    return nullptr;
}

// An existing key keeps its place and gets the new value; only a new key is appended at the end,
// so document order survives reassignment.
Value& Table::insert_or_assign(std::string key, Value value) {
    if (Value* present = find(key)) {
        *present = std::move(value);
        return *present;
    }
    return push_back(std::move(key), std::move(value));
}

// Appends without looking for the key, so it can add a duplicate, and find() will see only the
// first of the two.
Value& Table::push_back(std::string key, Value value) {
    entries_.emplace_back(std::move(key), std::move(value));
    return entries_.back().second;
}

// Removes only the first entry with the key and returns false when none matches.
bool Table::erase(std::string_view key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->first == key) {
            entries_.erase(it);
            return true;
        }
    return false;
}

// Ignores order: the sizes must match and every key of a must find an equal value in b, so {x = 1,
// y = 2} equals {y = 2, x = 1}.
bool equal(const Table& a, const Table& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a) {
        const Value* other = b.find(key);
        if (!other || !equal(value, *other)) return false;
    }
    return true;
}

bool equal(const Value& a, const Value& b) {
    // The kinds must match first, so an integer 1 never equals a float 1.0.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        // Compared with ==, so NaN never equals itself, while 0.0 equals -0.0.
        case Value::Kind::Float: return *a.as_float() == *b.as_float();
        case Value::Kind::Array: {
            const Array& x = *a.as_array();
            const Array& y = *b.as_array();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!equal(x[i], y[i])) return false;
            return true;
        }
        case Value::Kind::Table: return equal(*a.as_table(), *b.as_table());
        case Value::Kind::String: return *a.as_string() == *b.as_string();
        case Value::Kind::Integer: return *a.as_integer() == *b.as_integer();
        case Value::Kind::Boolean: return *a.as_boolean() == *b.as_boolean();
        case Value::Kind::DateTime: return *a.as_date_time() == *b.as_date_time();
        // Wide integers compare by their decimal text.
        case Value::Kind::WideInteger: return a.as_wide_integer()->text == b.as_wide_integer()->text;
        // An unrepresentable value equals nothing, not even itself, so a table holding one equals
        // no table.
        case Value::Kind::Unrepresentable: return false;
    }
    return false;
}

// Searches depth-first in stored order and returns the first unrepresentable value found, or null
// when the tree holds none.
const Value* find_unrepresentable(const Value& value) {
    if (value.as_unrepresentable()) return &value;
    if (const Array* a = value.as_array())
        for (const Value& e : *a)
            if (const Value* found = find_unrepresentable(e)) return found;
    if (const Table* t = value.as_table())
        for (const auto& [key, e] : *t)
            if (const Value* found = find_unrepresentable(e)) return found;
    return nullptr;
}

std::string Error::text() const {
    std::string out;
    if (where) {
        const std::string number = std::to_string(where.line);
        const std::string pad(number.size() + 1, ' ');
        out += "TOML parse error at line " + number + ", column " + std::to_string(where.column) + "\n";
        out += pad + "|\n";
        out += number + " | " + detail::shown(line) + "\n";
        out += pad + "| ";
        // Blanks under what the line shows of the characters before the fault.
        std::size_t before = 0;
        // Finds the byte offset of the column-th character, counting characters by skipping UTF-8
        // continuation bytes; for column 3 of "ab=c" it stops at byte 2.
        for (std::uint32_t chars = 0; before < line.size(); ++before) {
            if ((static_cast<unsigned char>(line[before]) & 0xC0) == 0x80) continue;
            if (chars + 1 >= where.column) break;
            ++chars;
        }
        // The prefix is escaped the same way the quoted line was, and one blank is laid per shown
        // character, so an escape that widens a byte also widens the gap; tabs stay tabs so the
        // marker lines up.
        for (const unsigned char c : detail::shown(std::string_view(line).substr(0, before)))
            if ((c & 0xC0) != 0x80) out += c == '\t' ? '\t' : ' ';
        // A zero length still draws one caret.
        out += std::string(where.length == 0 ? 1 : where.length, '^');
        out += "\n";
        out += detail::shown(message) + "\n";
        return out;
    }
    out = detail::shown(message) + "\n";
    if (!path.empty()) out += "in `" + detail::shown(path) + "`\n";
    return out;
}

namespace {

// The shortest digits that read back as the same value of the float's own type
// (to_chars' shortest form), placed without an exponent and padded with zeros.
template <typename F>
std::string format_floating(F value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    // Scientific to_chars without a precision gives the shortest round-trip digits for F, so 125.0
    // comes out as "1.25e+02".
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, ec == std::errc{} ? end : buf);
    const std::size_t e = sci.find('e');
    if (e == std::string_view::npos) return "nan";  // cannot happen for a finite value
    std::string out;
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c == '-')
            out += '-';
        else if (c != '.')
            digits += c;
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e + 1);
    const bool negative_exponent = !exp_text.empty() && exp_text[0] == '-';
    if (!exp_text.empty() && (exp_text[0] == '-' || exp_text[0] == '+')) exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    if (negative_exponent) exponent = -exponent;
    // The decimal point goes after `point` digits.
    const long point = static_cast<long>(exponent) + 1;
    const long count = static_cast<long>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= count) {
        out += digits;
        out.append(static_cast<std::size_t>(point - count), '0');
        out += ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

// The TOML bare-key characters; an empty key is not bare, so it is written quoted.
bool bare_key(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string key_text(std::string_view key) { return bare_key(key) ? std::string(key) : quote(key); }

void write_inline(std::string& out, const Value& value);

// An empty table is written "{}"; otherwise its entries go in stored order, as "{ a = 1, b = 2 }".
void write_inline_table(std::string& out, const Table& table) {
    if (table.empty()) {
        out += "{}";
        return;
    }
    out += "{ ";
    bool first = true;
    for (const auto& [key, value] : table) {
        if (!first) out += ", ";
        first = false;
        out += key_text(key);
        out += " = ";
        write_inline(out, value);
    }
    out += " }";
}

// Date-times, wide integers and unrepresentable numbers have no literal of their own here and are
// written back as their kept text.
void write_inline(std::string& out, const Value& value) {
    switch (value.kind()) {
        case Value::Kind::String: out += quote(*value.as_string()); break;
        case Value::Kind::Integer: out += std::to_string(*value.as_integer()); break;
        case Value::Kind::Float: out += format_float(*value.as_float()); break;
        case Value::Kind::Boolean: out += *value.as_boolean() ? "true" : "false"; break;
        case Value::Kind::DateTime: out += value.as_date_time()->text; break;
        case Value::Kind::WideInteger: out += value.as_wide_integer()->text; break;
        case Value::Kind::Unrepresentable: out += value.as_unrepresentable()->text; break;
        case Value::Kind::Array: {
            out += "[";
            bool first = true;
            for (const Value& element : *value.as_array()) {
                if (!first) out += ", ";
                first = false;
                write_inline(out, element);
            }
            out += "]";
            break;
        }
        case Value::Kind::Table: write_inline_table(out, *value.as_table()); break;
    }
}

// An empty array is not an array of tables, so it is written inline as [].
bool array_of_tables(const Value& value) {
    const Array* array = value.as_array();
    if (!array || array->empty()) return false;
    for (const Value& element : *array)
        if (!element.is_table()) return false;
    return true;
}

// Writes in two passes: plain keys first, then subtables and arrays of tables under their own
// headers, because in TOML any key after a header belongs to that header's table. For {name = "x",
// a = {b = 1}} at the root this writes name = "x", a blank line, [a] and b = 1.
void write_table(std::string& out, const Table& table, const std::string& path, bool header, bool array_item) {
    if (header) {
        // A blank line separates a header from earlier output, except at the very start.
        if (!out.empty()) out += "\n";
        out += array_item ? "[[" + path + "]]\n" : "[" + path + "]\n";
    }
    for (const auto& [key, value] : table) {
        if (value.is_table() || array_of_tables(value)) continue;
        out += key_text(key);
        out += " = ";
        write_inline(out, value);
        out += "\n";
    }
    for (const auto& [key, value] : table) {
        // Nested names join the path with dots and quote each part that is not bare, as in a."b
        // c".
        const std::string sub = path.empty() ? key_text(key) : path + "." + key_text(key);
        if (const Table* t = value.as_table())
            write_table(out, *t, sub, true, false);
        else if (array_of_tables(value))
            for (const Value& element : *value.as_array()) write_table(out, *element.as_table(), sub, true, true);
    }
}

}  // namespace

// The float overload keeps the float's own shortest digits, so 0.1f writes 0.1, where widening it
// to double first would write many more digits.
std::string format_float(double value) { return format_floating(value); }
std::string format_float(float value) { return format_floating(value); }

std::string quote(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "\"";
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\t': out += "\\t"; break;
                case '\r': out += "\\r"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        out += "\\u00";
                        out += hex[c >> 4];
                        out += hex[c & 15];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        // A well-formed multi-byte sequence passes; anything else becomes U+FFFD.
        char32_t cp = 0;
        // A byte that starts no well-formed sequence is replaced and skipped on its own, so a
        // broken sequence can yield several replacement characters.
        const std::size_t len = base::utf8::decode(text.substr(i), cp);
        if (len) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    out += "\"";
    return out;
}

// The root's keys are written with no header of their own.
std::string write(const Table& table) {
    std::string out;
    write_table(out, table, "", false, false);
    return out;
}

}  // namespace themes::toml
