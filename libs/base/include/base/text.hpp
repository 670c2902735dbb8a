#pragma once
// Small text helpers shared by every place that trims or quotes user text.

#include <string>
#include <string_view>

namespace base::text {

// `text` without Unicode white space (the White_Space property: ASCII blanks
// U+0009..U+000D and U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000) at either end. A view into `text`.
std::string_view trim(std::string_view text);

// `text` in double quotes for a log line, with `"` and `\` escaped and control
// characters written as escapes (\t, \n, \r, \0, \u{1b}; the C1 controls
// U+0080..U+009F as \u{80}..\u{9f}; the line and paragraph separators
// U+2028, U+2029 and the bidirectional controls U+202A..U+202E, U+2066..U+2069
// as \u{2028} and so on), so that a hostile name can neither forge or split a
// line, colour a terminal nor reorder what it shows. A byte that is not UTF-8
// becomes U+FFFD.
std::string quoted(std::string_view text);

// `text` with the control characters escaped and bytes that are not UTF-8
// replaced as `quoted` does, without the quotes and leaving `"` and `\` alone:
// valid UTF-8 free of control characters comes back byte for byte, and none can
// split or colour a log line. For paths and names shown inside a message.
std::string escaped(std::string_view text);

}  // namespace base::text
