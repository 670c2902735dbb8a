// In-process tests that need a real window (run under xvfb-run): no tool can
// make an X drag-and-drop here, so drops go straight to the drop handler.
#include <algorithm>

#include "window_fixture.hpp"

using namespace window_test;

TEST_F(WindowTest, DroppedFilesBecomeThePendingOpen) {
    struct Case {
        std::string name;
        std::string bytes;
        bool opens;
    } cases[] = {
        {"song.MIDI", "not even midi", true},  // the extension decides
        {"song.txt", kMidi, true},             // the first four bytes decide
        {"short.txt", "MTh", false},           // too short to tell
        {"notes.txt", "hello", false},
    };
    for (const auto& c : cases) {
        app.gpu->pending.reset();
        const auto p = file(c.name, c.bytes);
        app.on_drop(p);
        EXPECT_EQ(pending_path(), c.opens ? std::optional(p) : std::nullopt) << c.name;
    }
    // A FIFO is never read (it would block) and is not a MIDI file.
    app.gpu->pending.reset();
    const auto fifo = dir / "pipe.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    app.on_drop(fifo);
    EXPECT_FALSE(app.gpu->pending.has_value());
}

// A name holding a line feed, a carriage return or a terminal colour sequence
// is logged on one line, escaped, whether the file opens or not, and so is a
// dialog's answer; the paths themselves stay as they are.
TEST_F(WindowTest, ControlCharactersInNamesAreEscapedInTheLog) {
    const auto good = file("x\n\x1b[31mforged.mid", kMidi);
    const auto bad = file("y\r\x1b[31mforged.mid", "not midi");
    for (const auto& p : {good, bad}) {
        app.on_drop(p);
        app.about_to_wait(loop);
    }
    const auto now = desktop::Clock::now();
    app.dialog_answered(desktop::files::DialogPurpose::OpenMidi, bad, now);
    app.dialog_answered(desktop::files::DialogPurpose::SaveVideo, dir / "v\n.mp4", now);
    app.dialog_answered(desktop::files::DialogPurpose::ChooseAudio, dir / "a\x1b.wav", now);
    EXPECT_EQ(app.gpu->form.video, (dir / "v\n.mp4").native());
    EXPECT_EQ(app.gpu->form.audio, (dir / "a\x1b.wav").native());
    ASSERT_TRUE(app.playback.has_value());
    EXPECT_EQ(app.playback->path, good);

    const std::string folder = dir.native() + "/";
    const std::string good_shown = folder + "x\\n\\u{1b}[31mforged.mid";
    const std::string bad_shown = folder + "y\\r\\u{1b}[31mforged.mid";
    const std::string refusal = "parsing MIDI file: not a MIDI file (no MThd header)";
    const std::vector<std::string> logged = lines.texts();  // every target's
    for (const auto& l : logged) EXPECT_EQ(l.find_first_of("\n\r\x1b"), std::string::npos) << l;
    const auto has = [&](const std::string& prefix) {
        return std::any_of(logged.begin(), logged.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    };
    for (const std::string& want :
         {"dropped: " + good_shown, "midi: " + good_shown + " — ", "dropped: " + bad_shown,
          "midi: " + bad_shown + ": " + refusal, "file: picked " + bad_shown,
          "export: video will be written to " + folder + "v\\n.mp4", "export: audio picked " + folder + "a\\u{1b}.wav"})
        EXPECT_TRUE(has(want)) << want;
    EXPECT_EQ(app.gpu->file_notice.value_or(""), "Cannot open y\\r\\u{1b}[31mforged.mid: " + refusal);
}

TEST_F(WindowTest, LastDropWinsAndOpensAtTheEndOfThePass) {
    const auto a = file("a.mid", kMidi);
    const auto b = file("b.mid", kMidi);
    app.on_drop(a);
    app.on_drop(b);
    EXPECT_EQ(pending_path(), b);
    app.about_to_wait(loop);
    EXPECT_FALSE(app.gpu->pending.has_value());
    ASSERT_TRUE(app.playback.has_value());
    EXPECT_EQ(app.playback->path, b);
    EXPECT_EQ(app.playback->timeline.notes().size(), 1u);
    EXPECT_EQ(app.gpu->settings.recent.front(), desktop::files::key(b));
    EXPECT_EQ(app.gpu->form.video, (dir / "b.mp4").native());
}

TEST_F(WindowTest, FailedOpenShowsANoticeAndKeepsTheOpenFile) {
    const auto good = file("good.mid", kMidi);
    ASSERT_TRUE(app.open_file(good, desktop::Clock::now()));
    app.gpu->panel.open = false;
    app.on_drop(dir / "gone.mid");  // the extension passes, the file does not exist
    app.about_to_wait(loop);
    EXPECT_EQ(app.playback->path, good);
    EXPECT_TRUE(app.gpu->panel.open);
    ASSERT_TRUE(app.gpu->file_notice.has_value());
    EXPECT_EQ(app.gpu->file_notice->rfind("Cannot open gone.mid: reading MIDI file: ", 0), 0u) << *app.gpu->file_notice;
}

// A file that is no MIDI file is refused on its first bytes, whatever its size:
// neither read whole nor refused for a size it would never have been read to.
TEST_F(WindowTest, ABigFileOfAnotherKindIsRefusedOnItsHeader) {
    struct Case {
        const char* name;
        std::uintmax_t size;
    };
    for (const Case& c : {Case{"video.mp4", std::uintmax_t(500) << 20}, Case{"disk.img", std::uintmax_t(600) << 20},
                          Case{"tiny.mid", 3}}) {
        const auto p = file(c.name, "RIFF");
        fs::resize_file(p, c.size);  // sparse: nothing is written
        app.gpu->file_notice.reset();
        EXPECT_FALSE(app.open_file(p, desktop::Clock::now())) << c.name;
        ASSERT_TRUE(app.gpu->file_notice.has_value()) << c.name;
        EXPECT_EQ(*app.gpu->file_notice,
                  std::string("Cannot open ") + c.name + ": parsing MIDI file: not a MIDI file (no MThd header)")
            << c.name;
    }
}

// A window on screen is read at once: it stays hidden through the set-up the
// resume does and goes on screen when the loop is about to read its events.
TEST_F(WindowTest, TheWindowIsOnScreenOnlyOnceShown) {
    GLFWwindow* window = app.gpu->window.get();
    EXPECT_FALSE(desktop::window::visible(window));
    desktop::window::show(window);
    EXPECT_TRUE(desktop::window::visible(window));
}
