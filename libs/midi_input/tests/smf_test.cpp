/*
 * Checks write_smf, which turns events into a one-track Standard MIDI File, four ways: exact bytes
 * for small cases, a gap too long for one delta, a round trip through midi_input::file::parse and
 * the timeline, and a read by Python's mido. Every expected body starts with the tempo meta 07 A1
 * 20 (500000 µs per quarter), and file_with adds a format-0 header of 960 ticks per quarter, so
 * one second is 1920 ticks. The round-trip test works out what the reader must give with its own
 * stable sort and rounding rather than through the writer.
 */
#include "midi_input/smf.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include <unistd.h>

#include "bytes.hpp"
#include "filetest/temp_dir.hpp"
#include "midi_input/file.hpp"
#include "timeline/timeline.hpp"

using midi_input::Event;
using midi_input::EventKind;
using midi_input::Source;
using midi_input::smf::write_smf;
using test_bytes::hex;

namespace {

// Events come from a live source, so the tests also check that the reader reports them as coming
// from the file, on track 0.
Event ev(double t, std::uint8_t kind, std::uint8_t key, std::uint8_t vel = 0, std::uint8_t ch = 0) {
    return Event{t, Source::Live(1), 0, kind, key, vel, ch};
}

// The whole file for a track body given as hex (tempo and end of track included).
std::vector<std::uint8_t> file_with(std::string_view body) {
    const auto b = hex(body);
    // Format 0, one track, division 0x03C0 = 960 ticks per quarter; the chunk length goes after
    // MTrk, so only the body differs between cases.
    std::vector<std::uint8_t> out = hex("4D 54 68 64 00 00 00 06 00 00 00 01 03 C0 4D 54 72 6B");
    test_bytes::put32(out, static_cast<std::uint32_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

}  // namespace

TEST(WriteSmf, ExactBytes) {
    struct Case {
        const char* name;
        std::vector<Event> events;
        const char* body;
    };
    // At 1920 ticks per second, 0.5 s is 960 ticks (VLQ 87 40), 1 s is 1920 (8F 00) and 2 s is
    // 3840 (9E 00). For the half-tick case, 1/256 s is 7.5 ticks and rounds to 8, while just below
    // it gives 7, so key 61 comes first at delta 07 and key 60 follows at delta 01. Keys,
    // velocities and pedal values are capped at 127 and channels at 15. A note-on of velocity 0 is
    // written with velocity 1.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"no events", {}, "00 FF 51 03 07 A1 20  00 FF 2F 00"},
        {"first note at 0.5 s", {ev(0.5, EventKind::NoteOn, 60, 100)},
         "00 FF 51 03 07 A1 20  87 40 90 3C 64  00 FF 2F 00"},
        {"running status for repeated note-ons",
         {ev(0, EventKind::NoteOn, 60, 100), ev(0, EventKind::NoteOn, 64, 90)},
         "00 FF 51 03 07 A1 20  00 90 3C 64  00 40 5A  00 FF 2F 00"},
        {"pedal, note-off, note-on at one instant, whatever the input order",
         {ev(2, EventKind::NoteOn, 60, 100), ev(2, EventKind::NoteOff, 60), ev(2, EventKind::Pedal, 127)},
         "00 FF 51 03 07 A1 20  9E 00 B0 40 7F  00 80 3C 00  00 90 3C 64  00 FF 2F 00"},
        {"out of order times are sorted",
         {ev(1, EventKind::NoteOff, 60), ev(0, EventKind::NoteOn, 60, 100)},
         "00 FF 51 03 07 A1 20  00 90 3C 64  8F 00 80 3C 00  00 FF 2F 00"},
        {"velocity, key and channel limits",
         {ev(0, EventKind::NoteOn, 200, 0, 20), ev(0, EventKind::NoteOn, 61, 200, 20)},
         "00 FF 51 03 07 A1 20  00 9F 7F 01  00 3D 7F  00 FF 2F 00"},
        {"negative and NaN times at tick 0",
         {ev(-3.0, EventKind::NoteOn, 60, 100), ev(nan, EventKind::NoteOff, 60)},
         "00 FF 51 03 07 A1 20  00 90 3C 64  00 80 3C 00  00 FF 2F 00"},
        {"half a tick rounds up, just short of it down",
         {ev(1.0 / 256, EventKind::NoteOn, 60, 100), ev(std::nextafter(1.0 / 256, 0.0), EventKind::NoteOn, 61, 100)},
         "00 FF 51 03 07 A1 20  07 90 3D 64  01 3C 64  00 FF 2F 00"},
        {"pedal value from the key byte, capped",
         {ev(0, EventKind::Pedal, 200), ev(0, EventKind::Pedal, 0)},
         "00 FF 51 03 07 A1 20  00 B0 40 7F  00 40 00  00 FF 2F 00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(write_smf(c.events), file_with(c.body)) << c.name;
    }
}

TEST(WriteSmf, BridgesGapsLongerThanOneDelta) {
    // 140001 s is 268801920 ticks, a gap of 268800000 from the first note, beyond 0x0FFFFFFF, the
    // largest four-byte delta; the read time must still be exactly 140001, which 1920 ticks per
    // second allows.
    const std::vector<Event> events = {ev(1.0, EventKind::NoteOn, 60, 100), ev(140001.0, EventKind::NoteOff, 60)};
    const auto bytes = write_smf(events);
    const auto f = midi_input::file::parse(bytes);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_EQ(f->events.size(), 2u);
    EXPECT_EQ(double{f->events[1].time}, 140001.0);
}

TEST(WriteSmf, ReadsBackToTheSameNotes) {
    std::mt19937 rng(3);
    // Times from -0.5 s exercise the clamp to tick 0; kinds 0 to 2 are cast straight into the kind
    // byte.
    std::uniform_real_distribution<double> when(-0.5, 30.0);
    std::uniform_int_distribution<int> kind(0, 2), byte(0, 127), chan(0, 15);
    std::vector<Event> events;
    for (int i = 0; i < 400; ++i) {
        events.push_back(ev(when(rng), static_cast<std::uint8_t>(kind(rng)), static_cast<std::uint8_t>(byte(rng)),
                            static_cast<std::uint8_t>(byte(rng)), static_cast<std::uint8_t>(chan(rng))));
    }
    const auto f = midi_input::file::parse(write_smf(events));
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->format, 0);
    EXPECT_EQ(f->tracks, 1u);
    ASSERT_EQ(f->events.size(), events.size());

    // What the reader must give: the written order, times on the 1/1920 s grid,
    // note-on velocities of at least 1, everything on track 0 from the file.
    std::vector<Event> want = events;
    // Stable, so events of one kind at one time keep their input order; 2 - kind puts higher kind
    // values first, which the exact-bytes case shows as pedal, note-off, note-on.
    std::stable_sort(want.begin(), want.end(), [](const Event& a, const Event& b) {
        if (a.time != b.time) return a.time < b.time;
        return static_cast<std::uint8_t>(2 - a.kind) < static_cast<std::uint8_t>(2 - b.kind);
    });
    for (Event& e : want) {
        // Negative times go to 0, then each time is rounded to the nearest of 1920 ticks per
        // second and turned back into seconds.
        e.time = std::round(std::max(double{e.time}, 0.0) * 1920.0) / 1920.0;
        e.source = Source::File;
        e.track = 0;
        if (e.kind == EventKind::NoteOn) e.velocity = std::max<std::uint8_t>(e.velocity, 1);
        if (e.kind != EventKind::NoteOn) e.velocity = 0;  // pedal values travel in the key byte
    }
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(f->events[i].kind, want[i].kind) << i;
        EXPECT_EQ(f->events[i].key, want[i].key) << i;
        EXPECT_EQ(f->events[i].velocity, want[i].velocity) << i;
        EXPECT_EQ(f->events[i].channel, want[i].channel) << i;
        // Near rather than equal, since the reader's tick-to-seconds arithmetic may differ from
        // this division in the last bits.
        EXPECT_NEAR(f->events[i].time, want[i].time, 1e-12) << i;
    }

    // And the timelines agree note for note.
    timeline::Timeline live;
    for (const Event& e : want) live.push(e);
    // Closing at the read duration gives notes still open at the end the same end that from_file
    // gives them.
    live.close(f->duration);
    const auto read = timeline::Timeline::from_file(*f);
    ASSERT_EQ(read.notes().size(), live.notes().size());
    for (std::size_t i = 0; i < read.notes().size(); ++i) {
        EXPECT_EQ(read.notes()[i].key, live.notes()[i].key) << i;
        EXPECT_NEAR(read.notes()[i].start, live.notes()[i].start, 1e-12) << i;
        EXPECT_NEAR(read.notes()[i].end, live.notes()[i].end, 1e-12) << i;
    }
}

// Another reader, Debian's mido, reads a written file to the same messages.
TEST(WriteSmf, MidoReadsTheFile) {
    const std::vector<Event> events = {
        ev(0.25, EventKind::NoteOn, 60, 100, 2), ev(0.5, EventKind::Pedal, 127, 0, 2),
        ev(0.75, EventKind::NoteOff, 60, 0, 2), ev(1.0, EventKind::NoteOn, 64, 0, 9),
    };
    const auto bytes = write_smf(events);
    const filetest::TempDir tmp{"nivra-smf"};
    const auto& dir = tmp.path();
    const auto path = dir / "take.mid";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    // The script prints type, ticks per beat and track count, then each message's delta and its
    // fields in a fixed order, which the expected text below follows.
    const std::string script =
        "import sys, mido\n"
        "f = mido.MidiFile(sys.argv[1])\n"
        "print(f.type, f.ticks_per_beat, len(f.tracks))\n"
        "for m in f.tracks[0]: print(m.time, m.dict()['type'], *[m.dict().get(k) for k in "
        "('channel','note','velocity','control','value','tempo') if k in m.dict()])\n";
    const auto script_path = dir / "read.py";
    std::ofstream(script_path) << script;
    // Both paths are single-quoted for the shell, and standard error is joined to the output so a
    // Python error shows in the failure message.
    const std::string cmd = "/usr/bin/python3 '" + script_path.string() + "' '" + path.string() + "' 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    // A nonzero status, as when mido cannot be imported, fails here with the script's output.
    EXPECT_EQ(::pclose(pipe), 0) << out;
    // Each event is 0.25 s, 480 ticks, after the last; the pedal reads as controller 64, the
    // note-off as note_off velocity 0, and the velocity-0 note-on as note_on velocity 1, so it is
    // not taken for a note-off.
    EXPECT_EQ(out,
              "0 960 1\n"
              "0 set_tempo 500000\n"
              "480 note_on 2 60 100\n"
              "480 control_change 2 64 127\n"
              "480 note_off 2 60 0\n"
              "480 note_on 9 64 1\n"
              "0 end_of_track\n");
}
