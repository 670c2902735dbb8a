#include "base/text.hpp"

#include "base/utf8.hpp"

namespace base::text {
namespace {

// The white space characters beyond ASCII, as UTF-8.
constexpr std::string_view wide_spaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white space character at the front (or back) of `s`, 0 when there is none.
std::size_t space_at_front(std::string_view s) {
    if (s.empty()) return 0;
    if (ascii_space(s.front())) return 1;
    for (std::string_view w : wide_spaces)
        if (s.starts_with(w)) return w.size();
    return 0;
}

std::size_t space_at_back(std::string_view s) {
    if (s.empty()) return 0;
    if (ascii_space(s.back())) return 1;
    for (std::string_view w : wide_spaces)
        if (s.ends_with(w)) return w.size();
    return 0;
}

// The code points written as "\u{...}": the C0 controls and DEL, the C1
// controls (a terminal reads U+009B as CSI, the start of a colour code), the
// line and paragraph separators U+2028 and U+2029 (which some viewers break a
// line at), and the bidirectional embeddings, overrides (U+202A..U+202E) and
// isolates (U+2066..U+2069), which reorder how a terminal shows the rest of the
// line. The short escapes below take precedence.
constexpr struct {
    char32_t first, last;
} escaped_ranges[] = {{0x00, 0x1F}, {0x7F, 0x9F}, {0x2028, 0x202E}, {0x2066, 0x2069}};

bool escaped_code_point(char32_t cp) {
    for (const auto& r : escaped_ranges)
        if (cp >= r.first && cp <= r.last) return true;
    return false;
}

// Those as escapes, the control characters with a short form as \t, \n, \r,
// \0; with `quotes`, also `"` and `\`, so that the text can stand between
// double quotes. A byte that starts no valid UTF-8 sequence becomes U+FFFD, so
// the line stays text (grep takes a file with invalid UTF-8 for binary).
void append_escaped(std::string& out, std::string_view text, bool quotes) {
    static constexpr char hex[] = "0123456789abcdef";
    while (!text.empty()) {
        char32_t cp = 0;
        const std::size_t n = utf8::decode(text, cp);
        if (n == 0) {
            utf8::append(out, U'\uFFFD');
            text.remove_prefix(1);
            continue;
        }
        switch (cp) {
            case '"': out += quotes ? "\\\"" : "\""; break;
            case '\\': out += quotes ? "\\\\" : "\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\0': out += "\\0"; break;
            default:
                if (escaped_code_point(cp)) {
                    // Lower-case hexadecimal digits without leading zeros.
                    out += "\\u{";
                    int shift = 28;
                    while (shift > 0 && (cp >> shift) == 0) shift -= 4;
                    for (; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 0xF];
                    out += '}';
                } else {
                    out.append(text.substr(0, n));
                }
        }
        text.remove_prefix(n);
    }
}

}  // namespace

std::string_view trim(std::string_view text) {
    while (const std::size_t n = space_at_front(text)) text.remove_prefix(n);
    while (const std::size_t n = space_at_back(text)) text.remove_suffix(n);
    return text;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    append_escaped(out, text, true);
    return out + '"';
}

std::string escaped(std::string_view text) {
    std::string out;
    append_escaped(out, text, false);
    return out;
}

}  // namespace base::text
