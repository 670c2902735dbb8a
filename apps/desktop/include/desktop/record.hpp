#pragma once
// A recorded take: the live events collected from the moment recording
// started, trimmed to the first note when it stops, and written as a Standard
// MIDI File into the first folder of the chain that takes it. A take is never
// overwritten and never lost silently: a new file is always a new name, and a
// take no folder would take stays in memory for the next try.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "midi_input/event.hpp"

namespace desktop::record {

namespace fs = std::filesystem;

struct Recorder {
    // Times relative to the start of the take, in arrival order; source file, track 0.
    std::vector<midi_input::Event> events;
    std::set<std::pair<std::uint8_t, std::uint8_t>> sounding;  // (channel, key) switched on, not yet off
    std::set<std::uint8_t> held_pedals;                          // channels whose sustain pedal is down
    double start = 0.0;                                          // live time at which recording started
    std::uint64_t notes = 0;                                     // note-ons recorded

    // A take starting at live time `t` while the sustain pedal is down on
    // `pedals_down` (one pedal-down at time 0 per entry).
    static Recorder begin(double t, const std::vector<std::uint8_t>& pedals_down);
    // One message at live time `t`; every message is kept, matched or not.
    void push(double t, std::uint8_t channel, std::uint8_t kind, std::uint8_t key, std::uint8_t velocity);
    // Releases every held note and pedal at live time `t`.
    void close(double t);
};

// A stopped take, trimmed so that its first note is at time 0.
struct Take {
    std::vector<midi_input::Event> events;
    std::uint64_t notes = 0;   // the recorder's note-on count
    double duration = 0.0;     // the largest kept time
};

// Drops what came before the first note-on (keeping a pedal still down at it
// as a pedal-down at 0) and moves the rest so the first note is at 0. None
// when the take holds no note-on.
std::optional<Take> trim(const std::vector<midi_input::Event>& events, std::uint64_t notes);

// Where takes go, preferred first: the user's music folder, documents folder
// (both from the XDG user-dirs file), home folder, then the current folder,
// each with the subfolder "Nivra".
std::vector<fs::path> folders();

// "Recording YYYY-MM-DD HH.MM.SS" in the local time zone (UTC when it cannot be told).
std::string file_stem(std::chrono::system_clock::time_point when);

// Creates `folder` (with its parents) and writes `bytes` to a file that did not
// exist before: "{stem}.mid", else "{stem} (2).mid", "{stem} (3).mid", ...
// The file is written whole and flushed to disk, or removed again. The error
// reads "cannot create {folder}: {why}" or "cannot write {file}: {why}".
std::expected<fs::path, std::string> write_new(const fs::path& folder, const std::string& stem,
                                               const std::vector<std::uint8_t>& bytes);

}  // namespace desktop::record
