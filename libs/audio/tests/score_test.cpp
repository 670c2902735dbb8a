/*
 * Checks that Score::from_timeline turns a timeline's notes and pedal spans into cues ordered by
 * time. A table pairs each timeline with the cues it must give, and a separate test covers signed
 * zero. The cases fix the tie rules at one instant: a release comes before a start, and starts or
 * releases at the same time keep the order their spans started in. A note that is never released
 * gets its note-off at positive infinity, after every other cue.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "audio/score.hpp"
#include "timeline/timeline.hpp"

namespace {

using audio::CueAction;
using audio::score::Cue;
using audio::score::Score;
using midi_input::Event;
using midi_input::EventKind;

// Every event is tagged as coming from a file. Key, velocity and channel are each narrowed to one
// byte.
Event on(double t, int key, int vel, int ch = 0) {
    return Event{t, midi_input::Source::File, 0, EventKind::NoteOn, std::uint8_t(key), std::uint8_t(vel),
                 std::uint8_t(ch)};
}
Event off(double t, int key, int ch = 0) {
    return Event{t, midi_input::Source::File, 0, EventKind::NoteOff, std::uint8_t(key), 0, std::uint8_t(ch)};
}
// A pedal event carries its state in the key byte: 127 for down, 0 for up. Its velocity byte stays
// 0.
Event pedal(double t, bool down, int ch = 0) {
    return Event{t, midi_input::Source::File, 0, EventKind::Pedal, std::uint8_t(down ? 127 : 0), 0,
                 std::uint8_t(ch)};
}

// One table row: the name labels a failure, and the events are pushed in order before the cues are
// compared.
struct Case {
    const char* name;
    std::vector<Event> events;
    std::vector<Cue> cues;
};

TEST(Score, CuesFromTimelines) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases = {
        {"empty timeline", {}, {}},
        {"one note", {on(1, 60, 100), off(2, 60)},
         {{1, CueAction::note_on(0, 60, 100)}, {2, CueAction::note_off(0, 60)}}},
        {"zero-length note: off before on", {on(1, 60, 100), off(1, 60)},
         {{1, CueAction::note_off(0, 60)}, {1, CueAction::note_on(0, 60, 100)}}},
        {"repeated key: the first is released before the second sounds",
         {on(0, 60, 90), off(1, 60), on(1, 60, 80), off(2, 60)},
         {{0, CueAction::note_on(0, 60, 90)},
          {1, CueAction::note_off(0, 60)},
          {1, CueAction::note_on(0, 60, 80)},
          {2, CueAction::note_off(0, 60)}}},
        {"pedal up before a note-on at the same time",
         {pedal(0, true), on(1, 62, 70), pedal(1, false), off(3, 62)},
         {{0, CueAction::pedal(0, true)},
          {1, CueAction::pedal(0, false)},
          {1, CueAction::note_on(0, 62, 70)},
          {3, CueAction::note_off(0, 62)}}},
        {"velocity 0 is kept", {on(0, 40, 0), off(1, 40)},
         {{0, CueAction::note_on(0, 40, 0)}, {1, CueAction::note_off(0, 40)}}},
        {"spans starting together keep span order",
         {pedal(0, true, 3), pedal(0, true, 1), pedal(2, false, 1), pedal(2, false, 3)},
         {{0, CueAction::pedal(3, true)},
          {0, CueAction::pedal(1, true)},
          {2, CueAction::pedal(3, false)},
          {2, CueAction::pedal(1, false)}}},
        {"note-offs at one instant follow the notes' starts",
         {on(0, 50, 1), on(0.5, 52, 2), off(1, 52), off(1, 50)},
         {{0, CueAction::note_on(0, 50, 1)},
          {0.5, CueAction::note_on(0, 52, 2)},
          {1, CueAction::note_off(0, 50)},
          {1, CueAction::note_off(0, 52)}}},
        {"an open note closes at +inf, last", {on(0, 60, 10), on(5, 61, 10), off(6, 61)},
         {{0, CueAction::note_on(0, 60, 10)},
          {5, CueAction::note_on(0, 61, 10)},
          {6, CueAction::note_off(0, 61)},
          {inf, CueAction::note_off(0, 60)}}},
    };
    for (const Case& c : cases) {
        timeline::Timeline tl;
        for (const Event& e : c.events) tl.push(e);
        // Each case builds a fresh timeline, so no events carry over from the case before. The
        // whole cue list is compared at once.
        EXPECT_EQ(Score::from_timeline(tl).cues, c.cues) << c.name;
    }
}

// Negative and positive zero compare equal as doubles, so only the order and the sign of the first
// cue can tell them apart.
TEST(Score, NegativeZeroSortsBeforePositiveZero) {
    timeline::Timeline tl;
    tl.push(on(0.0, 60, 1));
    tl.push(on(-0.0, 61, 2));  // equal start: the timeline keeps arrival order
    tl.push(off(1, 60));
    tl.push(off(1, 61));
    const auto cues = Score::from_timeline(tl).cues;
    ASSERT_EQ(cues.size(), 4u);
    // Although it was pushed second, the note at -0.0 comes first.
    EXPECT_EQ(cues[0].action, CueAction::note_on(0, 61, 2));
    // signbit shows that the cue kept the negative zero of its note's start rather than an equal
    // +0.0.
    EXPECT_TRUE(std::signbit(cues[0].time));
    EXPECT_EQ(cues[1].action, CueAction::note_on(0, 60, 1));
}

}  // namespace
