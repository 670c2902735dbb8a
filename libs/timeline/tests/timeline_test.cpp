/*
 * Tests how Timeline pairs note-on, note-off and pedal events into spans, and how its range
 * queries behave. Each test builds a timeline by pushing Event lists in order, or through
 * from_file, and compares notes(), pedals(), the open tables and query results with expected
 * spans. Two tests check against brute-force definitions on random input: one for from_file, one
 * for pushes interleaved with queries. The pushes there come both in and out of time order.
 */
#include "timeline/timeline.hpp"

#include <gtest/gtest.h>

#include "read_checks.hpp"

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

using midi_input::Event;
using midi_input::EventKind;
using midi_input::Source;
using timeline::Note;
using timeline::Timeline;

namespace {

// Fields go in the Event's order: time, source, track, kind, key, velocity, channel. Only time and
// key are needed for a file note on channel 0, track 0.
Event on(double t, std::uint8_t key, std::uint8_t vel = 100, std::uint8_t ch = 0, Source src = Source::File,
         std::uint16_t track = 0) {
    return Event{t, src, track, EventKind::NoteOn, key, vel, ch};
}
// A note-off always carries velocity 0 here; only key, channel and source decide which held note
// it closes.
Event off(double t, std::uint8_t key, std::uint8_t ch = 0, Source src = Source::File, std::uint16_t track = 0) {
    return Event{t, src, track, EventKind::NoteOff, key, 0, ch};
}
// The pedal value travels in the key slot and track is always 0. PedalPressesAndReleases shows 64
// and up pressing, and 63 and below releasing.
Event ped(double t, std::uint8_t value, std::uint8_t ch = 0, Source src = Source::File) {
    return Event{t, src, 0, EventKind::Pedal, value, 0, ch};
}

// Pushes in the given order, so out-of-order times exercise Timeline's sorted insert.
Timeline build(const std::vector<Event>& events) {
    Timeline tl;
    for (const Event& e : events) tl.push(e);
    return tl;
}

using Span = std::pair<double, double>;
// Lets expected results be written as literal (start, end) pairs; a note never released shows end
// kInf.
std::vector<Span> spans(const timeline::NoteSeq& seq) {
    std::vector<Span> out;
    for (const Note& n : seq) out.emplace_back(double{n.start}, double{n.end});
    return out;
}
// The end value of a note still open, as the "channel and source keep keys apart" case shows.
constexpr double kInf = timeline::kOpen;

}  // namespace

TEST(Timeline, EmptyTimelineHasNothing) {
    Timeline tl;
    EXPECT_TRUE(tl.notes().empty());
    EXPECT_TRUE(tl.pedals().empty());
    EXPECT_EQ(tl.open_notes().size(), 0u);
    EXPECT_EQ(tl.open_pedals().size(), 0u);
    EXPECT_EQ(tl.end(), 0.0);
    EXPECT_EQ(tl.longest_note(), 0.0);
    EXPECT_TRUE(tl.overlapping(-100, 100).empty());
    EXPECT_TRUE(tl.sounding_at(1).empty());
    EXPECT_FALSE(tl.pedal_down_at(1));
}

TEST(Timeline, NotePairingRules) {
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::vector<Span> notes;
    };
    // A restrike closes the held note at the new start. A release stamped before its start gives a
    // zero-length note at the start. Track is not part of the key, but channel and source are, and
    // two live ids count as different sources.
    const std::vector<Case> cases = {
        {"restrike ends the held note", {on(1, 60), on(2, 60), off(3, 60)}, {{1, 2}, {2, 3}}},
        {"zero-length note", {on(1, 60), off(1, 60)}, {{1, 1}}},
        {"release stamped before its start", {on(1, 60), off(0.5, 60)}, {{1, 1}}},
        {"note-off without a held note", {off(2, 60)}, {}},
        {"same key on two tracks shares a slot",
         {on(1, 60, 100, 0, Source::File, 0), on(1.5, 60, 100, 0, Source::File, 1), off(2, 60)},
         {{1, 1.5}, {1.5, 2}}},
        {"channel and source keep keys apart",
         {on(1, 60, 100, 0), on(1, 60, 100, 1), on(1, 60, 100, 0, Source::Live(3)), off(2, 60, 1)},
         {{1, kInf}, {1, 2}, {1, kInf}}},
        {"live ids are distinct sources",
         {on(1, 60, 100, 0, Source::Live(1)), off(2, 60, 0, Source::Live(2))},
         {{1, kInf}}},
    };
    for (const Case& c : cases) {
        const Timeline tl = build(c.events);
        std::vector<Span> got;
        for (const Note& n : tl.notes()) got.emplace_back(double{n.start}, double{n.end});
        EXPECT_EQ(got, c.notes) << c.name;
        // Invariant: the open-note table holds exactly the notes whose is_open() is true, whatever
        // the pairing did.
        std::size_t open = std::count_if(tl.notes().begin(), tl.notes().end(),
                                         [](const Note& n) { return n.is_open(); });
        EXPECT_EQ(tl.open_notes().size(), open) << c.name;
    }
}

TEST(Timeline, EndFollowsEveryEventAndLongestTracksClosedNotes) {
    // end() is the latest time of any event, including the unmatched off at 2 and the pedal at 7.
    // longest_note() counts only the closed note 60, from 1 to 4, giving 3; the still-open 61 is
    // left out.
    Timeline tl = build({on(1, 60), off(4, 60), on(5, 61), off(2, 70), ped(7, 0)});
    EXPECT_EQ(tl.end(), 7.0);
    EXPECT_EQ(tl.longest_note(), 3.0);
    // A release with a NaN time closes note 61 but leaves end() at 7.
    tl.push(off(std::numeric_limits<double>::quiet_NaN(), 61));
    EXPECT_EQ(tl.end(), 7.0);
}

TEST(Timeline, EqualStartsKeepPushOrderAndVelocityZeroOpensANote) {
    // Notes stay sorted by start, and equal starts keep push order. The 0.5 note goes to index 0
    // and pushes 64 and 60 to 1 and 2. A note-on with velocity 0 still opens a note.
    const Timeline tl = build({on(1, 64, 0), on(1, 60, 90), on(0.5, 50)});
    ASSERT_EQ(tl.notes().size(), 3u);
    EXPECT_EQ(tl.notes()[0].key, 50);
    EXPECT_EQ(tl.notes()[1].key, 64);
    EXPECT_EQ(tl.notes()[1].velocity, 0);
    EXPECT_EQ(tl.notes()[2].key, 60);
    // The out-of-order insert moved the open indices along.
    EXPECT_EQ(tl.open_notes().get({Source::File, 0, 64}), 1u);
    EXPECT_EQ(tl.open_notes().get({Source::File, 0, 60}), 2u);
    EXPECT_EQ(tl.open_notes().get({Source::File, 0, 50}), 0u);
    // open_before(2) yields open indices 0 and 1, leaving out index 2 although that note also
    // starts before time 2.
    EXPECT_EQ(tl.open_before(2), (std::vector<std::size_t>{0, 1}));
}

TEST(Timeline, PedalPressesAndReleases) {
    // Trace: the press at 1 opens and the repeat press at 2 is absorbed. 63 releases at 3, 127
    // opens at 4 and 0 releases at 5. The release value 10 at 6 has nothing to close. Spans [1,3)
    // and [4,5) give a longest of 2.
    const Timeline tl = build({ped(1, 64), ped(2, 127), ped(3, 63), ped(4, 127), ped(5, 0), ped(6, 10)});
    ASSERT_EQ(tl.pedals().size(), 2u);
    EXPECT_EQ(tl.pedals()[0].start, 1.0);  // the second press kept the first start
    EXPECT_EQ(tl.pedals()[0].end, 3.0);
    EXPECT_EQ(tl.pedals()[1].start, 4.0);
    EXPECT_EQ(tl.pedals()[1].end, 5.0);
    EXPECT_EQ(tl.longest_pedal(), 2.0);
    EXPECT_TRUE(tl.open_pedals().empty());
    EXPECT_TRUE(tl.pedal_down_at(1.0));
    EXPECT_FALSE(tl.pedal_down_at(3.0));  // released exactly at t
    EXPECT_FALSE(tl.pedal_down_at(0.99));
}

TEST(Timeline, OverlappingAndActiveBoundaries) {
    // Spans are half-open. overlapping(a, b) wants start < b and end > a, so the zero-length [1,1]
    // meets (0.5, 1.5). active_at(t) wants start <= t < end, so a zero-length note is never
    // active.
    const Timeline tl = build({on(1, 60), off(1, 60), on(2, 61), off(3, 61)});
    EXPECT_EQ(spans(tl.overlapping(0.5, 1.5)), (std::vector<Span>{{1, 1}}));
    EXPECT_TRUE(tl.active_at(1.0).empty());
    EXPECT_EQ(spans(tl.active_at(2.0)), (std::vector<Span>{{2, 3}}));
    EXPECT_TRUE(tl.active_at(3.0).empty());
    EXPECT_TRUE(tl.overlapping(3.0, 4.0).empty());  // end > from fails
    EXPECT_TRUE(tl.overlapping(0.0, 1.0).empty());  // start < to fails
}

TEST(Timeline, HeldNoteFromLongAgoIsFound) {
    // Key 21 is held from 0 while 500 short notes on key 60 follow, so queries far along must
    // still reach a note that started long before.
    std::vector<Event> ev{on(0.0, 21)};
    for (int i = 0; i < 500; ++i) {
        ev.push_back(on(1.0 + i * 0.1, 60));
        ev.push_back(off(1.05 + i * 0.1, 60));
    }
    const Timeline tl = build(ev);
    const auto over = tl.overlapping(40.0, 41.0).to_vector();
    ASSERT_FALSE(over.empty());
    EXPECT_EQ(over.front().key, 21);
    const auto act = tl.active_at(45.02).to_vector();
    ASSERT_EQ(act.size(), 2u);
    EXPECT_EQ(act[0].key, 21);
    // At 45.02 the short note from i = 440 is sounding: it starts at 1 + 440 × 0.1 = 45.0 and ends
    // at 45.05. It is listed after 21, which starts earlier.
    EXPECT_EQ(double{act[1].start}, 1.0 + 440 * 0.1);
}

TEST(Timeline, FromFileClosesAtTheDuration) {
    // The 9.0 is the duration that from_file closes open notes and pedals at. Note 62 becomes
    // [1.5, 9], length 7.5, and the pedal becomes [0.2, 9], length 8.8.
    midi_input::file::MidiFile f{midi_input::tempo::TempoMap::metrical(480, {}), std::nullopt,
                                 {on(0.5, 60), off(1.0, 60), on(1.5, 62), ped(0.2, 100)}, 1, 9.0, 0};
    // from_file pushes in stored order; the pedal at 0.2 goes before the notes.
    const Timeline tl = Timeline::from_file(f);
    ASSERT_EQ(tl.notes().size(), 2u);
    EXPECT_EQ(double{tl.notes()[1].end}, 9.0);
    EXPECT_EQ(tl.pedals()[0].end, 9.0);
    EXPECT_TRUE(tl.open_notes().empty());
    EXPECT_TRUE(tl.open_pedals().empty());
    EXPECT_EQ(tl.end(), 9.0);
    EXPECT_EQ(tl.longest_note(), 7.5);
    EXPECT_EQ(tl.longest_pedal(), 8.8);
    EXPECT_EQ(spans(tl.active_at(8.0)), (std::vector<Span>{{1.5, 9.0}}));
}

// from_file keeps the open notes in a table while a file's events come in
// time order from the file, and hands over to push for anything else; every
// case must build what pushing every event and closing builds.
TEST(Timeline, FromFileIsPushEveryEventThenClose) {
    using midi_input::file::MidiFile;
    // Wraps an event list and a duration in a MidiFile with the same remaining fields for every
    // case.
    auto file = [](std::vector<Event> events, double duration) {
        return MidiFile{midi_input::tempo::TempoMap::metrical(480, {}), std::nullopt, std::move(events), 1, duration, 0};
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        MidiFile f;
    };
    // Each case targets a path where from_file's fast table must hand over to push. These are
    // events out of time order, live events, NaN times and out-of-range keys or channels.
    std::vector<Case> cases = {
        {"restrike, zero length, release before start, velocity 0, tracks sharing a key",
         file({on(1, 60), on(1, 60, 0), off(1, 60), on(2, 61, 90, 0, Source::File, 1), on(2.5, 61), off(2, 61),
               on(3, 62), off(3.5, 62, 1)},
              4)},
        {"pedals between notes and held at the end",
         file({ped(0.5, 127), on(1, 60), ped(1.5, 0), ped(2, 64, 3), off(2.5, 60), on(3, 61)}, 5)},
        {"a note-on earlier than the last note after others are held",
         file({on(1, 60), on(2, 61), on(1.5, 62), off(3, 60), off(3, 62), on(3.5, 60)}, 2)},
        {"a live event among the file's",
         file({on(1, 60), on(1.5, 60, 100, 0, Source::Live(2)), off(2, 60), off(2.5, 60, 0, Source::Live(2))}, 3)},
        {"a NaN time", file({on(1, 60), on(1.5, 61), off(nan, 60), on(2, 62)}, 3)},
        {"key and channel out of range", file({on(1, 60), on(1, 200), on(1.5, 60, 100, 20), off(2, 200)}, 3)},
    };
    // A fixed seed keeps the random file the same on every run. kind gives 40% note-ons, 40%
    // note-offs, 10% presses and 10% releases, with times only ever growing.
    std::mt19937 rng(12);
    std::uniform_int_distribution<int> key(60, 63), chan(0, 1), kind(0, 9), track(0, 2);
    std::vector<Event> random;
    double t = 0.0;
    for (int i = 0; i < 3000; ++i) {
        t += std::uniform_real_distribution<double>(0.0, 0.05)(rng);
        const int k = kind(rng);
        const auto ch = static_cast<std::uint8_t>(chan(rng));
        if (k < 4) {
            random.push_back(on(t, static_cast<std::uint8_t>(key(rng)), 90, ch, Source::File,
                                static_cast<std::uint16_t>(track(rng))));
        } else if (k < 8) {
            random.push_back(off(t, static_cast<std::uint8_t>(key(rng)), ch));
        } else {
            random.push_back(ped(t, k == 8 ? 127 : 0, ch));
        }
    }
    // A duration one second past the last event, so close has a later time to close at.
    cases.push_back({"a random file in time order", file(random, t + 1)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The shared check builds the file both ways and compares the two timelines.
        test_bytes::expect_from_file_is_push_then_close(c.f, c.name);
    }
}

TEST(Timeline, CloseUsesTheTimelineEndNotT) {
    // close(3) is earlier than the timeline's end of 5, so every open span closes at 5. Note 60
    // then runs [1, 5], giving longest_note 4.
    Timeline tl = build({on(1, 60), ped(2, 127), on(5, 61)});
    tl.close(3.0);
    EXPECT_EQ(tl.end(), 5.0);
    EXPECT_EQ(double{tl.notes()[0].end}, 5.0);
    EXPECT_EQ(double{tl.notes()[1].end}, 5.0);
    EXPECT_EQ(tl.pedals()[0].end, 5.0);
    EXPECT_EQ(tl.longest_note(), 4.0);
}

TEST(Timeline, SustainRule) {
    // Pedal down [1, 5); notes [2, 2.5), [0.5, 0.8), [0.5, 1.5).
    const Timeline tl = build({on(0.5, 40), on(0.5, 41), off(0.8, 40), ped(1.0, 127), off(1.5, 41),
                               on(2.0, 60), off(2.5, 60), ped(5.0, 0)});
    // At 3 the pedal has been down since 1 and no key is held. Notes released after that press, 41
    // at 1.5 and 60 at 2.5, still sound. Note 40, released at 0.8 before the press, does not.
    EXPECT_TRUE(tl.active_at(3.0).empty());
    std::vector<int> keys;
    for (const Note& n : tl.sounding_at(3.0)) keys.push_back(n.key);
    EXPECT_EQ(keys, (std::vector<int>{41, 60}));
    EXPECT_TRUE(tl.sounding_at(5.0).empty());
    // A press exactly at t holds nothing yet.
    EXPECT_EQ(spans(tl.sounding_at(1.0)), spans(tl.active_at(1.0)));
}

TEST(Timeline, SustainTakesTheEarliestPressStillDown) {
    // The channel 0 pedal spans [1,4) and channel 1 spans [2,6). At 3 the earliest press still
    // down is at 1, so note 70 (released 1.5) sounds. At 5 only the press at 2 is down, so 70
    // drops and 72 (released 4.6) sounds. A pedal's channel need not match the note's.
    const Timeline tl = build({ped(1.0, 127, 0), on(1.2, 70), off(1.5, 70), ped(2.0, 127, 1), ped(4.0, 0, 0),
                               on(4.5, 72, 100, 3), off(4.6, 72, 3), ped(6.0, 0, 1)});
    EXPECT_EQ(spans(tl.sounding_at(3.0)), (std::vector<Span>{{1.2, 1.5}}));
    EXPECT_EQ(spans(tl.sounding_at(5.0)), (std::vector<Span>{{4.5, 4.6}}));
    EXPECT_TRUE(tl.pedal_down_at(5.0));
    EXPECT_FALSE(tl.pedal_down_at(6.0));
}

TEST(Timeline, HeldNotesComeBeforeSustainedOnes) {
    // sounding_at lists held (active) notes first and sustained ones after. This holds even when a
    // sustained note starts later, as 70 does here.
    const Timeline tl = build({on(0.5, 80), ped(1.0, 127), on(1.2, 70), off(1.5, 70)});
    std::vector<int> keys;
    for (const Note& n : tl.sounding_at(2.0)) keys.push_back(n.key);
    EXPECT_EQ(keys, (std::vector<int>{80, 70}));
}

// Every query against its definition, on random timelines built with pushes in
// and out of time order, interleaved with queries so the index is kept up to
// date incrementally as well as rebuilt.
TEST(Timeline, QueriesMatchTheirDefinitions) {
    // Fixed seed; round sizes grow from 50 to 1210 events.
    std::mt19937 rng(7);
    for (int round = 0; round < 30; ++round) {
        Timeline tl;
        const int events = 50 + round * 40;
        std::uniform_real_distribution<double> when(0.0, 60.0);
        std::uniform_int_distribution<int> key(40, 48), chan(0, 2), kind(0, 9), src(0, 2);
        double clock = 0.0;
        // Computes each query by brute force over notes() and pedals() and requires the fast
        // answers to match index for index.
        auto check = [&](const Timeline& t, double a, double b) {
            std::vector<std::size_t> over, act, held, sust;
            bool down = false;
            // h is the earliest start among pedal spans down at b. It starts at b, so with no
            // pedal down the sustain condition h < end <= b can match nothing.
            double h = b;
            for (std::size_t i = 0; i < t.pedals().size(); ++i) {
                const auto& s = t.pedals()[i];
                if (s.start <= b && b < s.end) {
                    down = true;
                    h = std::min(h, s.start);
                }
            }
            for (std::size_t i = 0; i < t.notes().size(); ++i) {
                const Note& n = t.notes()[i];
                if (n.start < b && n.end > a) over.push_back(i);
                if (n.start <= b && b < n.end) act.push_back(i);
                if (n.start < b && h < n.end && n.end <= b) sust.push_back(i);
            }
            // Expected order for sounding_at: active notes first, then sustained ones, each in
            // note order.
            held = act;
            held.insert(held.end(), sust.begin(), sust.end());
            ASSERT_EQ(t.overlapping(a, b).indices(), over) << round << " " << a << " " << b;
            ASSERT_EQ(t.active_at(b).indices(), act) << round << " " << b;
            ASSERT_EQ(t.sounding_at(b).indices(), held) << round << " " << b;
            ASSERT_EQ(t.pedal_down_at(b), down) << round << " " << b;
        };
        for (int i = 0; i < events; ++i) {
            // Odd rounds push in time order only (the index is then only ever
            // updated, never rebuilt); even rounds mix in out-of-order events.
            clock += std::uniform_real_distribution<double>(0.0, 0.2)(rng);
            // In even rounds about one event in ten takes a random time anywhere in 0..60, forcing
            // out-of-order inserts.
            const double t = round % 2 == 0 && kind(rng) == 0 ? when(rng) : clock;
            // Source 0 is the file; otherwise a live source with an id drawn from 0 to 2.
            const Source s = src(rng) == 0 ? Source::File : Source::Live(static_cast<std::uint16_t>(src(rng)));
            const int k = kind(rng);
            if (k < 4) {
                tl.push(on(t, static_cast<std::uint8_t>(key(rng)), 90, static_cast<std::uint8_t>(chan(rng)), s));
            } else if (k < 8) {
                tl.push(off(t, static_cast<std::uint8_t>(key(rng)), static_cast<std::uint8_t>(chan(rng)), s));
            } else {
                tl.push(ped(t, k == 8 ? 127 : 0, static_cast<std::uint8_t>(chan(rng)), s));
            }
            // Queries every 17th push, so the index is exercised while it grows, not only at the
            // end.
            if (i % 17 == 0) check(tl, when(rng), when(rng));
        }
        for (int q = 0; q < 40; ++q) {
            const double a = when(rng);
            check(tl, a, a + std::uniform_real_distribution<double>(0.0, 5.0)(rng));
        }
        // Exact boundaries: note starts and ends as query points.: every note start and end as a query point.
        for (std::size_t i = 0; i < tl.notes().size(); i += 7) {
            // Zero-width queries exactly at a start test the <= and < boundaries.
            check(tl, tl.notes()[i].start, tl.notes()[i].start);
            // Open notes are skipped: their end is kInf, not a real time to query at.
            if (!tl.notes()[i].is_open()) check(tl, tl.notes()[i].end, tl.notes()[i].end);
        }
        // After close there are no open spans, and checks ending at a land on the closed state.
        tl.close(clock);
        for (int q = 0; q < 20; ++q) {
            const double a = when(rng);
            check(tl, a - 3, a);
        }
    }
}
