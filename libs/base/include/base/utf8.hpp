#pragma once
// UTF-8 checks for bytes that came from outside (file names, arguments,
// environment, file contents). Valid means what the Unicode standard allows:
// no overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF,
// no truncated sequence.

#include <string>
#include <string_view>

namespace base::utf8 {

bool valid(std::string_view bytes);

// The bytes as UTF-8 text, each byte that does not start or belong to a valid
// sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

}  // namespace base::utf8
