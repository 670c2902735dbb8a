// The developer hooks the frame loop acts on, driven pass by pass with
// injected instants so the long timers (15 s restore, 2 s cancel) cost no time.
#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "desktop/live.hpp"
#include "miditest/fake_ports.hpp"
#include "window_fixture.hpp"

using namespace std::chrono_literals;
using desktop::Clock;
using desktop::panel::Action;

namespace {

class Hooks : public window_test::WindowTest {
protected:
    void SetUp() override {
        window_test::WindowTest::SetUp();
        lines.clear();  // from here on
        t0 = Clock::now();
    }
    void TearDown() override {
        ::unsetenv("TARVO_EXPORT_AUDIO");
        window_test::WindowTest::TearDown();
    }
    // The shell's lines logged since the last call.
    std::vector<std::string> logged() { return lines.take({"desktop"}); }
    using Lines = std::vector<std::string>;

    desktop::Instant t0;
};

// Run on its own under a window manager (with_wm.sh): without one an X window
// is never iconified.
class HooksUnderAWindowManager : public Hooks {
protected:
    // Handles window events until the window is on screen and its iconified
    // state is `want`; generous, for a loaded machine.
    bool settles(bool want) {
        auto* w = app.gpu->window.get();
        desktop::EventLoop poll;
        poll.poll();
        for (const auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
            desktop::window::pump(poll);
            if (desktop::window::iconified(w) == want && (want || desktop::window::visible(w))) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

// With live input through the test's own MIDI port library (no device needed:
// the pressed key is a mouse note). Takes go below a home folder of the test's own.
class LiveHooks : public Hooks {
protected:
    void before_resume() override {
        if (const char* h = std::getenv("HOME")) home = h;
        ::setenv("HOME", (dir / "home").c_str(), 1);
        ::unsetenv("MIDI_DEVICE");
        ::unsetenv("TARVO_MIDI_LOOP");
        app.ports = std::make_shared<fake::Library>(world);
    }
    void TearDown() override {
        Hooks::TearDown();  // live input is closed before the world it is connected to goes
        app.ports.reset();
        if (home) ::setenv("HOME", home->c_str(), 1);
        else ::unsetenv("HOME");
    }
    // The steps of a pass the hooks share state with, in the loop's order.
    void pass(desktop::Instant now) {
        app.live_step(now);
        app.hooks_due(now);
        app.first_frame_hooks(now);
    }

    fake::World world;
    std::optional<std::string> home;
};

}  // namespace

TEST_F(Hooks, MinimiseRestoresFifteenSecondsLaterAndEachTimerActsOnce) {
    app.minimise_at = t0 + 2s;
    app.press_pitch = 60;
    app.gpu->held = 60;  // stands for a key live input would hold

    app.hooks_due(t0);
    EXPECT_EQ(logged(), Lines{"TARVO_PRESS set: pressing key 60 for 1s"});
    EXPECT_FALSE(app.press_pitch.has_value());
    EXPECT_EQ(app.press_release_at, t0 + 1s);

    app.hooks_due(t0 + 999ms);
    EXPECT_TRUE(app.gpu->held.has_value());
    app.hooks_due(t0 + 1s);  // reached at the instant itself
    EXPECT_FALSE(app.gpu->held.has_value());
    EXPECT_FALSE(app.press_release_at.has_value());

    app.hooks_due(t0 + 1999ms);
    EXPECT_TRUE(logged().empty());
    app.hooks_due(t0 + 2s);
    EXPECT_EQ(logged(), Lines{"TARVO_MINIMISE set: minimising the window"});
    EXPECT_FALSE(app.minimise_at.has_value());
    EXPECT_EQ(app.restore_at, t0 + 17s);

    app.hooks_due(t0 + 16s);
    EXPECT_TRUE(logged().empty());
    app.hooks_due(t0 + 18s);
    app.hooks_due(t0 + 40s);
    EXPECT_EQ(logged(), Lines{"TARVO_MINIMISE set: restoring the window"});
    EXPECT_FALSE(app.restore_at.has_value());
}

TEST_F(HooksUnderAWindowManager, MinimiseIconifiesTheWindowAndRestoreBringsItBack) {
    desktop::window::show(app.gpu->window.get());
    ASSERT_TRUE(settles(false)) << "the window manager never showed the window";
    app.minimise_at = t0 + 2s;
    app.hooks_due(t0 + 2s);
    EXPECT_TRUE(settles(true)) << "not iconified";
    app.hooks_due(t0 + 16999ms);
    EXPECT_TRUE(settles(true));
    app.hooks_due(t0 + 17s);
    EXPECT_TRUE(settles(false)) << "not restored";
    EXPECT_EQ(logged(), (Lines{"TARVO_MINIMISE set: minimising the window", "TARVO_MINIMISE set: restoring the window"}));
}

TEST_F(Hooks, SeekWaitsForAFileAndCloseClosesIt) {
    app.seek_to = 0.75;
    app.close_at = t0 + 10s;
    app.hooks_due(t0);
    EXPECT_TRUE(logged().empty());
    EXPECT_EQ(app.seek_to, 0.75);  // no file yet: the value waits

    ASSERT_TRUE(app.open_file(file("song.mid", window_test::kMidi), t0));
    logged();
    const auto version = app.playback->version;
    app.hooks_due(t0 + 1s);
    EXPECT_EQ(logged(), Lines{"TARVO_SEEK set: seeking to 0.75 s"});
    EXPECT_DOUBLE_EQ(app.playback->clock.position(t0 + 1s), 0.75);
    EXPECT_EQ(app.playback->version, version + 1);
    EXPECT_FALSE(app.seek_to.has_value());
    app.hooks_due(t0 + 2s);
    EXPECT_TRUE(logged().empty());  // once

    app.hooks_due(t0 + 10s);
    EXPECT_EQ(logged().front(), "TARVO_CLOSE set: closing the file");
    EXPECT_FALSE(app.playback.has_value());
    EXPECT_FALSE(app.close_at.has_value());
}

TEST_F(Hooks, ExportPanelValuesPressTheirControlOnTheFirstFrame) {
    struct Case {
        const char* value;
        std::optional<std::size_t> action;  // index in Action::Variant
        bool cancels;
        bool warns;
    };
    const Action::Variant start = Action::StartExport{}, video = Action::ChooseVideo{}, audio = Action::ChooseAudio{};
    const Case cases[] = {
        {"run", start.index(), false, false},     {"cancel", start.index(), true, false},
        {"save", video.index(), false, false},    {"audio", audio.index(), false, false},
        {"Run", std::nullopt, false, true},        {"", std::nullopt, false, true},
    };
    // Invalid UTF-8 in the audio path is replaced, whatever the panel value.
    ::setenv("TARVO_EXPORT_AUDIO", "/tmp/a\xff.wav", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        app.gpu->panel.open = false;
        app.gpu->form.audio.clear();
        app.export_cancel_at.reset();
        app.gpu->pending = Action{Action::CancelExport{}};  // replaced in every case
        app.export_panel = c.value;
        logged();

        app.first_frame_hooks(t0);
        EXPECT_FALSE(app.export_panel.has_value());
        EXPECT_TRUE(app.gpu->panel.open);
        EXPECT_EQ(app.gpu->form.audio, "/tmp/a\xEF\xBF\xBD.wav");
        ASSERT_EQ(app.gpu->pending.has_value(), c.action.has_value());
        if (c.action) {
            EXPECT_EQ(app.gpu->pending->value.index(), *c.action);
        }
        EXPECT_EQ(app.export_cancel_at.has_value(), c.cancels);
        Lines expected;
        if (c.warns) expected.push_back(std::string("TARVO_EXPORT_PANEL=") + c.value + ": not run, cancel, save or audio");
        expected.push_back(std::string("TARVO_EXPORT_PANEL=") + c.value + ": pressed on the first frame");
        EXPECT_EQ(logged(), expected);

        app.first_frame_hooks(t0 + 1s);  // one shot
        EXPECT_TRUE(logged().empty());
    }
}

TEST_F(Hooks, CancelIsPressedTwoSecondsAfterTheFirstFrame) {
    app.export_panel = "cancel";
    app.first_frame_hooks(t0);
    EXPECT_EQ(app.export_cancel_at, t0 + 2s);
    logged();

    app.first_frame_hooks(t0 + 1999ms);
    EXPECT_TRUE(logged().empty());
    app.gpu->pending = Action{Action::ChooseVideo{}};
    app.first_frame_hooks(t0 + 2s);
    EXPECT_EQ(logged(), Lines{"TARVO_EXPORT_PANEL=cancel: Cancel pressed"});
    ASSERT_TRUE(app.gpu->pending.has_value());
    EXPECT_TRUE(std::holds_alternative<Action::CancelExport>(app.gpu->pending->value));
    EXPECT_FALSE(app.export_cancel_at.has_value());
}

TEST_F(Hooks, AKeyAboveTheMidiRangeIsRefusedWithAWarning) {
    app.press_pitch = 200;
    app.hooks_due(t0);
    EXPECT_EQ(logged(), Lines{"TARVO_PRESS set: 200 is not a MIDI key (0..127), ignored"});
    EXPECT_FALSE(app.press_pitch.has_value());
    EXPECT_FALSE(app.press_release_at.has_value());
}

TEST_F(Hooks, RecordStopsAfterItsSecondsClampedToZeroAndADay) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double seconds;
        const char* shown;
        desktop::Clock::duration stop_after;
    };
    const Case cases[] = {
        {5.0, "5", 5s}, {0.25, "0.25", 250ms}, {-3.0, "-3", 0s}, {nan, "nan", 0s}, {inf, "inf", 86400s}, {1e12, "1000000000000", 86400s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        app.gpu->panel.open = false;
        app.record_for = c.seconds;
        logged();
        app.first_frame_hooks(t0);
        EXPECT_TRUE(app.gpu->panel.open);
        EXPECT_FALSE(app.record_for.has_value());
        if (c.stop_after == 0s) {
            EXPECT_FALSE(app.record_stop_at.has_value());  // reached in the same pass
        } else {
            EXPECT_EQ(app.record_stop_at, t0 + c.stop_after);
        }
        Lines expected{std::string("TARVO_RECORD=") + c.shown + ": Record pressed on the first frame"};
        if (c.stop_after == 0s) expected.push_back("TARVO_RECORD: Stop pressed");
        EXPECT_EQ(logged(), expected);

        app.first_frame_hooks(t0 + c.stop_after);
        app.first_frame_hooks(t0 + c.stop_after + 1s);
        EXPECT_EQ(logged(), c.stop_after == 0s ? Lines{} : Lines{"TARVO_RECORD: Stop pressed"});
        EXPECT_FALSE(app.record_stop_at.has_value());
    }
}

TEST_F(LiveHooks, ThePressedKeyIsPlayedForASecondAndRecordedInTheTake) {
    ASSERT_TRUE(app.live.has_value());
    app.press_pitch = 60;
    app.record_for = 5.0;

    pass(t0);  // the first frame: the key goes down at step 6, Record is pressed at step 14
    EXPECT_EQ(logged(), (Lines{"TARVO_PRESS set: pressing key 60 for 1s", "TARVO_RECORD=5: Record pressed on the first frame"}));
    EXPECT_EQ(app.gpu->held, 60);
    EXPECT_TRUE(app.gpu->panel.open);
    ASSERT_TRUE(app.live->recorder.has_value());

    pass(t0 + 500ms);
    const auto& notes = app.live->timeline.notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].key, 60);
    EXPECT_EQ(notes[0].velocity, 96);
    EXPECT_EQ(notes[0].source, midi_input::Source::Live(desktop::live::kMouse));
    EXPECT_TRUE(notes[0].is_open());

    pass(t0 + 1s);  // let go
    EXPECT_FALSE(app.gpu->held.has_value());
    pass(t0 + 1100ms);
    ASSERT_FALSE(notes[0].is_open());
    EXPECT_NEAR(double{notes[0].end} - double{notes[0].start}, 1.0, 1e-6);

    pass(t0 + 4999ms);
    EXPECT_TRUE(app.live->recorder.has_value());
    logged();
    pass(t0 + 5s);
    EXPECT_EQ(logged().front(), "TARVO_RECORD: Stop pressed");
    EXPECT_FALSE(app.live->recorder.has_value());

    // The take was written below the test's home and opened: the one key, held a second.
    ASSERT_TRUE(app.playback.has_value());
    EXPECT_EQ(app.playback->path.native().rfind((dir / "home").native(), 0), 0u) << app.playback->path;
    const auto& taken = app.playback->timeline.notes();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].key, 60);
    EXPECT_NEAR(double{taken[0].end} - double{taken[0].start}, 1.0, 1.0 / 960);
    ASSERT_TRUE(app.record_notice.has_value());
    EXPECT_EQ(app.record_notice->rfind("Saved and opened ", 0), 0u) << *app.record_notice;
}
