/*
 * Lists the keys of a range, split into black or white, sizes the keyboard and falling-note area
 * for a frame, and maps a window point back to a pitch. KeyRange's iterator walks every key from
 * low to high and stops only on keys whose colour matches the requested one, giving each key with
 * its shape relative to the range's lowest key. layout derives the keyboard band and the scroll
 * speed from the frame size and the scene's settings. pitch_at uses that layout together with
 * keys() to hit-test black keys before white ones.
 */
#include "render/scene.hpp"

#include <algorithm>
#include <cmath>

namespace render::scene {

namespace kb = render::keyboard;

KeyRange::iterator::iterator(unsigned low, unsigned key, unsigned end, bool black)
    : low_(low), key_(key), end_(end), black_(black) {
    // Skipping here moves begin onto the first key of the wanted colour; an end iterator starts at
    // end_, so its skip does nothing.
    skip();
}

void KeyRange::iterator::skip() {
    while (key_ < end_ && kb::is_black(key_) != black_) ++key_;
}

KeyEntry KeyRange::iterator::operator*() const {
    return KeyEntry{static_cast<std::uint8_t>(key_), kb::key_shape(low_, key_)};
}

KeyRange::iterator& KeyRange::iterator::operator++() {
    ++key_;
    skip();
    return *this;
}

KeyRange::iterator KeyRange::begin() const {
    // An inverted range makes end equal low_, so begin equals end and nothing is listed; low 21,
    // high 108 gives end 109.
    const unsigned end = high_ < low_ ? low_ : high_ + 1;
    return iterator(low_, low_, end, black_);
}

KeyRange::iterator KeyRange::end() const {
    const unsigned end = high_ < low_ ? low_ : high_ + 1;
    return iterator(low_, end, end, black_);
}

Scene::Scene()
    : channels{{0.38f, 0.65f, 1.0f, 0.85f}, {1.0f, 0.55f, 0.3f, 0.85f},
               {0.5f, 0.85f, 0.45f, 0.85f}, {0.9f, 0.45f, 0.8f, 0.85f},
               {1.0f, 0.85f, 0.3f, 0.85f},  {0.4f, 0.85f, 0.85f, 0.85f},
               {0.85f, 0.4f, 0.4f, 0.85f},  {0.7f, 0.7f, 1.0f, 0.85f}},
      stops{{0.38f, 0.65f, 1.0f, 0.85f}, {1.0f, 0.55f, 0.3f, 0.85f}} {}

Layout Scene::layout(std::uint32_t width, std::uint32_t height, float margin) const {
    Layout l;
    const unsigned whites = kb::white_count(key_low, key_high);
    const float h = static_cast<float>(height);
    // Heights under 1440 get 1.0, under 2160 get 1.5, and taller frames get 2.0.
    l.line_width = height < 1440 ? 1.0f : (height < 2160 ? 1.5f : 2.0f);
    const float o = std::min(std::max(keyboard_offset, 0.0f), 0.5f);
    const float m = std::min(std::max(margin, 0.0f), 0.5f);
    // Both fractions are clamped to [0, 0.5] and the larger one wins: height 1080, offset 0.1 and
    // margin 0.05 give round(0.9 * 1080) = 972.
    l.base = std::round((1.0f - std::max(o, m)) * h);
    l.key_width = static_cast<float>(width) / static_cast<float>(whites);
    l.pedal_bar = std::max(0.18f * l.key_width, 2.0f);
    l.keyboard_bottom = l.base - l.pedal_bar;
    l.keyboard_height = std::max(keyboard_height * h, 1.0f);
    l.keyboard_top = l.keyboard_bottom - l.keyboard_height;
    // A note covers the keyboard_top pixels above the keys in fall_seconds.
    l.pixels_per_second = l.keyboard_top / static_cast<float>(fall_seconds);
    return l;
}

std::optional<std::uint8_t> Scene::pitch_at(const Layout& layout, float x, float y) const {
    const float top = layout.keyboard_top;
    const float kw = layout.key_width;
    if (y < top || y > top + layout.keyboard_height) return std::nullopt;
    // Black keys sit over the whites in the upper kBlackLength share of the keys, so they are
    // tested first; below that share, only whites can be hit.
    if (y < top + kb::kBlackLength * layout.keyboard_height) {
        for (const KeyEntry& k : keys(true)) {
            const float left = k.shape.x * kw;
            if (left <= x && x < left + kb::kBlackWidth * kw) return k.key;
        }
    }
    for (const KeyEntry& k : keys(false)) {
        const float before = k.shape.x;
        if (before * kw <= x && x < (before + 1.0f) * kw) return k.key;
    }
    return std::nullopt;
}

}  // namespace render::scene
