// In-process tests that need a real window (run under xvfb-run): no tool can
// make an X drag-and-drop here, so drops go straight to the drop handler.
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "desktop/app.hpp"
#include "desktop/log.hpp"
#include "desktop/window.hpp"

namespace fs = std::filesystem;

namespace {

// Format 0, one note C4 from 0 to 1 s at 120 bpm (480 ticks a quarter).
const std::string kMidi = std::string("MThd\0\0\0\6\0\0\0\1\1\xE0", 14) +
                          std::string("MTrk\0\0\0\x0D\0\x90\x3C\x64\x87\x40\x80\x3C\0\0\xFF\x2F\0", 21);

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        desktop::log::install();
        auto started = desktop::window::init();
        ASSERT_TRUE(started.has_value()) << "needs an X display (run under xvfb-run): " << started.error();
    }
    static void TearDownTestSuite() { desktop::window::terminate(); }

    void SetUp() override {
        dir = fs::temp_directory_path() / ("window-test-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        ASSERT_TRUE(app.resumed(loop).has_value());
        ASSERT_TRUE(app.gpu.has_value());
    }
    void TearDown() override {
        app.exiting();
        fs::remove_all(dir);
    }
    fs::path file(const std::string& name, const std::string& bytes) {
        const auto p = dir / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::optional<fs::path> pending_path() const {
        if (!app.gpu->pending) return std::nullopt;
        if (auto* open = std::get_if<desktop::panel::Action::OpenPath>(&app.gpu->pending->value)) return open->path;
        return std::nullopt;
    }

    fs::path dir;
    desktop::App app;
    desktop::EventLoop loop;
};

}  // namespace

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
