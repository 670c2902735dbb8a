#pragma once
// Small helpers for writing MIDI byte fixtures in tests as hex text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace test_bytes {

// "4D 54 68 64" -> bytes; spaces are ignored.
inline std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

inline void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// A chunk with the given four-letter type and body given as hex.
inline std::vector<std::uint8_t> chunk(std::string_view type, std::string_view body_hex) {
    std::vector<std::uint8_t> out(type.begin(), type.end());
    const auto body = hex(body_hex);
    put32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A whole file: header (format, declared track count, division) and MTrk bodies.
inline std::vector<std::uint8_t> smf(std::uint16_t format, std::uint16_t division,
                                     const std::vector<std::string_view>& tracks, int declared = -1) {
    std::vector<std::uint8_t> out = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
    const auto n = static_cast<std::uint16_t>(declared < 0 ? tracks.size() : static_cast<std::size_t>(declared));
    for (std::uint16_t v : {format, n, division}) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    for (std::string_view t : tracks) {
        const auto c = chunk("MTrk", t);
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

inline std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace test_bytes
