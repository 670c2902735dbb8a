/*
 * Tests the desktop command-line parser: Args::parse takes the arguments after the program name
 * and returns either a filled Args or one error message, and usage() returns a fixed help line.
 * The tables check each message word for word, along with defaults, repeated options and odd
 * values.
 */
#include "desktop/args.hpp"

#include <gtest/gtest.h>


using desktop::Args;

namespace {
// Success becomes "<ok>", so an input that wrongly parses shows up as a mismatched message.
std::string error_of(std::vector<std::string> argv) {
    auto r = Args::parse(argv);
    return r ? std::string("<ok>") : r.error();
}
}  // namespace

TEST(Args, Usage) {
    EXPECT_EQ(desktop::usage(),
              "Usage: desktop [FILE.mid] [--export OUT.mp4 [--size 1080p|4k] [--audio FILE.wav|mp3 [--audio-offset "
              "SECONDS]]] [--theme PRESET.toml|ID] [--soundfont FONT.sf2]");
}

// A value for --audio-offset must be a finite number with nothing around it, so nan, inf, a
// leading space and an overflowing 1e999 all fail. A byte that is not valid text appears replaced
// in the message.
TEST(Args, Errors) {
    struct Case {
        std::vector<std::string> argv;
        std::string error;
    } cases[] = {
        {{"a.mid", "b.mid"}, "unexpected argument b.mid"},
        {{"--size"}, "--size needs 1080p or 4k"},
        {{"--export"}, "--export needs an output path"},
        {{"--audio"}, "--audio needs an audio file"},
        {{"--audio-offset"}, "--audio-offset needs seconds"},
        {{"--theme"}, "--theme needs a preset file"},
        {{"--soundfont"}, "--soundfont needs an .sf2 file"},
        {{"--size", "720p"}, "--size 720p: expected 1080p or 4k"},
        {{"--audio-offset", "nan"}, "--audio-offset nan: not a number of seconds"},
        {{"--audio-offset", "inf"}, "--audio-offset inf: not a number of seconds"},
        {{"--audio-offset", " 1"}, "--audio-offset  1: not a number of seconds"},
        {{"--audio-offset", "1e999"}, "--audio-offset 1e999: not a number of seconds"},
        {{"--audio-offset", "1\xff"}, "--audio-offset 1\xEF\xBF\xBD: not a number of seconds"},
        {{"--theme=x"}, "unknown option --theme=x"},
        {{"--help"}, "unknown option --help"},
        {{"--"}, "unknown option --"},
        {{"x.mid", "--bogus", "y"}, "unknown option --bogus"},  // parsing stops at the first error
        {{"\xff.mid", "b\xfe"}, "unexpected argument b\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.argv), c.error);
}

TEST(Args, Values) {
    // An option takes the next argument whatever it looks like, so --export takes "--size" and "-"
    // becomes the MIDI file. --size accepts 4K in capitals, and the last --export wins.
    auto a = Args::parse({"--export", "--size", "-", "--audio-offset", "-2.5", "--size", "4K", "--theme", "amber",
                          "--soundfont", "f.sf2", "--audio", "x.wav", "--export", "o.mp4"});
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(a->midi, std::filesystem::path("-"));  // a single dash is a file name
    EXPECT_EQ(a->export_, std::filesystem::path("o.mp4"));  // a repeated option replaces the value
    EXPECT_EQ(a->size, export_::Size::Uhd4k);
    EXPECT_EQ(a->audio_offset, -2.5);
    EXPECT_EQ(a->theme, std::filesystem::path("amber"));
    EXPECT_EQ(a->soundfont, std::filesystem::path("f.sf2"));
    EXPECT_EQ(a->audio, std::filesystem::path("x.wav"));

    auto b = Args::parse({"--export", "--size"});  // the option name is taken as the output path
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->export_, std::filesystem::path("--size"));
    EXPECT_EQ(b->size, export_::Size::Hd1080);

    auto c = Args::parse({});
    ASSERT_TRUE(c.has_value());
    EXPECT_FALSE(c->midi.has_value());
    EXPECT_EQ(c->audio_offset, 0.0);
}
