#pragma once
// The playback clock of an opened file and the time axis of live input.
// Neither reads the system clock: every operation takes the current instant
// from its caller, so a whole frame is computed at one instant and a copy of
// a clock gives the same answers on another thread.

#include <chrono>
#include <optional>

namespace midi_input::clock {

using Instant = std::chrono::steady_clock::time_point;

// Seconds from `from` to `to`; 0 when `to` is in fact earlier.
double elapsed(Instant from, Instant to);

// Invariants a creator establishes: start <= end, both finite, base in [start, end].
struct FileClock {
    double end = 0.0;    // largest position, seconds
    double start = 0.0;  // smallest position; negative with a lead-in
    double base = 0.0;   // the position at the anchor while playing, or the position while paused
    std::optional<Instant> anchor;  // present while playing

    double position(Instant now) const;
    // Moves to t (clamped) without changing play/pause.
    void seek(double t, Instant now);
    void pause(Instant now);
    // Pauses when playing; plays when paused, from the start when paused at the end.
    void toggle(Instant now);
    bool finished(Instant now) const;
    bool playing() const { return anchor.has_value(); }

    friend bool operator==(const FileClock&, const FileClock&) = default;

private:
    double clamp(double v) const;
};

struct LiveClock {
    double offset = 0.0;  // seconds subtracted from the drawn position (latency compensation)
    Instant start{};      // the live time axis' zero

    // A message's time on the live axis: its true arrival, without the offset.
    double stamp(Instant arrival) const;
    // The position at which live notes are drawn; not clamped.
    double position(Instant now) const;
};

}  // namespace midi_input::clock
