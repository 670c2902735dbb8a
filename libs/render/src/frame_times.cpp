#include "render/hud.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace render::hud {

namespace {

// Maps a float onto an integer whose ordering is the IEEE total order:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN. Flipping the magnitude bits
// of negative values turns sign-magnitude into two's complement order.
std::int32_t total_order_key(float v) {
    auto bits = std::bit_cast<std::int32_t>(v);
    bits ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
    return bits;
}

std::size_t nearest_index(float position) {
    // std::round rounds halves away from zero, which is the rule the indices use.
    return static_cast<std::size_t>(std::round(position));
}

}  // namespace

FrameTimes::FrameTimes(std::size_t capacity_) : capacity(std::max<std::size_t>(capacity_, 1)) {}

void FrameTimes::push(float ms) {
    while (samples.size() >= capacity) samples.pop_front();
    samples.push_back(ms);
}

Summary FrameTimes::summary() const {
    if (samples.empty()) return {};
    std::vector<float> sorted(samples.begin(), samples.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](float a, float b) { return total_order_key(a) < total_order_key(b); });
    const float last = static_cast<float>(sorted.size() - 1);
    Summary s;
    s.count = sorted.size();
    s.p50 = sorted[nearest_index(0.5f * last)];
    s.p95 = sorted[nearest_index(last * 0.95f)];
    s.max = sorted.back();
    return s;
}

}  // namespace render::hud
