// The sound preview upkeep in the real shell, in process: SDL's audio runs on
// its "dummy" driver (paced like a device), the pass instants are injected.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "audio/preview.hpp"
#include "desktop/app.hpp"
#include "desktop/log.hpp"
#include "desktop/window.hpp"
#include "soundtest/sine_font.hpp"
#include "window_fixture.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using window_test::kMidi;

class SoundUpkeep : public window_test::WindowTest {
protected:
    static void SetUpTestSuite() {
        WindowTest::SetUpTestSuite();
        ::setenv("SDL_AUDIODRIVER", "dummy", 1);
        std::string error;
        ASSERT_TRUE(audio::init_output(error)) << error;
    }
    static void TearDownTestSuite() {
        audio::quit_output();
        WindowTest::TearDownTestSuite();
    }

    void SetUp() override {
        WindowTest::SetUp();
        if (HasFatalFailure()) return;
        font = dir / "sine.sf2";
        soundtest::write_file(font, soundtest::sine_font({.name = "Sine Test", .presets = 3}));
        app.gpu->settings.soundfont = font.string();
        app.gpu->settings.audio = true;
        std::ofstream(dir / "one.mid", std::ios::binary) << kMidi;
    }
    // The shell's lines that begin with "audio: ", in order, since the last call.
    std::vector<std::string> audio_lines() {
        std::vector<std::string> out;
        for (std::string& l : lines.take({"desktop"}))
            if (l.starts_with("audio: ") && !l.starts_with("audio: output")) out.push_back(std::move(l));
        return out;
    }
    // Passes at `now` until the preview has left Loading (real time passes meanwhile).
    void until_settled(desktop::Instant now) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            app.sound_upkeep(now);
            if (app.audio_status && !std::holds_alternative<audio::Loading>(*app.audio_status)) return;
            std::this_thread::sleep_for(5ms);
        }
        FAIL() << "the preview did not settle";
    }

    fs::path font;
};

}  // namespace

TEST_F(SoundUpkeep, FollowsTheFileTheVolumeTheFontAndTheSwitch) {
    const auto t0 = std::chrono::steady_clock::now();
    // No file yet: the preview opens at once, but its line waits for a file.
    app.sound_upkeep(t0);
    ASSERT_TRUE(app.preview);
    EXPECT_EQ(audio_lines(), std::vector<std::string>{"audio: loading SoundFont " + font.string()});
    EXPECT_FALSE(app.gpu->audio_notice);

    ASSERT_TRUE(app.open_file(dir / "one.mid", t0));
    EXPECT_FALSE(app.clock_sent);
    until_settled(t0);
    EXPECT_EQ(app.clock_sent, app.playback->version);
    EXPECT_EQ(app.gpu->audio_notice, "Sine Test: 3 presets, 48000 Hz on 2 channels");
    // Ready, then at once the first statistics line (the clock runs).
    const auto settled = audio_lines();
    ASSERT_EQ(settled.size(), 2u);
    EXPECT_EQ(settled[0].rfind("audio: \"Sine Test\" loaded in ", 0), 0u) << settled[0];
    EXPECT_NE(settled[0].find(" s, 3 presets, playing at 48000 Hz on 2 channels"), std::string::npos) << settled[0];

    // A toggle bumps the version, which reaches the preview on the next pass.
    app.playback->toggle(t0);
    app.sound_upkeep(t0 + 10ms);
    EXPECT_EQ(app.clock_sent, app.playback->version);
    app.gpu->settings.volume = 0.25;
    app.sound_upkeep(t0 + 20ms);
    EXPECT_EQ(app.volume_sent, 0.25f);

    // The statistics line, at most once a second while the clock runs (once the
    // device has asked for a buffer).
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (app.preview->stats().last_frames.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    app.playback->toggle(t0 + 30ms);
    app.sound_upkeep(t0 + 2s);
    app.sound_upkeep(t0 + 2500ms);
    const auto stats = audio_lines();
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].rfind("audio: ", 0), 0u);
    EXPECT_NE(stats[0].find(" callbacks, "), std::string::npos) << stats[0];
    EXPECT_NE(stats[0].find(" frames, buffer 1024 frames, latency 21.33 ms, render max "), std::string::npos)
        << stats[0];

    // A new path replaces the preview only once it has stayed the same for a second.
    const fs::path other = dir / "other.sf2";
    soundtest::write_file(other, soundtest::sine_font({.name = ""}));
    app.gpu->settings.soundfont = other.string();
    const auto t1 = t0 + 10s;
    app.sound_upkeep(t1);
    app.sound_upkeep(t1 + 999ms);
    EXPECT_EQ(app.preview->soundfont(), font.string());
    app.sound_upkeep(t1 + 1s);
    EXPECT_EQ(app.preview->soundfont(), other.string());
    EXPECT_EQ(app.gpu->audio_notice, "Loading other.sf2...");
    until_settled(t1 + 1s);
    // An empty bank name: the file name stands in.
    EXPECT_EQ(app.gpu->audio_notice, "other.sf2: 1 presets, 48000 Hz on 2 channels");
    const auto replaced = audio_lines();
    EXPECT_EQ(std::count(replaced.begin(), replaced.end(), "audio: loading SoundFont " + other.string()), 1);

    // A missing path is tried again only once it exists.
    app.gpu->settings.soundfont = (dir / "missing.sf2").string();
    app.sound_upkeep(t1 + 5s);
    app.sound_upkeep(t1 + 7s);
    EXPECT_EQ(app.preview->soundfont(), other.string());

    // Closing the file: the clock is sent again after the next open.
    app.close_file(t1 + 8s);
    EXPECT_FALSE(app.clock_sent);

    // Sound switched off.
    app.gpu->settings.audio = false;
    audio_lines();
    app.sound_upkeep(t1 + 9s);
    EXPECT_FALSE(app.preview);
    EXPECT_FALSE(app.audio_status);
    EXPECT_FALSE(app.gpu->audio_notice);
    EXPECT_EQ(audio_lines(), std::vector<std::string>{"audio: preview off"});
}

TEST_F(SoundUpkeep, AnExportClosesThePreviewUntilItEnds) {
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(app.open_file(dir / "one.mid", t0));
    app.sound_upkeep(t0);
    ASSERT_TRUE(app.preview);
    audio_lines();

    // The export renders its own sound first, so its encoder never starts here.
    const fs::path encoder = dir / "ffmpeg";
    std::ofstream(encoder) << "#!/bin/sh\n";
    ::setenv("FFMPEG", encoder.c_str(), 1);
    const auto started = app.start_export({dir / "out.mp4", std::nullopt, 0.0, {}}, false);
    ::unsetenv("FFMPEG");
    ASSERT_TRUE(started.has_value()) << started.error();
    app.sound_upkeep(t0 + 10ms);
    EXPECT_FALSE(app.preview);
    EXPECT_FALSE(app.gpu->audio_notice);
    EXPECT_EQ(audio_lines(), std::vector<std::string>{"audio: preview off"});
    app.sound_upkeep(t0 + 2s);  // stays closed while the export runs
    EXPECT_FALSE(app.preview);

    app.export_action(desktop::panel::Action{desktop::panel::Action::CancelExport{}}, t0 + 3s);
    // Its video is deleted in later passes.
    for (int i = 0; i < 2000 && app.export_; ++i) {
        std::this_thread::sleep_for(5ms);
        app.export_step(loop);
    }
    ASSERT_FALSE(app.export_);
    app.sound_upkeep(t0 + 3s);
    EXPECT_TRUE(app.preview);
    EXPECT_EQ(audio_lines(), std::vector<std::string>{"audio: loading SoundFont " + font.string()});
}

TEST_F(SoundUpkeep, AFontThatCannotLoadShowsItsErrorOnce) {
    const fs::path fifo = dir / "pipe.sf2";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    app.gpu->settings.soundfont = fifo.string();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(app.open_file(dir / "one.mid", t0));
    until_settled(t0);
    const std::string text = "cannot load SoundFont " + fifo.string() + ": not a regular file (a FIFO)";
    EXPECT_EQ(app.gpu->audio_notice, text);
    for (int i = 1; i < 5; ++i) app.sound_upkeep(t0 + i * 1s);  // not retried on every pass
    const auto lines_seen = audio_lines();
    EXPECT_EQ(std::count(lines_seen.begin(), lines_seen.end(), "audio: " + text), 1);
}
