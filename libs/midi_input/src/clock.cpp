/*
 * Turns pairs of instants into elapsed seconds and keeps two clocks: a file clock whose position
 * is a base plus the time since an optional anchor, held between start and end, and a live clock
 * counting from its start minus an offset.
 */
#include "midi_input/clock.hpp"

#include <cstdint>

namespace midi_input::clock {

double elapsed(Instant from, Instant to) {
    if (to <= from) return 0.0;
    const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    // Whole seconds and the nanosecond remainder are converted separately so large spans keep
    // sub-second precision; 1500000000 ns gives 1 + 0.5.
    return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

double FileClock::clamp(double v) const {
    const double low = v > start ? v : start;  // a NaN target lands on the start
    return low < end ? low : end;
}

double FileClock::position(Instant now) const {
    return clamp((anchor ? elapsed(*anchor, now) : 0.0) + base);
}

void FileClock::seek(double t, Instant now) {
    base = clamp(t);
    if (anchor) anchor = now;
}

void FileClock::pause(Instant now) {
    // Folding the elapsed time into base before dropping the anchor keeps the position where it
    // stood.
    base = position(now);
    anchor.reset();
}

void FileClock::toggle(Instant now) {
    if (anchor) {
        pause(now);
        return;
    }
    if (base >= end) base = start;  // a finished file starts again, lead-in included
    anchor = now;
}

bool FileClock::finished(Instant now) const { return position(now) >= end; }

double LiveClock::stamp(Instant arrival) const { return elapsed(start, arrival); }

double LiveClock::position(Instant now) const { return elapsed(start, now) - offset; }

}  // namespace midi_input::clock
