// Parsing: a small scan of the text refuses what toml++ cannot take safely and
// stands in for numbers toml++ cannot hold; toml++ then parses, and its sorted
// tables are put back into document order from the keys' source positions.
//
// The scan's verdicts hold only for the text toml++ reads, so two rules keep
// both on the same bytes:
// - a byte-order mark at the very start is removed once, before either reads
//   (toml++ would drop it by itself, and the scan would see a line starting
//   with a byte no key starts with); a second mark, or one anywhere else, is a
//   character like any other to both, and toml++ says what it makes of it;
// - the ASCII that toml++ sees is the ASCII the scan read: the scan blanks out
//   or replaces only whole characters it judged, and a line it cannot follow is
//   left whole to toml++, which must stop on it.
//
// toml++ guards its own invariants with TOML_ASSERT: with NDEBUG each check
// becomes an assumption the optimiser builds on (undefined behaviour for an input
// that breaks it), without NDEBUG a failed check aborts. Inputs keep turning up
// that reach one, so the scan cannot be the only guard. This file is the only one
// that includes toml++, and it compiles toml++ with its checks on in every build,
// each failed check throwing `Untakeable` up to `parse`, which refuses the
// document. toml++'s unreachable points throw the same way.
//
// Nothing between a check and that catch is noexcept, except a few small toml++
// functions: the reading of the next block of text, the UTF-8 decoder and the
// stepping back over characters already read. Their checks hold for every input
// except the underscored values the scan refuses (see `scalar`), and the
// white-space classifiers' unreachable points are hidden from toml++ by the scan
// (see `trips_toml`). Should one fail all the same, the exception ends the
// program through std::terminate instead of running on.
//
// The tree toml++ builds is walked no deeper than the scan lets a document nest
// (see `Converter`), so a document that slips past the scan is refused there
// instead of overflowing the stack.

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <sstream>

namespace themes::toml {
namespace {

struct Untakeable {};

[[noreturn]] void untakeable() { throw Untakeable{}; }

}  // namespace
}  // namespace themes::toml

// toml++ keeps its checks only while NDEBUG is undefined. It is undefined for
// toml++'s headers alone, so that every other header compiles here as it does in
// the rest of the build.
#ifdef NDEBUG
#define THEMES_TOML_PARSE_NDEBUG 1
#undef NDEBUG
#endif
#define TOML_ASSERT(expr) (static_cast<bool>(expr) ? static_cast<void>(0) : ::themes::toml::untakeable())
#define TOML_HEADER_ONLY 1
// toml++'s own errors come back as values (toml++ keeps this configuration in its
// own inline namespace).
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 1
// toml++ defines TOML_UNREACHABLE without asking; its configuration header is
// included once, so the definition made after it stands.
#include <toml++/impl/preprocessor.h>
#undef TOML_UNREACHABLE
#define TOML_UNREACHABLE ::themes::toml::untakeable()
#include <toml++/toml.h>
#ifdef THEMES_TOML_PARSE_NDEBUG
#define NDEBUG 1
#undef THEMES_TOML_PARSE_NDEBUG
#endif

#include "base/number.hpp"
#include "base/utf8.hpp"
#include "source_line.hpp"
#include "themes/toml.hpp"

namespace themes::toml {
namespace {

// Deepest nesting of tables and arrays (key parts included) let through to toml++.
constexpr std::size_t max_depth = 200;
// toml++ keeps at most 127 characters of one number; longer float literals are
// read here instead.
constexpr std::size_t long_float = 100;

struct Substitute {
    std::uint32_t line, column, length;
    Value value;
};

struct Scanned {
    std::string text;                 // the text with substituted literals blanked
    std::vector<Substitute> numbers;  // sorted by place
    std::optional<Error> document_error;  // the first fault found here that toml++ must not see
    Position stopped;  // the first place the scan could not follow, left to toml++ (none: it followed all)
};

using u128 = unsigned __int128;

std::string u128_text(u128 v) {
    if (v == 0) return "0";
    std::string s;
    while (v) {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return s;
}

class Scanner {
public:
    Scanner(std::string_view text, Work& work) : in_(text), out_(text), work_(work) {}

    std::expected<Scanned, Error> run() {
        while (pos_ < in_.size() && cut_ == std::string_view::npos) {
            if (!statement()) {
                if (fatal_) return std::unexpected(*fatal_);
                if (!stopped_) stopped_ = Position{line_, column_of(pos_), 1};
                resync();
            }
        }
        shield();
        // toml++ sees nothing from a refused header on; strings decoded here become
        // blanks of the same lines and columns. Both work on byte offsets of the
        // input, so the cut goes first and the replacements from the back.
        if (cut_ != std::string_view::npos) out_.resize(cut_);
        for (auto it = replacements_.rbegin(); it != replacements_.rend(); ++it)
            out_.replace(it->start, it->length, it->text);
        Scanned s{std::move(out_), std::move(numbers_), std::move(document_error_), stopped_};
        return s;
    }

private:
    std::string_view in_;
    std::string out_;
    std::size_t pos_ = 0;
    std::uint32_t line_ = 1;
    std::size_t line_start_ = 0;
    std::vector<Substitute> numbers_;
    std::optional<Error> document_error_;  // the first fault found here that toml++ must not see
    std::optional<Error> fatal_;
    Position stopped_;
    std::size_t cut_ = std::string_view::npos;  // where toml++'s text ends, if earlier than the input's
    struct Replacement {
        std::size_t start, length;
        std::string text;
    };
    std::vector<Replacement> replacements_;  // in input order
    std::vector<std::pair<std::size_t, std::size_t>> safe_;  // strings and comments, in order
    std::size_t header_depth_ = 0;
    struct ColumnMemo {
        std::size_t line_start = 0, at = 0;
        std::uint32_t column = 1;
    };
    mutable ColumnMemo column_memo_;  // the last place `column_of` counted to
    Work& work_;

    bool eof() const { return pos_ >= in_.size(); }
    char peek(std::size_t ahead = 0) const { return pos_ + ahead < in_.size() ? in_[pos_ + ahead] : '\0'; }

    // The column (in characters, from 1) of byte `at` on the current line. It
    // counts on from the place asked last when that lies on the same line at or
    // before `at`, so placing every value of a long line costs the line once,
    // not once per value.
    std::uint32_t column_of(std::size_t at) const {
        at = std::min(at, in_.size());
        if (column_memo_.line_start != line_start_ || column_memo_.at > at) column_memo_ = {line_start_, line_start_, 1};
        for (std::size_t i = column_memo_.at; i < at; ++i)
            if ((static_cast<unsigned char>(in_[i]) & 0xC0) != 0x80) ++column_memo_.column;
        if (at > column_memo_.at) work_.column_steps += at - column_memo_.at;
        column_memo_.at = std::max(column_memo_.at, at);
        return column_memo_.column;
    }

    Error error_at(std::size_t at, std::size_t length, std::string message) const {
        Error e;
        e.message = std::move(message);
        e.where = Position{line_, column_of(at), static_cast<std::uint32_t>(std::max<std::size_t>(1, length))};
        e.line = themes::detail::source_line(in_, line_);
        return e;
    }

    static bool earlier(const Position& a, const Position& b) {
        return a.line < b.line || (a.line == b.line && a.column < b.column);
    }

    // A fault of the document found by the scan; the earliest one is kept and
    // ordered with toml++'s own errors by place.
    void document_fault(Error e) {
        if (!document_error_ || earlier(e.where, document_error_->where)) document_error_ = std::move(e);
    }

    // The code point of a well-formed UTF-8 sequence at `i` and its length, or
    // length 0 for a byte that starts none.
    static std::size_t decode(std::string_view text, std::size_t i, std::uint32_t& cp) {
        char32_t c = 0;
        const std::size_t len = base::utf8::decode(text.substr(i), c);
        cp = c;
        return len;
    }

    void newline() {
        ++pos_;
        ++line_;
        line_start_ = pos_;
    }

    void skip_blanks() {
        while (!eof() && (peek() == ' ' || peek() == '\t')) ++pos_;
    }

    // Blanks, line ends and comments (inside arrays and inline tables).
    void skip_space() {
        for (;;) {
            skip_blanks();
            if (peek() == '#') {
                comment();
            } else if (peek() == '\r' && peek(1) == '\n') {
                ++pos_;
            } else if (peek() == '\n') {
                newline();
            } else {
                return;
            }
        }
    }

    // toml++ 3.3 reaches an unreachable point when it asks whether some non-ASCII
    // characters are white space, which it does outside strings and comments and
    // inside multi-line basic strings. Outside, such a character is an error
    // anyway: it is reported here and hidden from toml++. A multi-line basic
    // string holding one is read here instead (see `needs_decoding`).
    static bool trips_toml(std::uint32_t c) {
        if (c < 0xA0 || c > 0xFEFF || c == 0xA0 || c == 0x3000 || c == 0xFEFF) return false;
        const std::uint64_t child = (c - 0xA0u) / 0x3FAu;
        if ((1ull << child) & 0x7FFFFFFFFFFFF75Eull) return false;
        return child != 5 && child != 7;
    }

    void shield() {
        std::size_t next_safe = 0;
        std::uint32_t line = 1, column = 1;
        for (std::size_t i = 0; i < in_.size();) {
            const auto c = static_cast<unsigned char>(in_[i]);
            if (c == '\n') {
                ++line;
                column = 1;
                ++i;
                continue;
            }
            // Only a well-formed character is ever blanked out: toml++ stops at the
            // first byte that is not UTF-8, and the ASCII after it must stay as the
            // scan read it.
            std::uint32_t cp = 0;
            std::size_t len = c < 0x80 ? 1 : decode(in_, i, cp);
            if (len == 0) len = 1;
            if (len > 1) {
                while (next_safe < safe_.size() && safe_[next_safe].second <= i) ++next_safe;
                const bool in_safe = next_safe < safe_.size() && safe_[next_safe].first <= i;
                if (!in_safe && trips_toml(cp)) {
                    Position at{line, column, 1};
                    if (!document_error_ || at.line < document_error_->where.line ||
                        (at.line == document_error_->where.line && at.column < document_error_->where.column)) {
                        Error e;
                        e.message = "unexpected character '" + std::string(in_.substr(i, len)) + "'";
                        e.where = at;
                        e.line = themes::detail::source_line(in_, line);
                        document_error_ = std::move(e);
                    }
                    for (std::size_t k = 0; k < len; ++k) out_[i + k] = '\x01';
                }
            }
            if ((c & 0xC0) != 0x80) ++column;
            i += len;
        }
    }

    void comment() {
        const std::size_t start = pos_;
        while (!eof() && peek() != '\n') ++pos_;
        safe_.push_back({start, pos_});
    }

    // Skips the rest of the line after an error this scan does not judge; toml++
    // reports it.
    void resync() {
        while (!eof() && peek() != '\n') ++pos_;
        if (!eof()) newline();
    }

    // A statement of the top level: empty, comment, table header or key = value.
    bool statement() {
        skip_blanks();
        if (eof()) return true;
        const char c = peek();
        if (c == '\n') {
            newline();
            return true;
        }
        if (c == '\r' && peek(1) == '\n') {
            ++pos_;
            newline();
            return true;
        }
        if (c == '#') {
            comment();
            return true;
        }
        if (c == '[') {
            const bool array = peek(1) == '[';
            pos_ += array ? 2 : 1;
            const std::size_t after_bracket = pos_;
            skip_blanks();
            // toml++ takes for granted that a header's name starts with a bare-key
            // character or a quote (it asserts it, or assumes it without checks):
            // anything else is refused here. An empty name, the end of the text and
            // "[ [" are its own, checked errors.
            const char k = peek();
            const bool checked_by_toml = eof() || k == ']' || k == '"' || k == '\'' || bare(k) ||
                                         (!array && k == '[' && pos_ != after_bracket);
            if (!checked_by_toml) {
                refuse_header_name();
                return true;
            }
            std::size_t parts = 0;
            if (!key(parts, 0)) return false;
            header_depth_ = parts + (array ? 1 : 0);
            if (peek() != ']') return false;
            ++pos_;
            if (array) {
                if (peek() != ']') return false;
                ++pos_;
            }
            return end_of_line();
        }
        std::size_t parts = 0;
        if (!key(parts, header_depth_)) return false;
        if (peek() != '=') return false;
        ++pos_;
        if (!value(header_depth_ + parts)) return false;
        return end_of_line();
    }

    void refuse_header_name() {
        std::string saw;
        const auto c = static_cast<unsigned char>(peek());
        std::uint32_t cp = 0;
        const std::size_t len = decode(in_, pos_, cp);
        if (c == '\n') {
            saw = "\\n";
        } else if (c == '\r') {
            saw = "\\r";
        } else if (c < 0x20 || c == 0x7F || len == 0) {
            static constexpr char hex[] = "0123456789ABCDEF";
            saw = std::string("\\x") + hex[c >> 4] + hex[c & 15];
        } else {
            saw = std::string(in_.substr(pos_, len));
        }
        document_fault(
            error_at(pos_, 1, "expected bare key starting character or string delimiter, saw '" + saw + "'"));
        cut_ = line_start_;
    }

    // At an array element, toml++ takes for granted that what follows can start a
    // value (it asserts it, or assumes it without checks): a "}" or a line
    // separator it counts as white space but does not skip.
    bool ends_value_unchecked() const {
        const std::string_view rest = in_.substr(pos_, 3);
        return peek() == '}' || rest.starts_with("\xC2\x85") || rest == "\xE2\x80\xA8" || rest == "\xE2\x80\xA9";
    }

    // Reported here; toml++ meets a control character in its place, which it
    // refuses by itself, so nothing after it matters.
    void refuse_array_element() {
        const std::size_t len = peek() == '}' ? 1 : peek() == '\xC2' ? 2 : 3;
        const std::string saw = peek() == '}' ? "}" : peek() == '\xC2' ? "\\u0085" : std::string(in_.substr(pos_, len));
        document_fault(error_at(pos_, 1, "expected value, saw '" + saw + "'"));
        replacements_.push_back({pos_, len, "\x01"});
    }

    bool end_of_line() {
        skip_blanks();
        if (peek() == '#') comment();
        if (peek() == '\r' && peek(1) == '\n') ++pos_;
        if (eof()) return true;
        if (peek() != '\n') return false;
        newline();
        return true;
    }

    static bool bare(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    }

    // A possibly dotted key; counts its parts and refuses a deep one.
    bool key(std::size_t& parts, std::size_t depth) {
        const std::size_t start = pos_;
        for (;;) {
            skip_blanks();
            const char c = peek();
            if (c == '"') {
                if (!basic_string(false)) return false;
            } else if (c == '\'') {
                if (!literal_string(false)) return false;
            } else if (bare(c)) {
                while (bare(peek())) ++pos_;
            } else {
                return false;
            }
            ++parts;
            if (parts > max_key_parts) {
                fatal_ = error_at(start, 1,
                                  "a dotted key or table name has more than " + std::to_string(max_key_parts) +
                                      " parts");
                return false;
            }
            if (depth + parts > max_depth) {
                fatal_ = error_at(start, 1, "tables and arrays are nested too deeply");
                return false;
            }
            skip_blanks();
            if (peek() != '.') return true;
            ++pos_;
        }
    }

    bool basic_string(bool allow_multi) {
        const std::size_t start = pos_;
        const bool ok = basic_string_body(allow_multi);
        if (ok) safe_.push_back({start, pos_});
        return ok;
    }

    bool literal_string(bool allow_multi) {
        const std::size_t start = pos_;
        const bool ok = literal_string_body(allow_multi);
        if (ok) safe_.push_back({start, pos_});
        return ok;
    }

    bool basic_string_body(bool allow_multi) {
        if (allow_multi && peek(1) == '"' && peek(2) == '"') {
            const std::size_t open = pos_;
            const std::uint32_t open_line = line_;
            const std::uint32_t open_column = column_of(open);
            pos_ += 3;
            auto closed = [&] {
                if (needs_decoding(open + 3, pos_)) decode_multi_line(open, open_line, open_column);
                return true;
            };
            while (!eof()) {
                const char c = peek();
                if (c == '\\') {
                    pos_ += 2;
                    if (pos_ <= in_.size() && in_[pos_ - 1] == '\n') {
                        --pos_;
                        newline();
                    }
                } else if (c == '\n') {
                    newline();
                } else if (c == '"' && peek(1) == '"' && peek(2) == '"') {
                    pos_ += 3;
                    for (int extra = 0; extra < 2 && peek() == '"'; ++extra) ++pos_;
                    return closed();
                } else {
                    ++pos_;
                }
            }
            return false;
        }
        ++pos_;
        while (!eof()) {
            const char c = peek();
            if (c == '\\') {
                if (peek(1) == '\n') return false;
                pos_ += 2;
            } else if (c == '"') {
                ++pos_;
                return true;
            } else if (c == '\n') {
                return false;
            } else {
                ++pos_;
            }
        }
        return false;
    }

    // Whether the multi-line basic string in [begin, end) holds a character that
    // toml++ cannot classify as white space or not. toml++ classifies the ones
    // after a backslash, up to the first that is not white space to it (and some
    // non-ASCII ones are); instead of following that walk, any such character
    // anywhere in the string has the scan read it.
    bool needs_decoding(std::size_t begin, std::size_t end) const {
        for (std::size_t i = begin; i < end;) {
            std::uint32_t cp = 0;
            const std::size_t len = static_cast<unsigned char>(in_[i]) < 0x80 ? 1 : decode(in_, i, cp);
            if (len > 1 && trips_toml(cp)) return true;
            i += len > 1 ? len : 1;
        }
        return false;
    }

    // Reads the multi-line basic string in [open, pos_) itself: its value is
    // substituted by place, and toml++ gets a multi-line literal string of blanks
    // in its stead (one blank per character, line breaks kept), so every later
    // token keeps its line and column.
    void decode_multi_line(std::size_t open, std::uint32_t open_line, std::uint32_t open_column) {
        const std::size_t close = pos_ - 3;  // the closing quotes; quotes right before them are content
        const std::size_t begin = open + 3;
        std::string value;
        std::string blanks = "'''";
        std::uint32_t line = open_line;
        std::size_t line_start = line_start_of(open);
        auto fail = [&](std::size_t at, std::string message) {
            Error e;
            e.message = std::move(message);
            std::uint32_t col = 1;
            for (std::size_t i = line_start; i < at; ++i)
                if ((static_cast<unsigned char>(in_[i]) & 0xC0) != 0x80) ++col;
            e.where = Position{line, col, 1};
            e.line = themes::detail::source_line(in_, line);
            document_fault(std::move(e));
        };
        auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
        std::size_t i = begin;
        // A line break right after the opening quotes is not part of the value.
        if (in_.substr(i, 1) == "\n") {
            blanks += '\n';
            ++line;
            line_start = ++i;
        } else if (in_.substr(i, 2) == "\r\n") {
            blanks += "\r\n";
            ++line;
            i += 2;
            line_start = i;
        }
        bool ok = true;
        while (ok && i < close) {
            const char c = in_[i];
            if (c == '\n' || (c == '\r' && i + 1 < close && in_[i + 1] == '\n')) {
                const std::size_t n = c == '\r' ? 2 : 1;
                value.append(in_.substr(i, n));
                blanks.append(in_.substr(i, n));
                i += n;
                ++line;
                line_start = i;
                continue;
            }
            if (c == '\\') {
                const std::size_t at = i;
                const char e = i + 1 < close ? in_[i + 1] : '\0';
                std::size_t j = i + 1;
                while (j < close && is_blank(in_[j])) ++j;
                if (j < close && (in_[j] == '\n' || (in_[j] == '\r' && j + 1 < close && in_[j + 1] == '\n'))) {
                    // A line-ending backslash drops itself and every blank and line
                    // break up to the next other character.
                    for (std::size_t k = i; k < j; ++k) blanks += ' ';
                    i = j;
                    while (i < close && (is_blank(in_[i]) || in_[i] == '\n' ||
                                         (in_[i] == '\r' && i + 1 < close && in_[i + 1] == '\n'))) {
                        if (in_[i] == '\n') {
                            blanks += '\n';
                            ++line;
                            line_start = i + 1;
                        } else {
                            blanks += in_[i] == '\r' ? '\r' : ' ';
                        }
                        ++i;
                    }
                    continue;
                }
                const char* simple = nullptr;
                switch (e) {
                    case 'b': simple = "\b"; break;
                    case 't': simple = "\t"; break;
                    case 'n': simple = "\n"; break;
                    case 'f': simple = "\f"; break;
                    case 'r': simple = "\r"; break;
                    case '"': simple = "\""; break;
                    case '\\': simple = "\\"; break;
                    default: break;
                }
                if (simple) {
                    value += simple;
                    blanks += "  ";
                    i += 2;
                    continue;
                }
                if (e == 'u' || e == 'U') {
                    const std::size_t digits = e == 'u' ? 4 : 8;
                    std::uint32_t cp = 0;
                    bool hex = i + 2 + digits <= close;
                    for (std::size_t k = 0; hex && k < digits; ++k) {
                        const char h = in_[i + 2 + k];
                        const int d = digit(h) ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                                                          : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
                        if (d < 0) hex = false;
                        else cp = (cp << 4) | static_cast<std::uint32_t>(d);
                    }
                    if (hex && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
                        base::utf8::append(value, cp);
                        blanks.append(2 + digits, ' ');
                        i += 2 + digits;
                        continue;
                    }
                    fail(at, hex ? "escape sequence names no Unicode scalar value"
                                 : "escape sequence needs " + std::to_string(digits) + " hexadecimal digits");
                    ok = false;
                    break;
                }
                std::uint32_t cp = 0;
                const std::size_t len = i + 1 < close ? decode(in_, i + 1, cp) : 0;
                fail(at, "invalid escape sequence '\\" +
                             (len ? std::string(in_.substr(i + 1, len)) : std::string("")) + "'");
                ok = false;
                break;
            }
            std::uint32_t cp = 0;
            const std::size_t len = decode(in_, i, cp);
            if (len == 0) {
                fail(i, "invalid UTF-8 in a string");
                ok = false;
                break;
            }
            if ((cp < 0x20 && cp != '\t') || cp == 0x7F) {
                fail(i, "control characters other than tab are not allowed in strings");
                ok = false;
                break;
            }
            value.append(in_.substr(i, len));
            blanks += ' ';
            i += len;
        }
        if (!ok) {
            // The fault is reported; toml++ still gets a string of the right shape.
            blanks = "'''";
            std::size_t k = begin;
            while (k < close) {
                std::uint32_t cp = 0;
                const std::size_t len = decode(in_, k, cp);
                const bool crlf = in_[k] == '\r' && k + 1 < close && in_[k + 1] == '\n';
                blanks += in_[k] == '\n' ? '\n' : crlf ? '\r' : ' ';
                k += len ? len : 1;
            }
        }
        blanks += "'''";
        const std::uint32_t length = line == open_line ? column_of(pos_) - open_column : 1;
        numbers_.push_back({open_line, open_column, std::max<std::uint32_t>(1, length), Value(std::move(value))});
        replacements_.push_back({open, pos_ - open, std::move(blanks)});
    }

    // The byte offset where the line holding `at` starts.
    std::size_t line_start_of(std::size_t at) const {
        const std::size_t nl = in_.rfind('\n', at == 0 ? 0 : at - 1);
        return at == 0 || nl == std::string_view::npos ? 0 : nl + 1;
    }

    bool literal_string_body(bool allow_multi) {
        if (allow_multi && peek(1) == '\'' && peek(2) == '\'') {
            pos_ += 3;
            while (!eof()) {
                const char c = peek();
                if (c == '\n') {
                    newline();
                } else if (c == '\'' && peek(1) == '\'' && peek(2) == '\'') {
                    pos_ += 3;
                    for (int extra = 0; extra < 2 && peek() == '\''; ++extra) ++pos_;
                    return true;
                } else {
                    ++pos_;
                }
            }
            return false;
        }
        ++pos_;
        while (!eof()) {
            const char c = peek();
            if (c == '\'') {
                ++pos_;
                return true;
            }
            if (c == '\n') return false;
            ++pos_;
        }
        return false;
    }

    static bool terminator(char c) {
        return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ']' || c == '}' ||
               c == '#';
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // A value, with arrays and inline tables walked without recursion.
    bool value(std::size_t depth) {
        std::vector<char> stack;
        for (;;) {
            // Expecting a value.
            if (stack.empty())
                skip_blanks();
            else
                skip_space();
            const char c = peek();
            if (!stack.empty() && stack.back() == '[' && ends_value_unchecked()) {
                refuse_array_element();
                return false;
            }
            if (c == '[') {
                stack.push_back('[');
                ++pos_;
                if (depth + stack.size() > max_depth) {
                    fatal_ = error_at(pos_ - 1, 1, "tables and arrays are nested too deeply");
                    return false;
                }
                skip_space();
                if (peek() == ']') {
                    ++pos_;
                    stack.pop_back();
                } else {
                    continue;
                }
            } else if (c == '{') {
                stack.push_back('{');
                ++pos_;
                skip_space();
                if (peek() == '}') {
                    ++pos_;
                    stack.pop_back();
                } else {
                    std::size_t parts = 0;
                    if (!key(parts, depth + stack.size())) return false;
                    depth += parts;
                    parts_stack_.push_back(parts);
                    if (peek() != '=') return false;
                    ++pos_;
                    continue;
                }
            } else if (c == '"') {
                if (!basic_string(true)) return false;
            } else if (c == '\'') {
                if (!literal_string(true)) return false;
            } else if (!scalar()) {
                return false;
            }
            // After a value: close what ends here, or go on to the next element.
            for (;;) {
                if (stack.empty()) {
                    parts_stack_.clear();
                    return true;
                }
                skip_space();
                const char d = peek();
                if (stack.back() == '[') {
                    if (d == ',') {
                        ++pos_;
                        skip_space();
                        if (peek() == ']') {
                            ++pos_;
                            stack.pop_back();
                            continue;
                        }
                        break;
                    }
                    if (d == ']') {
                        ++pos_;
                        stack.pop_back();
                        continue;
                    }
                    return false;
                }
                // Inside an inline table: the value of a key ended.
                if (!parts_stack_.empty()) {
                    depth -= parts_stack_.back();
                    parts_stack_.pop_back();
                }
                if (d == ',') {
                    ++pos_;
                    skip_space();
                    std::size_t parts = 0;
                    if (!key(parts, depth + stack.size())) return false;
                    depth += parts;
                    parts_stack_.push_back(parts);
                    if (peek() != '=') return false;
                    ++pos_;
                    break;
                }
                if (d == '}') {
                    ++pos_;
                    stack.pop_back();
                    continue;
                }
                return false;
            }
        }
    }
    std::vector<std::size_t> parts_stack_;

    // A bare value: number, boolean, date-time. Numbers toml++ cannot hold are
    // noted and blanked out of the text handed to it.
    //
    // A value with underscores followed by a blank and a digit is refused first.
    // toml++ takes a value whose first 127 characters hold ten others than
    // underscores, a digit first and dashes fifth and eighth among them, for a date
    // that a time may follow, and reads on; it then steps back over everything read,
    // and more than 127 characters is past what it keeps. Such a value is never
    // valid TOML (a date holds no underscores, and nothing else is followed by a
    // blank and a digit), so the rule goes wider than toml++'s test instead of
    // copying it. toml++ sees a control character in its place.
    bool scalar() {
        const std::size_t start = pos_;
        while (!terminator(peek())) ++pos_;
        if (peek() == ' ' && digit(peek(1)) && in_.substr(start, pos_ - start).find('_') != std::string_view::npos) {
            document_fault(error_at(start, pos_ - start, "could not determine value type"));
            replacements_.push_back({start, 1, "\x01"});
            return true;
        }
        // A date and a time separated by one blank form one value.
        if (pos_ - start == 10 && digit(in_[start]) && in_[start + 4] == '-' && peek() == ' ' && digit(peek(1))) {
            ++pos_;
            while (!terminator(peek())) ++pos_;
        }
        if (pos_ == start) return false;
        number(start, in_.substr(start, pos_ - start));
        return true;
    }

    void note(std::size_t start, std::size_t length, Value v) {
        const auto col = column_of(start);
        numbers_.push_back({line_, col, static_cast<std::uint32_t>(length), std::move(v)});
        // toml++ sees a plain zero followed by blanks in place of the literal.
        out_[start] = '0';
        for (std::size_t i = start + 1; i < start + length; ++i) out_[i] = ' ';
        if (length >= 3 && numbers_.back().value.kind() == Value::Kind::Float) {
            out_[start + 1] = '.';
            out_[start + 2] = '0';
        }
    }

    // Kept as a value of its own: the reader fails on it when it reaches its entry.
    void overflowed(std::size_t start, std::size_t length, const char* message) {
        note(start, length, Value(Unrepresentable{std::string(in_.substr(start, length)), message}));
    }

    void number(std::size_t start, std::string_view tok) {
        bool negative = false;
        std::string_view body = tok;
        if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
            negative = body[0] == '-';
            body.remove_prefix(1);
        }
        if (body.empty() || !digit(body[0])) return;
        int base = 10;
        if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
            if (tok.size() != body.size()) return;  // a sign before a prefix is toml++'s error
            base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
            body.remove_prefix(2);
        }
        // Integer literal: digits with single underscores between them.
        bool integer = true;
        char prev = '_';
        for (char ch : body) {
            int d = -1;
            if (digit(ch))
                d = ch - '0';
            else if (base == 16 && ch >= 'a' && ch <= 'f')
                d = ch - 'a' + 10;
            else if (base == 16 && ch >= 'A' && ch <= 'F')
                d = ch - 'A' + 10;
            if (ch == '_') {
                if (prev == '_') {
                    integer = false;
                    break;
                }
            } else if (d < 0 || d >= base) {
                integer = false;
                break;
            }
            prev = ch;
        }
        if (integer && prev != '_') {
            if (base == 10 && body.size() > 1 && body[0] == '0') return;  // leading zero: toml++'s error
            u128 mag = 0;
            bool beyond = false;
            for (char ch : body) {
                if (ch == '_') continue;
                const unsigned d = digit(ch) ? unsigned(ch - '0') : ch >= 'a' ? unsigned(ch - 'a' + 10) : unsigned(ch - 'A' + 10);
                if (mag > (~u128{0} - d) / static_cast<unsigned>(base)) {
                    beyond = true;
                    break;
                }
                mag = mag * static_cast<unsigned>(base) + d;
            }
            const u128 i64max = static_cast<u128>(INT64_MAX);
            const u128 u64max = static_cast<u128>(UINT64_MAX);
            const u128 i128max = ~u128{0} >> 1;
            if (!beyond && (negative ? mag <= i64max + 1 : mag <= i64max)) return;  // toml++ holds it
            if (beyond || (negative && mag > i128max + 1)) {
                overflowed(start, tok.size(), "integer number overflowed");
                return;
            }
            WideInteger w;
            w.text = (negative ? "-" : "") + u128_text(mag);
            if (negative || mag > u64max)
                w.fits = (!negative && mag > i128max) ? WideInteger::Fits::Unsigned128 : WideInteger::Fits::Signed128;
            else {
                w.fits = WideInteger::Fits::Unsigned64;
                w.u64 = static_cast<std::uint64_t>(mag);
            }
            note(start, tok.size(), Value(std::move(w)));
            return;
        }
        if (base != 10) return;
        // Float literal: digits, one '.', an exponent; anything else is not judged here.
        std::string digits;
        for (char ch : tok) {
            if (ch == '_') continue;
            if (!(digit(ch) || ch == '.' || ch == 'e' || ch == 'E' || ch == '+' || ch == '-')) return;
            digits += ch;
        }
        const auto read = base::number::parse_f64(digits);
        if (!read) return;
        const double v = *read;
        if (std::isinf(v)) {
            overflowed(start, tok.size(), "floating-point number overflowed");
            return;
        }
        if (tok.size() >= long_float) note(start, tok.size(), Value(v));
    }
};

std::optional<Value> substitute(const std::vector<Substitute>& numbers, const ::toml::source_position& at) {
    auto it = std::lower_bound(numbers.begin(), numbers.end(), at, [](const Substitute& s, const auto& p) {
        return s.line < p.line || (s.line == p.line && s.column < p.column);
    });
    if (it != numbers.end() && it->line == at.line && it->column == at.column) {
        Value v = it->value;
        v.where = Position{it->line, it->column, it->length};
        return v;
    }
    return std::nullopt;
}

Position place(const ::toml::source_region& region) {
    Position p;
    p.line = region.begin.line;
    p.column = region.begin.column;
    p.length = (region.end.line == region.begin.line && region.end.column > region.begin.column)
                   ? region.end.column - region.begin.column
                   : 1;
    return p;
}

// toml++'s tree as the project's model. The walk recurses once per level, so it
// counts the levels itself and refuses a tree deeper than the scan lets a
// document nest: should a document slip past the scan, it is refused here instead
// of overflowing the stack, here or in any later walk of the model. Levels are
// counted as the scan counts them or fewer: each table and array below the root,
// except a table that is an element of an array (the scan counts "[[a]]" as one
// level for both), so nothing the scan lets through is refused here.
class Converter {
public:
    Converter(std::string_view text, const std::vector<Substitute>& numbers) : text_(text), numbers_(numbers) {}

    std::expected<Table, Error> document(const ::toml::table& root) {
        Table out = table(root, 0);
        if (too_deep_) return std::unexpected(std::move(*too_deep_));
        return out;
    }

private:
    std::string_view text_;
    const std::vector<Substitute>& numbers_;
    std::optional<Error> too_deep_;  // the first level too many; the walk stops there

    // The table's entries in document order; `depth` is its own level.
    Table table(const ::toml::table& t, std::size_t depth) {
        std::vector<std::pair<const ::toml::key*, const ::toml::node*>> entries;
        entries.reserve(t.size());
        for (const auto& [k, v] : t) entries.emplace_back(&k, &v);
        std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            const auto& x = a.first->source().begin;
            const auto& y = b.first->source().begin;
            return x.line < y.line || (x.line == y.line && x.column < y.column);
        });
        Table out;
        for (const auto& [k, v] : entries) {
            if (too_deep_) break;
            out.push_back(std::string(k->str()), value(*v, depth + 1));
        }
        return out;
    }

    // `level` is the level `node` takes if it is a table or an array.
    Value value(const ::toml::node& node, std::size_t level) {
        Value out;
        if ((node.is_table() || node.is_array()) && level > max_depth) {
            Error e;
            e.message = "tables and arrays are nested too deeply";
            e.where = place(node.source());
            e.line = themes::detail::source_line(text_, e.where.line);
            too_deep_ = std::move(e);
            return out;
        }
        switch (node.type()) {
            case ::toml::node_type::table: out = Value(table(*node.as_table(), level)); break;
            case ::toml::node_type::array: {
                Array a;
                a.reserve(node.as_array()->size());
                for (const auto& element : *node.as_array()) {
                    if (too_deep_) break;
                    a.push_back(value(element, element.is_table() ? level : level + 1));
                }
                out = Value(std::move(a));
                break;
            }
            case ::toml::node_type::string:
                if (auto s = substitute(numbers_, node.source().begin)) return *s;
                out = Value(std::string(node.as_string()->get()));
                break;
            case ::toml::node_type::integer:
                if (auto s = substitute(numbers_, node.source().begin)) return *s;
                out = Value(node.as_integer()->get());
                break;
            case ::toml::node_type::floating_point:
                if (auto s = substitute(numbers_, node.source().begin)) return *s;
                out = Value(node.as_floating_point()->get());
                break;
            case ::toml::node_type::boolean: out = Value(node.as_boolean()->get()); break;
            default: {
                std::ostringstream text;
                if (auto* d = node.as_date()) text << d->get();
                if (auto* t = node.as_time()) text << t->get();
                if (auto* dt = node.as_date_time()) text << dt->get();
                out = Value(DateTime{text.str()});
                break;
            }
        }
        out.where = place(node.source());
        return out;
    }
};

bool before(const Position& a, const Position& b) {
    return a.line < b.line || (a.line == b.line && a.column < b.column);
}

// toml++ parses the scanned text; its errors are ordered with the scan's.
std::expected<Table, Error> parse_scanned(std::string_view text, Scanned& scanned, std::string_view mark) {
    // toml++ drops a mark at the start by itself: it gets back the one removed
    // before the scan, so that it drops that one and no other.
    std::string marked;
    std::string_view input = scanned.text;
    if (!mark.empty()) input = marked = std::string(mark) + scanned.text;
    ::toml::parse_result result = ::toml::parse(input);
    if (result) {
        if (scanned.document_error) return std::unexpected(std::move(*scanned.document_error));
        return Converter(text, scanned.numbers).document(result.table());
    }
    const ::toml::parse_error& e = result.error();
    Error err;
    err.message = std::string(e.description());
    // The scan above reports overflowing literals itself; one it could not reach
    // still gets the same words.
    if (err.message.find("is not representable in 64 bits") != std::string::npos)
        err.message = "integer number overflowed";
    const auto& begin = e.source().begin;
    err.where = Position{begin.line ? begin.line : 1, begin.column ? begin.column : 1, 1};
    err.line = themes::detail::source_line(text, err.where.line);
    // The scan's own fault earlier in the text is the first fault.
    if (scanned.document_error && !before(err.where, scanned.document_error->where))
        return std::unexpected(std::move(*scanned.document_error));
    return std::unexpected(std::move(err));
}

}  // namespace

std::expected<Table, Error> parse(std::string_view document) {
    Work work;
    return parse(document, work);
}

std::expected<Table, Error> parse(std::string_view document, Work& work) {
    const std::string_view text = themes::detail::without_byte_order_mark(document);
    const std::string_view mark = document.substr(0, document.size() - text.size());
    auto scanned = Scanner(text, work).run();
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    try {
        return parse_scanned(text, *scanned, mark);
    } catch (...) {
        // Any exception at all: the fuzz build throws with libc++abi but unwinds
        // with libstdc++'s personality routine, which takes libc++abi's exceptions
        // for foreign ones that only catch (...) catches. Whatever else toml++ may
        // throw (memory running out) refuses the document too.
        //
        // Where toml++ gave up is not known; a fault the scan found is a better
        // answer, and the first line the scan could not follow the likeliest place.
        if (scanned->document_error) return std::unexpected(std::move(*scanned->document_error));
        Error err;
        err.message = "the TOML reader cannot take this document";
        err.where = scanned->stopped ? scanned->stopped : Position{1, 1, 1};
        err.line = themes::detail::source_line(text, err.where.line);
        return std::unexpected(std::move(err));
    }
}

}  // namespace themes::toml
