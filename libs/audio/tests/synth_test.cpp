/*
 * Tests the synthesiser: loading a SoundFont with its bank name and preset count, the exact text
 * of each load and build refusal, the range of settings build accepts, and the sound rendered for
 * cues. Each test writes a generated sine font into its own temporary folder. Load checks only the
 * headers, while build reads the whole font. So a font broken past its preset headers loads, and
 * only build refuses it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <utility>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "audio/synth.hpp"
#include "base/log.hpp"
#include "sound_fixture.hpp"

namespace {

using audio::CueAction;
using audio::synth::Synth;
using namespace audio_test;

TEST(Synth, LoadReadsTheBankNameAndPresetCount) {
    TempDir dir;
    const auto font = load_font(write_font(dir, {.name = "  Padded Bank ", .presets = 3}));
    ASSERT_TRUE(font);
    EXPECT_EQ(font->name(), "  Padded Bank ");  // stored as is; callers trim
    EXPECT_EQ(font->presets(), 3u);
}

TEST(Synth, LoadRefusesWhatIsNotASoundFontWithTheLoadText) {
    TempDir dir;
    const fs::path missing = dir.path() / "missing.sf2";
    const fs::path text = dir.path() / "notes.txt";
    std::ofstream(text) << "RIFF but not really a SoundFont";
    const fs::path fifo = dir.path() / "pipe.sf2";
    // mkfifo returns 0 when the pipe was made. The case below then checks that load refuses the
    // pipe by its file type.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto bytes = soundtest::sine_font();
    bytes.resize(bytes.size() - 60);  // cut inside the sample headers
    const fs::path cut = dir.path() / "cut.sf2";
    soundtest::write_file(cut, bytes);

    const struct {
        fs::path path;
        std::string reason;
    } cases[] = {
        {missing, "No such file or directory"},
        {text, "not a SoundFont 2 file"},
        {fifo, "not a regular file (a FIFO)"},  // and it does not block waiting for a writer
        {dir.path(), "is a directory"},
        {cut, "chunk LIST runs past the end of its container"},
    };
    for (const auto& c : cases) {
        auto r = Synth::load(c.path.string());
        ASSERT_FALSE(r) << c.path;
        // Every reason is prefixed with the path, so the full message is compared.
        EXPECT_EQ(r.error().message(), "cannot load SoundFont " + c.path.string() + ": " + c.reason);
    }
}

TEST(Synth, BuildRefusesAFontBrokenPastItsPresetHeadersWithTheReadersReason) {
    TempDir dir;
    const fs::path path = write_font(dir, {.sample_headers = "xhdr"});
    const auto font = load_font(path);  // the headers load checks are whole
    ASSERT_TRUE(font);
    // The synthesiser's own lines about it (among them its other loaders'
    // guesses at our stand-in file name) stay at the debug level.
    const auto logger = base::log::named("audio::synth");
    // A ring buffer of 64 lines captures what the synth logger writes during build. The pattern
    // keeps only the level name and the message, so each line can be checked by its prefix.
    const auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    sink->set_pattern("%l %v");
    // The buffer replaces the logger's sinks only around build. The old sinks and level are
    // restored right after, before an assertion can return early and leave them swapped.
    const auto sinks = std::exchange(logger->sinks(), {sink});
    const auto level = logger->level();
    // Trace lets every line through, so a line at any level is caught and checked.
    logger->set_level(spdlog::level::trace);
    auto synth = Synth::build(font, {48000, 64, 256, true});
    logger->set_level(level);
    logger->sinks() = sinks;
    ASSERT_FALSE(synth);
    EXPECT_EQ(synth.error().message(), "cannot load SoundFont " + path.string() + ": " + kBrokenPastPresets);
    const auto lines = sink->last_formatted();
    EXPECT_FALSE(lines.empty());
    // rfind at position 0 tests for a prefix: every captured line must be at debug level and come
    // from the synth.
    for (const std::string& line : lines) EXPECT_EQ(line.rfind("debug synth: ", 0), 0u) << line;
}

TEST(Synth, BuildRefusesSettingsOutOfRange) {
    TempDir dir;
    const auto font = load_font(write_font(dir));
    const struct {
        audio::synth::Settings settings;
        const char* text;
    } cases[] = {
        {{15999, 64, 256, true}, "synth: the sample rate must be between 16000 and 96000, but was 15999"},
        {{96001, 64, 256, true}, "synth: the sample rate must be between 16000 and 96000, but was 96001"},
        {{192000, 64, 256, true}, "synth: the sample rate must be between 16000 and 96000, but was 192000"},
        {{48000, 7, 256, true}, "synth: the block size must be between 8 and 1024, but was 7"},
        {{48000, 1025, 256, true}, "synth: the block size must be between 8 and 1024, but was 1025"},
        {{48000, 64, 7, true}, "synth: the maximum number of polyphony must be between 8 and 256, but was 7"},
        {{48000, 64, 257, true}, "synth: the maximum number of polyphony must be between 8 and 256, but was 257"},
    };
    for (const auto& c : cases) {
        auto s = Synth::build(font, c.settings);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), c.text);
    }
    // The bounds themselves, 16000 and 96000, are accepted.
    for (auto rate : {16000u, 96000u}) EXPECT_TRUE(Synth::build(font, {rate, 64, 256, true})) << rate;
}

TEST(Synth, NoteSoundsAtItsPitchAndAllOffReleasesPedalledNotes) {
    TempDir dir;
    auto synth = Synth::build(load_font(write_font(dir)), {48000, 64, 256, false});
    ASSERT_TRUE(synth);
    // One second of samples at 48000 Hz for each channel. The same buffers are reused by each
    // render below.
    std::vector<float> l(48000), r(48000);
    synth->apply(CueAction::pedal(0, true));
    synth->apply(CueAction::note_on(0, 69, 100));
    synth->apply(CueAction::note_on(1, 69, 0));  // velocity 0 still sounds (at 1)
    synth->render(l.data(), r.data(), 24000);
    // Key 69 is concert A, 440 Hz. The first 4800 samples (0.1 s) are left out of the count, and
    // the pitch must be within 1 Hz.
    EXPECT_NEAR(frequency(l, 4800, 24000, 48000), 440.0, 1.0);
    EXPECT_GT(peak(l, 0, 24000), 1e-4f);
    synth->apply(CueAction::note_off(0, 69));  // held by the pedal
    synth->apply(CueAction::note_off(1, 69));
    synth->render(l.data(), r.data(), 4800);
    // Samples 2400 to 4800 of this render, 50 to 100 ms after the note-offs, must still sound
    // while the pedal holds the notes.
    EXPECT_GT(peak(l, 2400, 4800), 1e-4f);
    synth->all_off();  // pedal released first, so the note really ends
    synth->render(l.data(), r.data(), 48000);
    // From half a second into this one-second render, the output must be near silent.
    EXPECT_LT(peak(l, 24000), 1e-6f);
}

}  // namespace

namespace {

// Unlike the earlier test, this note sounds alone, so any sound here comes from the velocity-0
// note.
TEST(Synth, VelocityZeroIsHeardAtVelocityOne) {
    TempDir dir;
    auto synth = Synth::build(load_font(write_font(dir)), {48000, 64, 256, false});
    ASSERT_TRUE(synth);
    std::vector<float> l(4800), r(4800);
    synth->apply(CueAction::note_on(0, 69, 0));
    // render takes a frame count; l.size() fills the whole 0.1 s buffer.
    synth->render(l.data(), r.data(), l.size());
    EXPECT_GT(peak(l), 1e-6f);
}

}  // namespace
