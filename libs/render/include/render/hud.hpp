#pragma once
// Frame-time rings and their percentile summary, and the heads-up display that
// draws them over the scene as plain quads.

#include <cstddef>
#include <deque>

namespace render::hud {

// Median, 95th percentile and maximum of a ring, in milliseconds.
struct Summary {
    std::size_t count = 0;
    float p50 = 0.0f;
    float p95 = 0.0f;
    float max = 0.0f;

    bool operator==(const Summary&) const = default;
};

// The most recent frame times in milliseconds, oldest first.
class FrameTimes {
public:
    // A capacity of 0 is raised to 1 so that a push always keeps the newest sample.
    explicit FrameTimes(std::size_t capacity);

    // Appends one time, dropping the oldest when the ring is full.
    void push(float ms);

    // Sorts a copy by the total order of floats (NaN included); the ring is untouched.
    Summary summary() const;

    std::deque<float> samples;
    std::size_t capacity;
};

}  // namespace render::hud
