#pragma once
// The lines of a source, for error messages that quote them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace themes::detail {

// The text a document's reader reads: without the UTF-8 byte-order mark at its
// start (one, if there are more).
inline std::string_view without_byte_order_mark(std::string_view text) {
    return text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
}

// Line `line` (1-based) of `text` without its line break (LF or CRLF); empty when
// the text has fewer lines.
inline std::string source_line(std::string_view text, std::uint32_t line) {
    std::size_t start = 0;
    for (std::uint32_t l = 1; l < line; ++l) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) return {};
        start = nl + 1;
    }
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start && text[end - 1] == '\r') --end;
    return std::string(text.substr(start, end - start));
}

// Text from a document as a message shows it: control characters escaped and
// bytes that are not UTF-8 replaced (base::text::escaped), so that a quoted line
// can neither split nor colour a log line, nor make the log binary to grep. Tabs
// stay, so that a marker laid under a line lines up with it.
inline std::string shown(std::string_view text) {
    std::string out;
    for (;;) {
        const std::size_t tab = text.find('\t');
        out += base::text::escaped(text.substr(0, tab));
        if (tab == std::string_view::npos) return out;
        out += '\t';
        text.remove_prefix(tab + 1);
    }
}

}  // namespace themes::detail
