/*
 * Turns file errors into readable messages and maps a playback time in seconds to a bar and beat
 * through the file's tempo map and time signatures.
 */
#include "midi_input/file.hpp"

namespace midi_input::file {

std::string format_name(std::uint16_t format) {
    switch (format) {
        case 0: return "SingleTrack";
        case 1: return "Parallel";
        case 2: return "Sequential";
        default: return std::to_string(format);
    }
}

std::string Error::message() const {
    switch (kind_) {
        case Kind::Io: return "reading MIDI file: " + detail_;
        case Kind::Parse: return "parsing MIDI file: " + detail_;
        case Kind::Format: return "SMF format " + format_name(format_) + " is not supported, only 0 and 1 are";
        case Kind::NoTracks: return "MIDI file has no tracks";
    }
    // Reached only if kind_ holds none of the listed kinds; the message is then empty.
    return {};
}

std::optional<tempo::BarBeat> MidiFile::bar_beat_at(double seconds) const {
    // Timecode files have no time signatures, so they have no bar and beat.
    if (!signatures) return std::nullopt;
    const double t = seconds > 0.0 ? seconds : 0.0;  // NaN counts as 0
    return signatures->bar_beat_at_tick(tempo.tick_at_seconds(t));
}

}  // namespace midi_input::file
