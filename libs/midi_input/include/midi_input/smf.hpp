#pragma once
// Writing recorded events as a Standard MIDI File: format 0, one track, a
// fixed 120 quarter notes per minute at 960 ticks per quarter note, so one
// second is exactly 1920 ticks.

#include <cstdint>
#include <span>
#include <vector>

#include "midi_input/event.hpp"

namespace midi_input::smf {

inline constexpr double kTicksPerSecond = 1920.0;

// The complete file for `events` (times in seconds, any order). Pure: no state, no I/O.
std::vector<std::uint8_t> write_smf(std::span<const Event> events);

}  // namespace midi_input::smf
