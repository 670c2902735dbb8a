#pragma once
// Reading a Standard MIDI File (formats 0 and 1) into time-sorted note and
// pedal events in seconds, with its tempo map and time signatures.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "midi_input/event.hpp"
#include "midi_input/tempo.hpp"

namespace midi_input::file {

struct MidiFile {
    tempo::TempoMap tempo;
    std::optional<tempo::TimeSignatures> signatures;  // absent for timecode files
    std::vector<Event> events;  // every kept event, sorted by tick (stable), all Source::File
    std::size_t tracks = 0;     // number of track chunks, empty ones included
    double duration = 0.0;      // seconds from tick 0 to the latest end of any track chunk
    std::uint8_t format = 0;    // 0 (single track) or 1 (parallel tracks)

    // Bar and beat at `seconds`; none when the file has no time signatures.
    std::optional<tempo::BarBeat> bar_beat_at(double seconds) const;
};

// The printed name of an SMF format number: "SingleTrack", "Parallel", "Sequential".
std::string format_name(std::uint16_t format);

// The reader's merge record: one kept channel event before conversion to seconds.
struct RawEvent {
    std::uint32_t tick = 0;
    std::uint16_t track = 0;
    std::uint8_t channel = 0;
    std::uint8_t kind = 0;
    std::uint8_t key = 0;
    std::uint8_t velocity = 0;
};

class Error {
public:
    enum class Kind { Io, Parse, Format, NoTracks };

    static Error Io(std::string os_error) { return Error{Kind::Io, std::move(os_error), 0}; }
    static Error Parse(std::string codec_error) { return Error{Kind::Parse, std::move(codec_error), 0}; }
    static Error Format(std::uint16_t format) { return Error{Kind::Format, {}, format}; }
    static Error NoTracks() { return Error{Kind::NoTracks, {}, 0}; }

    Kind kind() const { return kind_; }
    // The I/O or codec error text (empty for Format and NoTracks).
    const std::string& detail() const { return detail_; }
    std::uint16_t format() const { return format_; }

    // The text the user and the log see.
    std::string message() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    Error(Kind k, std::string d, std::uint16_t f) : kind_(k), detail_(std::move(d)), format_(f) {}
    Kind kind_;
    std::string detail_;
    std::uint16_t format_;
};

// Reads the complete contents of a file. Pure: no I/O, no shared state, no logging.
// Every malformed input gives an error; nothing is allocated from a length the
// file declares.
std::expected<MidiFile, Error> parse(std::span<const std::uint8_t> bytes);

namespace detail {
// Track events are read by an inline fast path for well-formed channel
// messages and by the full decoder for everything else. `Full` sends every
// event through the full decoder, so that tests and the bench can check that
// both read every file alike; `parse` uses `Fast`.
enum class Decode : std::uint8_t { Fast, Full };
std::expected<MidiFile, Error> parse(std::span<const std::uint8_t> bytes, Decode decode);
}  // namespace detail

inline std::expected<MidiFile, Error> parse(std::string_view bytes) {
    return parse(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace midi_input::file
