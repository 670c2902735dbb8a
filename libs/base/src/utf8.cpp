#include "base/utf8.hpp"

namespace base::utf8 {

// Invalid: a stray continuation byte, a lead byte that can only start an
// overlong form (C0, C1, F5..FF), a missing continuation, an overlong three- or
// four-byte form, a surrogate or a value above U+10FFFF.
std::size_t decode(std::string_view s, char32_t& cp) {
    if (s.empty()) return 0;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t n;
    char32_t v;
    if (c >= 0xC2 && c <= 0xDF) n = 2, v = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, v = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, v = c & 0x07;
    else return 0;
    if (s.size() < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        v = (v << 6) | (b(i) & 0x3F);
    }
    if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    cp = v;
    return n;
}

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}


bool valid(std::string_view bytes) {
    char32_t cp;
    while (!bytes.empty()) {
        const std::size_t n = decode(bytes, cp);
        if (n == 0) return false;
        bytes.remove_prefix(n);
    }
    return true;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    char32_t cp;
    while (!bytes.empty()) {
        const std::size_t n = decode(bytes, cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            bytes.remove_prefix(1);
        } else {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        }
    }
    return out;
}

std::string_view cut(std::string_view bytes, std::size_t max) {
    if (bytes.size() <= max) return bytes;
    // Back from the first byte left out to the start of its character (at
    // most three bytes, the longest sequence); when a valid character starts
    // there and runs past the limit, it goes whole.
    std::size_t start = max;
    for (int back = 0; back < 3 && start > 0 && (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80; ++back)
        --start;
    char32_t cp;
    const std::size_t n = decode(bytes.substr(start), cp);
    return bytes.substr(0, n > 0 && start + n > max ? start : max);
}

}  // namespace base::utf8
