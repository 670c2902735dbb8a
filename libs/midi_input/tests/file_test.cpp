/*
 * Tests the Standard MIDI File reader end to end on byte fixtures built with test_bytes. Every
 * valid fixture goes through ok, which also runs the full decoder and the push-then-close timeline
 * check, so each such case exercises three paths at once. Error cases compare the result of parse
 * with the full decoder's error, one for one. Expected times assume 120 bpm wherever a fixture
 * sets no tempo, so 480 ticks at division 480 come out as 0.5 seconds.
 */
#include "midi_input/file.hpp"

#include <gtest/gtest.h>

#include "bytes.hpp"
#include "read_checks.hpp"

using midi_input::Event;
using midi_input::EventKind;
using midi_input::Source;
using midi_input::file::Error;
using midi_input::file::MidiFile;
using midi_input::file::parse;
using namespace test_bytes;

namespace {

// Parses a file that must be valid. The full decoder must read it alike, and
// its timeline must be what pushing every event and closing builds.
MidiFile ok(const std::vector<std::uint8_t>& bytes) {
    auto r = parse(bytes);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    // The failure is already recorded by the expectation above; returning an empty MidiFile lets
    // the caller's later checks run without dereferencing a missing value.
    if (!r) return MidiFile{};
    // Decode::Full is the second decoding path, and it must agree with parse field for field on
    // every valid file.
    const auto full = midi_input::file::detail::parse(bytes, midi_input::file::detail::Decode::Full);
    EXPECT_TRUE(full.has_value());
    if (full) expect_same_file(*r, *full, "full decoder");
    expect_from_file_is_push_then_close(*r, "from_file");
    return *r;
}

// Builds an expected event with Source::File fixed; the arguments follow Event's own field order.
Event ev(double t, std::uint16_t track, std::uint8_t kind, std::uint8_t key, std::uint8_t vel, std::uint8_t ch) {
    return Event{t, Source::File, track, kind, key, vel, ch};
}

}  // namespace

TEST(FileParse, KeepsNotesAndSustainAndDropsTheRest) {
    const MidiFile f = ok(smf(0, 480,
                              {"00 93 3C 40"        // note on, channel 3
                               "83 60 3C 00"        // running status, velocity 0: a note-off
                               "00 80 3E 40"        // note off with release velocity 64
                               "00 B0 07 64 00 B0 0B 64"  // volume and expression: dropped
                               "00 B5 40 00"        // sustain 0 on channel 5
                               "00 C0 05 00 E0 00 40 00 A0 3C 10 00 D0 10"  // dropped
                               "00 F0 03 01 02 F7 00 FF 01 03 61 62 63"  // sysex and text: dropped
                               "00 FF 2F 00"}));
    // The delta 83 60 is the variable-length value 480, one quarter at division 480, so the three
    // later events land at 0.5 s. A note on with velocity 0 and a note off with a release velocity
    // both come out as NoteOff with velocity 0, and sustain keeps its controller value (here 0) in
    // the key field.
    const std::vector<Event> want = {
        ev(0.0, 0, EventKind::NoteOn, 60, 64, 3),
        ev(0.5, 0, EventKind::NoteOff, 60, 0, 3),
        ev(0.5, 0, EventKind::NoteOff, 62, 0, 0),
        ev(0.5, 0, EventKind::Pedal, 0, 0, 5),
    };
    EXPECT_EQ(f.events, want);
    EXPECT_EQ(f.format, 0);
    EXPECT_EQ(f.tracks, 1u);
    // The end of track sits at the same tick as the last kept events, so the duration is their
    // time.
    EXPECT_DOUBLE_EQ(f.duration, 0.5);
}

TEST(FileParse, MergesTracksByTickThenTrackAndCountsEmptyChunks) {
    const MidiFile f = ok(smf(1, 480, {"00 90 40 50 00 90 42 50 0A 90 44 50", "", "00 91 41 50 0A 91 43 50"}));
    ASSERT_EQ(f.events.size(), 5u);
    // Track 0 holds keys 40 and 42 at tick 0 and 44 at tick 10, track 2 holds 41 at tick 0 and 43
    // at tick 10; sorting by tick, then by track, gives 40, 42, 41, 44, 43. The empty middle chunk
    // yields no events but still counts, so tracks is 3.
    const std::vector<std::pair<int, int>> want = {{0x40, 0}, {0x42, 0}, {0x41, 2}, {0x44, 0}, {0x43, 2}};
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(f.events[i].key, want[i].first) << i;
        EXPECT_EQ(f.events[i].track, want[i].second) << i;
    }
    EXPECT_EQ(f.tracks, 3u);
    EXPECT_EQ(f.format, 1);
}

TEST(FileParse, TimingAndLength) {
    // A division of 0 reads as 1 tick per quarter note.
    EXPECT_DOUBLE_EQ(ok(smf(0, 0, {"01 90 3C 40"})).events.at(0).time, 0.5);
    // An end of track one quarter after the last note makes the file longer.
    EXPECT_DOUBLE_EQ(ok(smf(0, 480, {"00 90 3C 40 83 60 80 3C 00 83 60 FF 2F 00"})).duration, 1.0);
    // A tempo change from tick 96 on, in a later track than the notes.
    const MidiFile t = ok(smf(1, 96, {"60 90 3C 40 60 80 3C 00", "60 FF 51 03 0F 42 40"}));
    // The note on sits at tick 96, which is 0.5 s at 120 bpm and division 96. The tempo 0F 42 40,
    // 1,000,000 microseconds per quarter, applies from tick 96 although it lives in track 1, so
    // the next 96 ticks take 1 s and the note off lands at 1.5 s.
    EXPECT_DOUBLE_EQ(t.events.at(0).time, 0.5);
    EXPECT_DOUBLE_EQ(t.events.at(1).time, 1.5);
    EXPECT_DOUBLE_EQ(t.duration, 1.5);
}

TEST(FileParse, TimecodeDivision) {
    struct Case {
        std::uint16_t division;
        const char* track;
        double ticks_per_second;
    };
    const Case cases[] = {
        {0xE728, "87 68 90 3C 40", 1000.0},                  // -25 fps, 40 subframes
        {0xE700, "19 90 3C 40", 25.0},                       // 0 subframes count as 1
        {0xE302, "01 90 3C 40", 2 * 29.970027923583984},     // drop-frame 30
        {0xE801, "01 90 3C 40", 24.0},
        {0xE201, "01 90 3C 40", 30.0},
    };
    // The division's high byte is the negative frame rate and its low byte the subframes per
    // frame; ticks per second is their product, so E7 28 gives 25 × 40 = 1000.
    for (const Case& c : cases) {
        const MidiFile f = ok(smf(0, c.division, {c.track}));
        ASSERT_TRUE(f.tempo.as_fixed());
        EXPECT_EQ(f.tempo.as_fixed()->ticks_per_second, c.ticks_per_second) << std::hex << c.division;
        // A timecode file has no musical grid, so there are no signatures, no bar and beat and no
        // bpm.
        EXPECT_FALSE(f.signatures.has_value());
        EXPECT_FALSE(f.bar_beat_at(1.0).has_value());
        EXPECT_FALSE(f.tempo.bpm_at_seconds(1.0).has_value());
    }
    // 87 68 is the delta 1000, which at 1000 ticks per second is 1.0 s.
    EXPECT_DOUBLE_EQ(ok(smf(0, 0xE728, {"87 68 90 3C 40"})).events.at(0).time, 1.0);
}

TEST(FileParse, TimeSignatureDenominatorExponentIsLimited) {
    const MidiFile f = ok(smf(0, 480, {"00 FF 58 04 03 09 18 08 00 FF 2F 00"}));
    ASSERT_TRUE(f.signatures.has_value());
    ASSERT_EQ(f.signatures->entries.size(), 1u);
    // The denominator byte 09 would mean 2 to the 9th; the reader caps the exponent, so the
    // denominator comes out as 128, 2 to the 7th.
    EXPECT_EQ(f.signatures->entries[0].numerator, 3);
    EXPECT_EQ(f.signatures->entries[0].denominator, 128);
}

TEST(FileParse, RunningTickSaturates) {
    std::string track;
    // Sixteen deltas of 2^28-1 add up to 2^32-16; the further 100 ticks would pass 2^32-1, so the
    // running tick stops at 0xFFFFFFFF and the note takes that tick's time.
    for (int i = 0; i < 16; ++i) track += "FF FF FF 7F FF 01 00 ";  // empty text events, 2^28-1 ticks apart
    track += "64 90 3C 40";                                         // 100 more ticks: past 2^32-1
    const MidiFile f = ok(smf(0, 480, {track}));
    ASSERT_EQ(f.events.size(), 1u);
    EXPECT_EQ(double{f.events[0].time}, f.tempo.seconds_at_tick(0xFFFFFFFFu));
    EXPECT_EQ(f.duration, double{f.events[0].time});
}

TEST(FileParse, FormatAndTrackErrors) {
    // Format 2 is read as a header but rejected with its own Format error, which names it
    // Sequential.
    const auto fmt2 = parse(smf(2, 480, {"00 90 3C 40"}));
    ASSERT_FALSE(fmt2);
    EXPECT_EQ(fmt2.error(), Error::Format(2));
    EXPECT_EQ(fmt2.error().message(), "SMF format Sequential is not supported, only 0 and 1 are");

    // Passing declared = 0 writes a header claiming no tracks, and no MTrk chunk follows.
    const auto none = parse(smf(1, 480, {}, 0));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "MIDI file has no tracks");

    // Precedence: a malformed chunk before format 2; format 2 before no tracks.
    const auto broken2 = parse(smf(2, 480, {"00 90 3C"}));
    ASSERT_FALSE(broken2);
    EXPECT_EQ(broken2.error().kind(), Error::Kind::Parse);
    const auto empty2 = parse(smf(2, 480, {}));
    ASSERT_FALSE(empty2);
    EXPECT_EQ(empty2.error().kind(), Error::Kind::Format);

    EXPECT_EQ(Error::Io("No such file or directory").message(), "reading MIDI file: No such file or directory");
}

TEST(FileParse, MalformedInputIsAParseError) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* detail;  // expected part of the codec's text
    };
    const std::vector<Case> cases = {
        {"empty", {}, "not a MIDI file"},
        {"wrong magic", hex("52 49 46 46 00 00 00 06 00 00 00 01 01 E0"), "not a MIDI file"},
        {"header cut short", hex("4D 54 68 64 00 00 00 06 00 00"), "header chunk runs past"},
        {"header length below 6", hex("4D 54 68 64 00 00 00 02 00 00"), "header chunk too short"},
        {"unknown format", smf(3, 480, {""}), "unknown SMF format 3"},
        {"bad frame rate", smf(0, 0xE100, {""}), "invalid timecode frame rate 31"},
        {"chunk past the end", smf(0, 480, {}) + hex("4D 54 72 6B FF FF FF FF 00 90"), "past the end of the file"},
        {"partial chunk header", smf(0, 480, {"00 FF 2F 00"}) + hex("4D 54 72"), "truncated chunk header"},
        {"truncated note", smf(0, 480, {"00 90 3C"}), "track 0: truncated event at byte 0"},
        {"note cut by its chunk's end", smf(1, 480, {"00 90 3C", "00 90 3C 40"}), "track 0: truncated event at byte 0"},
        {"delta cut by its chunk's end", smf(1, 480, {"00 90 3C 40 81", "00 90 3C 40"}), "track 0: truncated event at byte 4"},
        {"truncated delta", smf(0, 480, {"00 90 3C 40 81"}), "truncated event at byte 4"},
        {"delta of five bytes", smf(0, 480, {"80 80 80 80 00 90 3C 40"}), "longer than 4 bytes"},
        {"data byte first", smf(0, 480, {"00 3C 40"}), "without a status byte"},
        {"status inside data", smf(0, 480, {"00 90 3C 90"}), "status byte where a data byte belongs"},
        {"meta past the end", smf(0, 480, {"00 FF 01 10 61"}), "truncated event"},
        {"meta length of five bytes", smf(0, 480, {"00 FF 01 FF FF FF FF 7F"}), "length longer than 4 bytes"},
        {"sysex past the end", smf(0, 480, {"00 F0 8F FF FF 7F 01"}), "truncated event"},
        {"system realtime byte", smf(0, 480, {"00 F8"}), "unexpected status byte 0xF8"},
        {"short tempo", smf(0, 480, {"00 FF 51 02 07 A1"}), "set tempo event with 2 data bytes"},
        {"short time signature", smf(0, 480, {"00 FF 58 02 04 02"}), "time signature event with 2 data bytes"},
        {"bad second track", smf(1, 480, {"00 90 3C 40", "00 FF"}), "track 1: truncated event"},
        // The second chunk fails at tick 0, the first only at tick 1000: the first is reported.
        {"two bad tracks", smf(1, 480, {"00 90 3C 40 87 68 90 3C", "00 F8"}), "track 0: truncated event at byte 4"},
    };
    // Each input must fail as a Parse error whose text starts with the common prefix and contains
    // the case's detail, and the full decoder must fail with an equal error.
    for (const Case& c : cases) {
        const auto r = parse(c.bytes);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), Error::Kind::Parse) << c.name;
        const std::string text = r.error().message();
        EXPECT_EQ(text.rfind("parsing MIDI file: ", 0), 0u) << c.name << ": " << text;
        EXPECT_NE(text.find(c.detail), std::string::npos) << c.name << ": " << text;
        const auto full = midi_input::file::detail::parse(c.bytes, midi_input::file::detail::Decode::Full);
        ASSERT_FALSE(full) << c.name;
        EXPECT_EQ(full.error(), r.error()) << c.name;
    }
}

TEST(FileParse, ToleratedIrregularities) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::size_t tracks;
        std::size_t events;
    };
    // Each case still parses. tracks counts the MTrk chunks actually read, so a header claiming 5
    // gives 1; an unknown chunk type is skipped, bytes after the end of track are ignored, and
    // running status carries across meta and sysex events.
    const std::vector<Case> cases = {
        {"unknown chunk skipped",
         smf(1, 480, {"00 90 3C 40"}) + chunk("XFIH", "01 02 03") + chunk("MTrk", "00 90 3D 40"), 2, 2},
        {"declared track count disagrees", smf(1, 480, {"00 90 3C 40"}, 5), 1, 1},
        {"bytes after end of track", smf(0, 480, {"00 90 3C 40 00 FF 2F 00 99 99 99 00 90"}), 1, 1},
        {"no end of track", smf(0, 480, {"00 90 3C 40 10 80 3C 00"}), 1, 2},
        {"longer header",
         hex("4D 54 68 64 00 00 00 08 00 00 00 01 01 E0 AA BB") + chunk("MTrk", "00 90 3C 40"), 1, 1},
        {"running status across meta and sysex", smf(0, 480, {"00 90 3C 40 00 FF 01 00 00 F0 01 F7 00 3D 40"}), 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MidiFile r = ok(c.bytes);
        EXPECT_EQ(r.tracks, c.tracks);
        EXPECT_EQ(r.events.size(), c.events);
    }
}

TEST(FileParse, BarBeatOfTheFile) {
    // 4/4 at tick 0, 3/4 at tick 2880, at 480 ticks per quarter and 120 bpm.
    const MidiFile f = ok(smf(0, 480, {"00 FF 58 04 04 02 18 08 96 40 FF 58 04 03 02 18 08 00 FF 2F 00"}));
    ASSERT_TRUE(f.signatures.has_value());
    // 96 40 is the delta 2880, six quarters: in 4/4 that is halfway through bar 2, and the new
    // signature starts bar 3 at that tick instead of taking effect inside bar 2.
    EXPECT_EQ(f.signatures->entries.at(1).bar, 3u);
    // The 3/4 starts at 3.0 s, and 0.25 s later at 120 bpm is half a quarter in, so bar 3 beat
    // 1.5. At 1.25 s, 2.5 quarters into the 4/4, it is bar 1 beat 3.5; times before zero clamp to
    // bar 1 beat 1.
    EXPECT_EQ(f.bar_beat_at(3.25), (midi_input::tempo::BarBeat{3, 1.5}));
    EXPECT_EQ(f.bar_beat_at(1.25), (midi_input::tempo::BarBeat{1, 3.5}));
    EXPECT_EQ(f.bar_beat_at(-4.0), (midi_input::tempo::BarBeat{1, 1.0}));
    EXPECT_EQ(f.tempo.bpm_at_seconds(2.0), 120.0);
}
