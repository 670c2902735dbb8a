/*
 * Tests for the desktop sound code. They check how a SoundFont is chosen: a command-line path,
 * then a trimmed setting, then a default file searched for near the executable, then a configured
 * data folder. They also cover how a font describes itself, and how uniquely numbered WAV files
 * are reserved with owner-only permissions and removed when dropped. The rest drives a background
 * render of a timeline into such a file through poll, cancel, join and a completion callback, with
 * the helpers `wait` and `one_note` feeding it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "desktop/sound.hpp"
#include "filetest/temp_dir.hpp"
#include "soundtest/sine_font.hpp"
#include "timeline/timeline.hpp"

namespace {

namespace fs = std::filesystem;
using desktop::sound::Font;
using desktop::sound::Render;
using desktop::sound::resolve_near;
using filetest::TempDir;
using namespace std::chrono_literals;

// Creates any missing parent folders and writes one byte, so the path exists as a regular file.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

TEST(SoundFont, ResolveOrder) {
    TempDir t;
    const fs::path exe = t.path() / "opt/app/bin/nivra";
    // The command line wins, even when no such file exists; then the trimmed setting.
    EXPECT_EQ(resolve_near(fs::path("/no/such.sf2"), "/my.sf2", exe), Font::User("/no/such.sf2"));
    // Trimming removes tabs and the Unicode ideographic space U+3000 as well as ASCII spaces, but
    // keeps the inner space of "my font".
    EXPECT_EQ(resolve_near(std::nullopt, " \t/my font.sf2\u3000", exe), Font::User("/my font.sf2"));
    // Only spaces: the default is searched for, and there is none yet.
    EXPECT_EQ(resolve_near(std::nullopt, "   ", exe), std::nullopt);
    EXPECT_EQ(resolve_near(std::nullopt, "", std::nullopt), std::nullopt);

    // A directory of that name beside the executable is skipped; the parent's
    // assets folder is the fourth candidate.
    fs::create_directories(t.path() / "opt/app/bin/GeneralUser-GS.sf2");
    touch(t.path() / "opt/app/assets/soundfont/GeneralUser-GS.sf2");
    // Only a regular file counts as a candidate; the same name as a directory beside the binary
    // does not stop the search.
    EXPECT_EQ(resolve_near(std::nullopt, "", exe),
              Font::Default(t.path() / "opt/app/assets/soundfont/GeneralUser-GS.sf2"));

    // Earlier candidates win: the Resources folder beside bin.
    touch(t.path() / "opt/app/Resources/GeneralUser-GS.sf2");
    // The returned path keeps "bin/.." as built, with no lexical normalisation, so comparisons
    // must use that exact form.
    EXPECT_EQ(resolve_near(std::nullopt, "", exe),
              Font::Default(t.path() / "opt/app/bin/../Resources/GeneralUser-GS.sf2"));

    // Five ancestors up is too far; a dangling link counts as no font.
    TempDir deep;
    const fs::path deep_exe = deep.path() / "a/b/c/d/e/bin/nivra";
    touch(deep.path() / "a/assets/soundfont/GeneralUser-GS.sf2");
    // From the bin folder, e, d, c and b are searched but a is not, so the font under a is never
    // found.
    EXPECT_EQ(resolve_near(std::nullopt, "", deep_exe), std::nullopt);
    touch(deep.path() / "a/b/assets/soundfont/GeneralUser-GS.sf2");
    // The same search succeeds once the font sits under b, four levels above bin.
    EXPECT_TRUE(resolve_near(std::nullopt, "", deep_exe));
    TempDir dangling;
    // The link's target is never created, so the default name beside the executable points
    // nowhere.
    fs::create_symlink(dangling.path() / "gone.sf2", dangling.path() / "GeneralUser-GS.sf2");
    EXPECT_EQ(resolve_near(std::nullopt, "", dangling.path() / "nivra"), std::nullopt);

    // The configured data folder comes last, after every candidate near the
    // executable, and also when the executable's path is unknown.
    TempDir data;
    touch(data.path() / "GeneralUser-GS.sf2");
    const Font configured = Font::Default(data.path() / "GeneralUser-GS.sf2");
    // A font found near the executable beats the one in the configured data folder.
    EXPECT_EQ(resolve_near(std::nullopt, "", deep_exe, data.path()), Font::Default(deep.path() / "a/b/assets/soundfont/GeneralUser-GS.sf2"));
    EXPECT_EQ(resolve_near(std::nullopt, "", dangling.path() / "nivra", data.path()), configured);
    EXPECT_EQ(resolve_near(std::nullopt, "", std::nullopt, data.path()), configured);
    // A non-blank setting still wins over the data folder.
    EXPECT_EQ(resolve_near(std::nullopt, "/my.sf2", dangling.path() / "nivra", data.path()), Font::User("/my.sf2"));
}

TEST(SoundFont, Describe) {
    EXPECT_EQ(Font::Default("/x/GeneralUser-GS.sf2").describe(), "the bundled GeneralUser GS grand");
    EXPECT_EQ(Font::User("/home/a/My Piano.sf2").describe(), "your SoundFont My Piano.sf2");
}

TEST(TempWav, ReservedPrivatelyWithTheNextFreeNumberAndRemovedWhenDropped) {
    TempDir t;
    const auto scratch = std::make_shared<desktop::leftovers::Scratch>();
    const std::string prefix = "nivra-export-" + std::to_string(::getpid()) + "-";
    // The counter's value now, from the name it gives.
    std::uint32_t n = 0;
    {
        auto first = desktop::sound::reserve_wav_in(t.path(), scratch);
        ASSERT_TRUE(first) << first.error();
        const std::string name = first->path().filename();
        ASSERT_TRUE(name.starts_with(prefix) && name.ends_with(".wav")) << name;
        // Names are prefix, counter, ".wav"; stoul stops at the dot, so this reads the counter the
        // first reservation used.
        n = static_cast<std::uint32_t>(std::stoul(name.substr(prefix.size())));
    }
    // The next name is taken already (by a link, which must not be followed).
    const fs::path taken = t.path() / (prefix + std::to_string(n + 1) + ".wav");
    // The link's target is never created, so `exists` on it later shows whether reserving followed
    // the link.
    fs::create_symlink(t.path() / "elsewhere", taken);
    fs::path made;
    {
        auto wav = desktop::sound::reserve_wav_in(t.path(), scratch);
        ASSERT_TRUE(wav) << wav.error();
        made = wav->path();
        // The counter skipped n+1 because that name was taken, landing on n+2.
        EXPECT_EQ(made.filename(), prefix + std::to_string(n + 2) + ".wav");
        struct stat st {};
        ASSERT_EQ(::stat(made.c_str(), &st), 0);
        // Only owner read and write: 0600.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_FALSE(fs::exists(t.path() / "elsewhere"));
    }
    // Dropping the reservation at the closing brace deleted the file.
    EXPECT_FALSE(fs::exists(made));
    auto none = desktop::sound::reserve_wav_in(t.path() / "missing", scratch);
    ASSERT_FALSE(none);
    // The error text carries the system's message for the missing folder.
    EXPECT_NE(none.error().find("No such file or directory"), std::string::npos) << none.error();
}

// Polls every 2 ms for up to 60 s; nullopt means the render never reported, which callers treat as
// a failure.
std::optional<desktop::sound::Result> wait(Render& r) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto got = r.poll()) return got;
        std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
}

timeline::Timeline one_note() {
    timeline::Timeline tl;
    // A single note from time 0, released half a second later.
    tl.push({0.0, midi_input::Source::File, 0, midi_input::EventKind::NoteOn, 69, 127, 0});
    tl.push({0.5, midi_input::Source::File, 0, midi_input::EventKind::NoteOff, 69, 0, 0});
    return tl;
}

TEST(Render, WritesTheTakeIntoTheReservedFile) {
    TempDir t;
    const auto scratch = std::make_shared<desktop::leftovers::Scratch>();
    const fs::path font = t.path() / "sine.sf2";
    soundtest::write_file(font, soundtest::sine_font({.name = " Sine "}));
    auto wav = desktop::sound::reserve_wav_in(t.path(), scratch);
    ASSERT_TRUE(wav);
    // The thread says when it is done: the result is there to take by then.
    std::promise<void> done;
    // The callback runs once the result can be polled, so polling right after the future is ready
    // must not come back empty.
    auto r = Render::start(font, one_note(), wav->path(), -0.5, 1.25, [&] { done.set_value(); });
    ASSERT_TRUE(r) << r.error();
    // 60000 units is 1.25 s at 48000 a second.
    EXPECT_EQ(r->total(), 60000u);
    ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
    auto result = r->poll();
    r->join();
    r->join();  // again: nothing
    ASSERT_TRUE(result && *result) << (result ? result->error() : "no result");
    // The font's name " Sine " comes back trimmed.
    EXPECT_EQ((*result)->soundfont, "Sine");
    EXPECT_EQ((*result)->seconds, 1.25);
    EXPECT_GT((*result)->peak, 0.0f);
    EXPECT_EQ(r->progress(), 60000u);
    // A 44-byte header plus 8 bytes for each of the 60000 units.
    EXPECT_EQ(fs::file_size(wav->path()), 44u + 8u * 60000u);
}

TEST(Render, FailuresAndCancelComeBackAsText) {
    TempDir t;
    const fs::path font = t.path() / "sine.sf2";
    soundtest::write_file(font, soundtest::sine_font());
    const fs::path missing = t.path() / "missing.sf2";
    {
        // Starting succeeds even with a missing font; the load error only arrives through poll.
        auto r = Render::start(missing, one_note(), t.path() / "a.wav", 0, 1);
        ASSERT_TRUE(r);
        auto result = wait(*r);
        ASSERT_TRUE(result && !*result);
        EXPECT_EQ(result->error(), "cannot load SoundFont " + missing.string() + ": No such file or directory");
    }
    {
        // The reserved file is gone: the render does not create it again.
        const fs::path gone = t.path() / "gone.wav";
        // The output path was never reserved, so writing fails rather than creating the file.
        auto r = Render::start(font, one_note(), gone, 0, 0);
        ASSERT_TRUE(r);
        auto result = wait(*r);
        ASSERT_TRUE(result && !*result);
        EXPECT_EQ(result->error(), "cannot write " + gone.string() + ": No such file or directory");
        EXPECT_FALSE(fs::exists(gone));
    }
    {
        auto r = Render::start(font, one_note(), t.path() / "c.wav", 0, 60);
        ASSERT_TRUE(r);
        // Cancelling straight after start on a 60 s take stops it before every unit is done.
        r->cancel();
        auto result = wait(*r);
        ASSERT_TRUE(result && !*result);
        EXPECT_EQ(result->error(), "cancelled");
        EXPECT_LT(r->progress(), r->total());
    }
    {
        // Too long for a WAV: 11184 s is 4294967295 bytes over 8 bytes a unit at 48000 units a
        // second, rounded down.
        auto r = Render::start(font, one_note(), t.path() / "d.wav", 0, 1e9);
        ASSERT_TRUE(r);
        auto result = wait(*r);
        ASSERT_TRUE(result && !*result);
        EXPECT_EQ(result->error(), "the sound would be 1000000000 s long; a WAV holds at most 11184 s");
    }
}

}  // namespace
