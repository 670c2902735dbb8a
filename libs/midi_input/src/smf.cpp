#include "midi_input/smf.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "codec.hpp"

namespace midi_input::smf {

namespace {

// A signed integer that orders doubles as the IEEE-754 total order does
// (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
std::int64_t total_order_key(double x) {
    const auto bits = std::bit_cast<std::int64_t>(x);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

std::uint32_t tick_of(double seconds) {
    const double t = seconds > 0.0 ? seconds : 0.0;  // negative and NaN times go to tick 0
    const double r = std::round(t * kTicksPerSecond);  // halves away from zero
    if (r >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(r);
}

}  // namespace

std::vector<std::uint8_t> write_smf(std::span<const Event> events) {
    // At one instant a pedal change comes first, then note-offs, then note-ons,
    // so a key released and struck again at once is written off-then-on.
    std::vector<std::size_t> order(events.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const std::int64_t ta = total_order_key(events[a].time), tb = total_order_key(events[b].time);
        if (ta != tb) return ta < tb;
        return static_cast<std::uint8_t>(2 - events[a].kind) < static_cast<std::uint8_t>(2 - events[b].kind);
    });

    codec::TrackWriter track;
    static constexpr std::uint8_t kTempo[] = {0x07, 0xA1, 0x20};  // 500000 us per quarter
    track.meta(0, 0x51, kTempo);

    std::uint32_t previous = 0;
    for (std::size_t i : order) {
        const Event& e = events[i];
        const std::uint32_t tick = tick_of(e.time);
        std::uint32_t delta = tick >= previous ? tick - previous : 0;
        previous = tick;
        // A gap too long for one delta (over 38 hours) is bridged with empty
        // text events, so no time is lost.
        while (delta > codec::TrackWriter::kMaxDelta) {
            track.meta(codec::TrackWriter::kMaxDelta, 0x01, {});
            delta -= codec::TrackWriter::kMaxDelta;
        }
        const std::uint8_t channel = std::min<std::uint8_t>(e.channel, 15);
        const std::uint8_t key = std::min<std::uint8_t>(e.key, 127);
        if (e.kind == EventKind::NoteOn) {
            // A velocity of 0 would read back as a note-off.
            const std::uint8_t velocity = e.velocity == 0 ? 1 : std::min<std::uint8_t>(e.velocity, 127);
            track.channel(delta, static_cast<std::uint8_t>(0x90 | channel), key, velocity);
        } else if (e.kind == EventKind::NoteOff) {
            track.channel(delta, static_cast<std::uint8_t>(0x80 | channel), key, 0);
        } else {
            track.channel(delta, static_cast<std::uint8_t>(0xB0 | channel), 64, key);
        }
    }
    track.meta(0, 0x2F, {});

    codec::Header header;
    header.format = 0;
    header.timing.ticks_per_quarter = 960;
    return track.file(header);
}

}  // namespace midi_input::smf
