// Lines the window's set-up and the stream step write to the log, as a user
// reading the log sees them.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "window_fixture.hpp"

namespace {

class LogLines : public window_test::WindowTest {
protected:
    // The shell's lines from the first resume on (it logs the render loop's clock).
    std::vector<std::string> logged() { return lines.texts({"desktop"}); }
    bool logs(const std::string& line) {
        const auto all = logged();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
};

TEST_F(LogLines, RenderClockAndStreamStop) {
    EXPECT_TRUE(logs("render loop: own clock at 60.0 fps (16.67 ms), independent of frame callbacks"));

    app.gpu->settings.stream = true;
    app.stream_step();
    ASSERT_TRUE(app.gpu->stream);
    EXPECT_TRUE(logs("stream: pipewire started; add a Screen Capture (PipeWire) source in window mode and pick "
                     "\"Nivra\"; the window is the output and its alpha survives"));
    app.gpu->settings.stream = false;
    app.stream_step();
    EXPECT_TRUE(logs("stream: pipewire stopped, last frame published blank"));
}

// Names from outside (a theme's name, the SoundFont path of settings.toml)
// holding a NUL, a line break or a colour code: each logs as one line, with the
// characters escaped, so none can forge a line of its own.
class ForgedNames : public LogLines {
protected:
    void before_resume() override {
        LogLines::before_resume();
        themes::Theme theme;
        theme.name = std::string("Amber\0\n[info] forged\x1b[31m\xC2\x9B" "0m", 29);
        app.cli_theme = {"default", theme};
    }
    // The lines logged so far that hold `part`.
    std::vector<std::string> holding(const std::string& part) {
        std::vector<std::string> out;
        for (const auto& l : logged())
            if (l.find(part) != std::string::npos) out.push_back(l);
        return out;
    }
};

TEST_F(ForgedNames, ThemeNameAndSoundFontPathLogAsOneEscapedLineEach) {
    EXPECT_EQ(holding("--theme uses"),
              std::vector<std::string>{"theme: --theme uses \"Amber\\0\\n[info] forged\\u{1b}[31m\\u{9b}0m\" for this "
                                       "run; the saved settings keep their own"});

    const std::string forged = "x\n[info] forged\x1b[31m.sf2";
    const std::string shown = dir.native() + "/x\\n[info] forged\\u{1b}[31m.sf2";
    app.gpu->settings.soundfont = (dir / forged).native();
    app.gpu->settings.audio = true;
    const auto now = desktop::Clock::now();
    ASSERT_TRUE(app.open_file(file("one.mid", window_test::kMidi), now));
    app.sound_upkeep(now);
    ASSERT_TRUE(app.preview);
    // Its load fails (there is no such file); the first pass after that logs why.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        app.sound_upkeep(now);
    } while (!std::holds_alternative<audio::Failed>(app.audio_status.value_or(audio::Loading{})) &&
             std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(holding("audio: loading"), std::vector<std::string>{"audio: loading SoundFont " + shown});
    const auto failed = holding("audio: cannot load");
    ASSERT_EQ(failed.size(), 1u) << "the preview did not fail";
    EXPECT_TRUE(failed[0].starts_with("audio: cannot load SoundFont " + shown + ": ")) << failed[0];

    for (const auto& l : logged())
        EXPECT_EQ(l.find_first_of(std::string("\0\n\r\x1b", 4)), std::string::npos) << l;
}

}  // namespace

// GLFW's error texts carry outside text, the DISPLAY value it could not open
// among them: the start's error (which main logs) and GLFW's own debug line
// show it escaped, so it can neither forge a line, colour a terminal nor turn
// the text around.
TEST(WindowSystemErrors, ShowTheDisplayValueEscaped) {
    desktop::log::install();
    window_test::LogLines::install();
    auto& lines = window_test::LogLines::instance();
    // The level and the display are put back however the test ends: the next
    // suites start the window system on this test's X server.
    struct Restore {
        std::shared_ptr<spdlog::logger> log = desktop::log::desktop();
        spdlog::level::level_enum level = log->level();
        std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
        ~Restore() {
            ::setenv("DISPLAY", display.c_str(), 1);
            log->set_level(level);
        }
    } restore;
    restore.log->set_level(spdlog::level::debug);
    const struct {
        const char* value;
        const char* shown;
    } cases[] = {
        {":0\n[info] desktop: forged", ":0\\n[info] desktop: forged"},
        {":\x1b[31m0", ":\\u{1b}[31m0"},
        {":\u202e0", ":\\u{202e}0"},
        {":0\u2028", ":0\\u{2028}"},
        {":\xff" "0", ":\uFFFD0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        ::setenv("DISPLAY", c.value, 1);
        lines.clear();
        const auto started = desktop::window::init();
        if (started) desktop::window::terminate();
        ASSERT_FALSE(started.has_value()) << "no X server is named so";
        const std::string error = std::string("X11: Failed to open display ") + c.shown;
        EXPECT_EQ(started.error(), error);
        EXPECT_EQ(lines.texts({"desktop"}), std::vector<std::string>{"glfw: " + error});
    }
}
