#pragma once
// The event record every MIDI producer of the program emits: file reading,
// live input, and (as input) the recording writer.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace midi_input {

// Where an event came from: the opened file, or one connected live device.
struct Source {
    enum class Tag : std::uint16_t { File = 0, Live = 1 };

    Tag tag = Tag::File;
    std::uint16_t id = 0;  // meaningful only for Tag::Live

    static const Source File;
    static constexpr Source Live(std::uint16_t id) { return Source{Tag::Live, id}; }

    constexpr bool is_live() const { return tag == Tag::Live; }

    // The id of a File source never takes part in comparisons or hashing.
    friend constexpr bool operator==(Source a, Source b) {
        return a.tag == b.tag && (a.tag == Tag::File || a.id == b.id);
    }

    // A 32-bit value that is equal exactly when the sources are equal.
    constexpr std::uint32_t packed() const {
        return tag == Tag::File ? 0u : (0x10000u | id);
    }
};
inline constexpr Source Source::File{Source::Tag::File, 0};

// The kind byte of an Event (and of a live message). Kept as a plain byte
// because a consumer must cope with any value: everything that is neither a
// note-on nor a note-off is treated as a pedal change.
struct EventKind {
    enum : std::uint8_t {
        NoteOn = 0,   // velocity 1..127
        NoteOff = 1,  // velocity always 0; a note-on of velocity 0 arrives as this
        Pedal = 2,    // sustain (controller 64); the key byte holds the value 0..127
    };
};

// Packed to 2-byte alignment: a large file holds tens of millions of these,
// and the padding of natural alignment would add a third to their memory.
// The price is a misaligned `time`: read it by value and copy it before
// binding a reference (`double{e.time}`); a `const double&` bound to it (a
// test macro, std::max) is undefined behaviour.
#pragma pack(push, 2)
struct Event {
    double time = 0.0;  // seconds: from tick 0 for a file, on the live clock for live input
    Source source;
    std::uint16_t track = 0;  // index of the track chunk (modulo 65536); 0 for live input
    std::uint8_t kind = EventKind::NoteOn;
    std::uint8_t key = 0;  // key number, or the controller value of a pedal event
    std::uint8_t velocity = 0;
    std::uint8_t channel = 0;

    friend bool operator==(const Event&, const Event&) = default;
};
#pragma pack(pop)
static_assert(sizeof(Event) == 18 && alignof(Event) == 2);

}  // namespace midi_input

template <>
struct std::hash<midi_input::Source> {
    std::size_t operator()(midi_input::Source s) const noexcept {
        return std::hash<std::uint32_t>{}(s.packed());
    }
};
