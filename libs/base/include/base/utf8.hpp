#pragma once
// UTF-8 checks for bytes that came from outside (file names, arguments,
// environment, file contents). Valid means what the Unicode standard allows:
// no overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF,
// no truncated sequence.

#include <string>
#include <string_view>

namespace base::utf8 {

bool valid(std::string_view bytes);

// Length (1 to 4) of the valid sequence at the front of `bytes`, with its code
// point in `cp`; 0 when `bytes` is empty or starts no valid sequence.
std::size_t decode(std::string_view bytes, char32_t& cp);

// Appends `cp` (a Unicode scalar value) as UTF-8.
void append(std::string& out, char32_t cp);

// The bytes as UTF-8 text, each byte that does not start or belong to a valid
// sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// The longest front of `bytes` of at most `max` bytes that does not end inside
// a character: a name cut to fit a limit stays whole characters. Bytes that
// are not UTF-8 are cut anywhere.
std::string_view cut(std::string_view bytes, std::size_t max);

}  // namespace base::utf8
