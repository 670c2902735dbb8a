/*
 * Turns a size name, in any ASCII case, into a Size: only "1080p" and "4k" are known, anything
 * else gives nullopt.
 */
#include "export/size.hpp"

#include <string>

namespace export_ {

std::optional<Size> Size::parse(std::string_view text) {
    std::string lower(text);
    // Lowers ASCII letters only, so "4K" becomes "4k" and every other byte stays as it is.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "1080p") return Size::Hd1080;
    if (lower == "4k") return Size::Uhd4k;
    return std::nullopt;
}

}  // namespace export_
