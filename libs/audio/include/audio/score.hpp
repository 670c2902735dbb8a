#pragma once
// The synthesiser cues a note timeline implies: a note-on and a note-off per
// note, a pedal-down and a pedal-up per sustain span, in the order a
// synthesiser must receive them. A score is built once and then shared
// read-only (by reference count) between the main thread, the audio callback
// and the export's sound thread; a new timeline means a new score.

#include <cstdint>
#include <memory>
#include <vector>

namespace timeline {
class Timeline;
}

namespace audio::score {

// Numbered in the order cues at one instant are applied: pedal changes, then
// note-offs, then note-ons. (The reverse of midi_input::EventKind; the two are
// never converted into each other by number.)
enum class CueKind : std::uint8_t { Pedal = 0, NoteOff = 1, NoteOn = 2 };

// Four bytes, tagged by `kind`. For a pedal `key` is the down flag (1 down,
// 0 up) and `velocity` is unused; for a note-off `velocity` is unused.
struct CueAction {
    CueKind kind = CueKind::NoteOn;
    std::uint8_t channel = 0;
    std::uint8_t key = 0;
    std::uint8_t velocity = 0;

    static constexpr CueAction pedal(std::uint8_t channel, bool down) {
        return {CueKind::Pedal, channel, static_cast<std::uint8_t>(down ? 1 : 0), 0};
    }
    static constexpr CueAction note_on(std::uint8_t channel, std::uint8_t key, std::uint8_t velocity) {
        return {CueKind::NoteOn, channel, key, velocity};
    }
    static constexpr CueAction note_off(std::uint8_t channel, std::uint8_t key) {
        return {CueKind::NoteOff, channel, key, 0};
    }
    friend bool operator==(const CueAction&, const CueAction&) = default;
};
static_assert(sizeof(CueAction) == 4);

struct Cue {
    double time = 0.0;  // seconds of file time
    CueAction action;
    friend bool operator==(const Cue&, const Cue&) = default;
};

struct Score {
    // Sorted by time in IEEE-754 total order (-0.0 before +0.0, +inf last),
    // then by kind; cues equal in both keep note order, then span order.
    std::vector<Cue> cues;

    // Never fails; an empty timeline gives an empty score. Notes and spans
    // still open close at +inf, which no finite clock reaches.
    static Score from_timeline(const timeline::Timeline& timeline);
};

// The handle every holder keeps; the last one releases the score.
using Shared = std::shared_ptr<const Score>;

// A shared score built from a timeline.
Shared share(const timeline::Timeline& timeline);

}  // namespace audio::score

namespace audio {
using score::CueAction;
using score::CueKind;
}  // namespace audio
