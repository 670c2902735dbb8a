#pragma once
// Helpers shared by the bench programs: a synthetic timeline of falling notes and
// the median and 95th percentile of a run's samples.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "timeline/timeline.hpp"

namespace bench {

// Notes over keys 21..108, 0.05..0.35 s long, their starts spread evenly over
// `seconds` so that about `visible` notes lie in every window of `fall` seconds plus
// the average length. Velocity is 90, or drawn from 30..127 with `varied_velocity`.
// The same arguments give the same timeline.
inline timeline::Timeline spread_notes(std::size_t visible, double seconds, double fall, std::uint64_t seed,
                                       bool varied_velocity = false) {
    timeline::Timeline tl;
    if (visible == 0) return tl;
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> key(21, 108);
    std::uniform_int_distribution<int> velocity(30, 127);
    std::uniform_real_distribution<double> length(0.05, 0.35);
    const double rate = static_cast<double>(visible) / (fall + 0.2);
    const auto count = static_cast<std::size_t>(rate * seconds);
    std::vector<midi_input::Event> events;
    events.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        const double start = seconds * static_cast<double>(i) / static_cast<double>(count);
        const auto k = static_cast<std::uint8_t>(key(rng));
        const auto ch = static_cast<std::uint8_t>(i % 16);
        const auto v = static_cast<std::uint8_t>(varied_velocity ? velocity(rng) : 90);
        events.push_back({start, midi_input::Source::File, 0, midi_input::EventKind::NoteOn, k, v, ch});
        events.push_back({start + length(rng), midi_input::Source::File, 0, midi_input::EventKind::NoteOff, k, 0, ch});
    }
    std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
    for (const auto& e : events) tl.push(e);
    tl.close(seconds + 1.0);
    return tl;
}

struct Percentiles {
    double median, p95;
};

// The median and 95th percentile of a non-empty set of samples.
inline Percentiles percentiles(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 95 / 100)]};
}

}  // namespace bench
