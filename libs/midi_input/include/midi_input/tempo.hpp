#pragma once
// Tick <-> seconds conversion through a file's tempo changes, and bar/beat
// numbering through its time signatures.

#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace midi_input::tempo {

// One segment of constant tempo.
struct TempoChange {
    double seconds = 0.0;      // when the segment starts
    std::uint32_t tick = 0;    // tick at which the segment starts
    std::uint32_t tempo = 0;   // microseconds per quarter note, at least 1

    friend bool operator==(const TempoChange&, const TempoChange&) = default;
};

class TempoMap {
public:
    // Timecode division: a fixed tick rate.
    struct Fixed {
        double ticks_per_second = 1.0;
        friend bool operator==(const Fixed&, const Fixed&) = default;
    };
    // Ticks-per-quarter division. Invariants: segments non-empty, sorted by
    // strictly growing tick, the first at tick 0 and 0 s, every tempo >= 1.
    struct Metrical {
        std::vector<TempoChange> segments;
        std::uint16_t ticks_per_quarter = 1;
        friend bool operator==(const Metrical&, const Metrical&) = default;
    };

    // The default map: 120 quarter notes per minute at 480 ticks per quarter.
    TempoMap() : map(Metrical{{TempoChange{0.0, 0, 500000}}, 480}) {}
    TempoMap(Fixed f) : map(std::move(f)) {}
    TempoMap(Metrical m) : map(std::move(m)) {}

    static TempoMap fixed(double ticks_per_second);
    // Takes the (tick, microseconds per quarter) pairs in file order.
    // ticks_per_quarter must be at least 1; 0 stops the program.
    static TempoMap metrical(std::uint16_t ticks_per_quarter,
                             std::vector<std::pair<std::uint32_t, std::uint32_t>> tempos);

    double seconds_at_tick(std::uint32_t tick) const;
    // seconds must already be non-negative.
    double tick_at_seconds(double seconds) const;
    // Quarter notes per minute; none for a fixed map.
    std::optional<double> bpm_at_seconds(double seconds) const;

    bool is_fixed() const { return std::holds_alternative<Fixed>(map); }
    const Fixed* as_fixed() const { return std::get_if<Fixed>(&map); }
    const Metrical* as_metrical() const { return std::get_if<Metrical>(&map); }

    // Index of the segment in force at `tick` (metrical maps only).
    std::size_t segment_at_tick(std::uint32_t tick) const;
    // Seconds at `tick` computed within segment `index` (which must be in force there).
    double seconds_in_segment(std::size_t index, std::uint32_t tick) const;

    friend bool operator==(const TempoMap&, const TempoMap&) = default;

    std::variant<Fixed, Metrical> map;
};

struct TimeSignature {
    double seconds = 0.0;
    std::uint32_t tick = 0;
    std::uint32_t bar = 1;          // number of the bar that starts here; the first bar is 1
    std::uint8_t numerator = 4;     // beats per bar, at least 1
    std::uint8_t denominator = 4;   // note value of a beat, at least 1

    friend bool operator==(const TimeSignature&, const TimeSignature&) = default;
};

struct BarBeat {
    std::uint32_t bar = 1;  // from 1
    double beat = 1.0;      // from 1.0 within the bar, in the signature's beat unit

    friend bool operator==(const BarBeat&, const BarBeat&) = default;
};

struct TimeSignatures {
    std::vector<TimeSignature> entries;  // sorted by tick, no two equal, the first at tick 0
    std::uint16_t ticks_per_quarter = 1;

    // Takes the (tick, numerator, denominator) triples in file order; none for a fixed map.
    static std::optional<TimeSignatures> create(
        const TempoMap& tempo,
        std::vector<std::tuple<std::uint32_t, std::uint8_t, std::uint8_t>> signatures);

    BarBeat bar_beat_at_tick(double ticks) const;

    friend bool operator==(const TimeSignatures&, const TimeSignatures&) = default;
};

}  // namespace midi_input::tempo
