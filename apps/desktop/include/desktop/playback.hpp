#pragma once
// The open MIDI file: its parsed form, its timeline and its playback clock.

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "midi_input/clock.hpp"
#include "midi_input/file.hpp"
#include "timeline/timeline.hpp"

namespace desktop::playback {

using Instant = std::chrono::steady_clock::time_point;

// The named keys playback answers to.
enum class Key { Space, Left, Right, Home, Other };

struct Playback {
    std::filesystem::path path;
    midi_input::file::MidiFile file;
    timeline::Timeline timeline;
    Instant status_at;
    midi_input::clock::FileClock clock;
    std::uint64_t version = 0;
    bool ended = false;

    // Space plays or pauses, the arrows seek by 5 s, Home goes to the lead-in.
    void key(Key key, Instant now);
    void toggle(Instant now);
    void seek(double t, Instant now);
    void seek_by(Instant now, double delta);
};

}  // namespace desktop::playback
