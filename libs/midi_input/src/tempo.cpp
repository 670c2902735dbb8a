/*
 * Converts between MIDI ticks, seconds and bar/beat positions. A TempoMap is either a fixed tick
 * rate or a metrical list of tempo segments; each segment stores the seconds at its first tick, so
 * a lookup binary-searches the segment and then scales linearly within it. TimeSignatures need a
 * metrical map: each entry records its tick, its seconds and the bar it starts, counted from the
 * entry before. Tempo and signature lists are sorted by tick and deduplicated, with a default
 * inserted at tick 0, before use.
 */
#include "midi_input/tempo.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace midi_input::tempo {

namespace {

// Stable sort by tick, then merge each run of equal ticks into one entry at
// the run's first position carrying the run's last values.
template <class T>
void sort_and_merge(std::vector<T>& items) {
    // For (0,a),(10,b),(10,c),(20,d) the result is (0,a),(10,c),(20,d): the stable sort keeps
    // input order within a tick, so the later of equal-tick entries wins.
    std::stable_sort(items.begin(), items.end(),
                     [](const T& a, const T& b) { return std::get<0>(a) < std::get<0>(b); });
    std::size_t out = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (out > 0 && std::get<0>(items[out - 1]) == std::get<0>(items[i])) {
            items[out - 1] = items[i];
        } else {
            items[out++] = items[i];
        }
    }
    items.resize(out);
}

// A bar count as an increment modulo 2^32: clamped to 0..4294967295 first, NaN giving 0.
std::uint32_t clamp_bars(double bars) {
    if (!(bars > 0.0)) return 0;
    if (bars >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(bars);
}

double non_negative(double seconds) { return seconds > 0.0 ? seconds : 0.0; }  // NaN -> 0

}  // namespace

TempoMap TempoMap::fixed(double ticks_per_second) { return TempoMap{Fixed{ticks_per_second}}; }

TempoMap TempoMap::metrical(std::uint16_t ticks_per_quarter,
                            std::vector<std::pair<std::uint32_t, std::uint32_t>> tempos) {
    if (ticks_per_quarter == 0) {
        // A programming error: the file reader reads a division of 0 as 1.
        std::fputs("ticks per quarter must be positive\n", stderr);
        std::abort();
    }
    sort_and_merge(tempos);
    if (tempos.empty() || tempos.front().first != 0)
        tempos.insert(tempos.begin(), {0u, 500000u});

    Metrical m;
    m.ticks_per_quarter = ticks_per_quarter;
    m.segments.reserve(tempos.size());
    const double per_quarter = static_cast<double>(ticks_per_quarter) * 1e6;
    for (const auto& [tick, tempo] : tempos) {
        // A tempo of 0 is raised to 1, which keeps the divisions in tick_at_seconds and
        // bpm_at_seconds away from zero.
        TempoChange c{0.0, tick, std::max<std::uint32_t>(tempo, 1)};
        if (!m.segments.empty()) {
            const TempoChange& p = m.segments.back();
            // At 480 ticks per quarter and 500000 us, a change at tick 960 starts at
            // 500000*960/480e6 = 1.0 s after the previous one.
            c.seconds = p.seconds +
                        static_cast<double>(p.tempo) * static_cast<double>(tick - p.tick) / per_quarter;
        }
        m.segments.push_back(c);
    }
    return TempoMap{std::move(m)};
}

std::size_t TempoMap::segment_at_tick(std::uint32_t tick) const {
    const auto& segs = std::get<Metrical>(map).segments;
    const auto it = std::upper_bound(segs.begin(), segs.end(), tick,
                                     [](std::uint32_t t, const TempoChange& s) { return t < s.tick; });
    // upper_bound of any tick passes segment 0, so the result is never below 0.
    return static_cast<std::size_t>(it - segs.begin()) - 1;  // segment 0 starts at tick 0
}

double TempoMap::seconds_in_segment(std::size_t index, std::uint32_t tick) const {
    const Metrical& m = std::get<Metrical>(map);
    const TempoChange& s = m.segments[index];
    return s.seconds + (static_cast<double>(s.tempo) * static_cast<double>(tick - s.tick)) /
                           (static_cast<double>(m.ticks_per_quarter) * 1e6);
}

double TempoMap::seconds_at_tick(std::uint32_t tick) const {
    if (const Fixed* f = as_fixed()) return static_cast<double>(tick) / f->ticks_per_second;
    return seconds_in_segment(segment_at_tick(tick), tick);
}

namespace {
const TempoChange& segment_at_seconds(const TempoMap::Metrical& m, double seconds) {
    const auto it = std::upper_bound(m.segments.begin(), m.segments.end(), seconds,
                                     [](double t, const TempoChange& s) { return t < s.seconds; });
    // Seconds before the first segment, such as negative input, use segment 0.
    return it == m.segments.begin() ? m.segments.front() : *(it - 1);
}
}  // namespace

double TempoMap::tick_at_seconds(double seconds) const {
    if (const Fixed* f = as_fixed()) return seconds * f->ticks_per_second;
    const Metrical& m = std::get<Metrical>(map);
    const TempoChange& s = segment_at_seconds(m, seconds);
    // At 480 ticks per quarter and 500000 us, 1.5 s past a segment start adds 480*1.5e6/500000 =
    // 1440 ticks; the result may be fractional or negative.
    return static_cast<double>(m.ticks_per_quarter) * ((seconds - s.seconds) * 1e6) /
               static_cast<double>(s.tempo) +
           static_cast<double>(s.tick);
}

std::optional<double> TempoMap::bpm_at_seconds(double seconds) const {
    const Metrical* m = as_metrical();
    if (!m) return std::nullopt;
    return 60000000.0 / static_cast<double>(segment_at_seconds(*m, non_negative(seconds)).tempo);
}

std::optional<TimeSignatures> TimeSignatures::create(
    const TempoMap& tempo,
    std::vector<std::tuple<std::uint32_t, std::uint8_t, std::uint8_t>> signatures) {
    const TempoMap::Metrical* m = tempo.as_metrical();
    // Only metrical timing has quarters to count bars in, so timecode files get no signatures.
    if (!m) return std::nullopt;
    sort_and_merge(signatures);
    if (signatures.empty() || std::get<0>(signatures.front()) != 0)
        signatures.insert(signatures.begin(), {0u, std::uint8_t{4}, std::uint8_t{4}});

    TimeSignatures out;
    out.ticks_per_quarter = m->ticks_per_quarter;
    out.entries.reserve(signatures.size());
    for (const auto& [tick, numerator, denominator] : signatures) {
        TimeSignature s;
        s.tick = tick;
        s.seconds = tempo.seconds_at_tick(tick);
        s.numerator = std::max<std::uint8_t>(numerator, 1);
        s.denominator = std::max<std::uint8_t>(denominator, 1);
        if (out.entries.empty()) {
            s.bar = 1;
        } else {
            const TimeSignature& p = out.entries.back();
            // In floating point, so that no divisor can be zero or truncate to zero.
            const double bar_length = static_cast<double>(p.numerator) *
                                      (4.0 * static_cast<double>(m->ticks_per_quarter) /
                                       static_cast<double>(p.denominator));
            // In 4/4 at 480 ticks per quarter a bar is 1920 ticks; a change 3000 ticks after the
            // previous one begins bar p.bar + ceil(1.5625) = p.bar + 2, as a partial bar counts
            // whole.
            const double bars = std::ceil(static_cast<double>(tick - p.tick) / bar_length);
            s.bar = p.bar + clamp_bars(bars);  // wraps modulo 2^32
        }
        out.entries.push_back(s);
    }
    return out;
}

BarBeat TimeSignatures::bar_beat_at_tick(double ticks) const {
    const double t = non_negative(ticks);
    auto it = std::upper_bound(entries.begin(), entries.end(), t,
                               [](double v, const TimeSignature& e) { return v < static_cast<double>(e.tick); });
    const TimeSignature& e = it == entries.begin() ? entries.front() : *(it - 1);
    // At 480 ticks per quarter a beat with denominator 8 is 240 ticks.
    const double beat_length =
        (static_cast<double>(ticks_per_quarter) * 4.0) / static_cast<double>(e.denominator);
    const double beats = (t - static_cast<double>(e.tick)) / beat_length;
    const double whole = std::floor(beats / static_cast<double>(e.numerator));
    // In 3/4 at 480 ticks per quarter with bar 5 at tick 0, tick 3000 is 6.25 beats, two whole
    // bars, so bar 7, beat 1.25.
    return BarBeat{e.bar + clamp_bars(whole), beats - whole * static_cast<double>(e.numerator) + 1.0};
}

}  // namespace midi_input::tempo
