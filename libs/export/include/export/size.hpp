#pragma once
// The two frame sizes a video export can have.

#include <cstdint>
#include <optional>
#include <string_view>

namespace export_ {

struct Size {
    enum Value : std::uint8_t {
        Hd1080 = 0,  // 1920 x 1080, the default
        Uhd4k = 1,   // 3840 x 2160
    };

    constexpr Size(Value v = Hd1080) : value(v) {}

    // "1080p" or "4k" in any ASCII letter case; nothing else (no spaces around).
    static std::optional<Size> parse(std::string_view text);

    // "1080p" or "4k".
    const char* text() const { return value == Uhd4k ? "4k" : "1080p"; }
    std::uint32_t width() const { return value == Uhd4k ? 3840 : 1920; }
    std::uint32_t height() const { return value == Uhd4k ? 2160 : 1080; }

    bool operator==(const Size&) const = default;

    Value value;
};

}  // namespace export_
