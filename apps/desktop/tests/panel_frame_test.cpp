// The draw pass headless: what shows when, the settings window's size and
// columns, the bar's and the transport's actions.
#include <gtest/gtest.h>

#include "panel_harness.hpp"

using namespace panel_test;

namespace {

const Control* area(const Harness& h, std::string_view name) { return h.probe.find("area", name); }

template <class T>
const T* last(const PanelHarness& h) {
    return h.actions.empty() ? nullptr : std::get_if<T>(&h.actions.back().value);
}

}  // namespace

TEST(PanelFrame, WhatShowsWithAndWithoutBarFileAndRecording) {
    PanelHarness h;
    h.run(3);
    ASSERT_NE(area(h, "bar"), nullptr);
    EXPECT_EQ(area(h, "transport"), nullptr);  // no file
    EXPECT_FALSE(h.probe.shows("Close file"));
    EXPECT_TRUE(h.find("button", "Open a MIDI file…").enabled);
    EXPECT_FALSE(h.find("button", "Record").enabled);  // no MIDI client
    EXPECT_EQ(h.find("button", "Record").hover, "Ctrl+R: what you play, to a MIDI file");

    h.choosing = true;
    h.transport = Transport{65.4, 200, false};
    h.live = true;
    h.run(2);
    EXPECT_FALSE(h.find("button", "Open a MIDI file…").enabled);
    EXPECT_EQ(h.find("button", "Close file").hover, "Ctrl+W");
    EXPECT_NE(area(h, "transport"), nullptr);
    EXPECT_TRUE(h.probe.shows("1:05 / 3:20"));
    EXPECT_TRUE(h.find("button", "Record").enabled);

    h.recording = Recording{59.5, 1};
    h.run(2);
    EXPECT_FALSE(h.probe.shows("Record"));
    EXPECT_TRUE(h.probe.shows("Recording 1:00, 1 note"));
    EXPECT_EQ(h.find("button", "Stop").hover, "Ctrl+R");

    // Bar hidden: only the red spot at (12, 12).
    h.bar_visible = false;
    h.run(3);
    EXPECT_EQ(area(h, "bar"), nullptr);
    EXPECT_EQ(area(h, "transport"), nullptr);
    ASSERT_NE(area(h, "record-dot"), nullptr);
    EXPECT_EQ(area(h, "record-dot")->min.x, 12.0f);
    EXPECT_EQ(area(h, "record-dot")->min.y, 12.0f);
    h.recording.reset();
    h.run(2);
    EXPECT_TRUE(h.probe.controls.empty());
}

TEST(PanelFrame, ExportOpensTheSettingsInTheSamePass) {
    PanelHarness h;
    h.run(3);
    EXPECT_TRUE(h.probe.shows("Settings"));
    h.click(h.find("button", "Export"));
    EXPECT_TRUE(h.open);
    EXPECT_FALSE(h.action.has_value());
    EXPECT_TRUE(h.probe.shows("Hide settings"));
    EXPECT_NE(area(h, "settings"), nullptr);
    h.click(h.find("button", "Hide settings"));
    EXPECT_FALSE(h.open);
    h.run();  // its own label follows one pass later
    h.click(h.find("button", "Settings"));
    EXPECT_TRUE(h.open);
}

TEST(PanelFrame, BarButtonsAskTheShell) {
    PanelHarness h;
    h.transport = Transport{1, 10, true};
    h.live = true;
    h.run(3);
    const std::pair<const char*, std::size_t> cases[] = {
        {"Open a MIDI file…", Action::Variant(Action::OpenDialog{}).index()},
        {"Close file", Action::Variant(Action::CloseFile{}).index()},
        {"Fullscreen", Action::Variant(Action::ToggleFullscreen{}).index()},
        {"Record", Action::Variant(Action::StartRecording{}).index()},
        {"Pause", Action::Variant(Action::PlayPause{}).index()},
    };
    for (auto [label, variant] : cases) {
        h.actions.clear();
        h.click(h.find("button", label));
        ASSERT_EQ(h.actions.size(), 1u) << label;
        EXPECT_EQ(h.actions[0].value.index(), variant) << label;
    }
    h.fullscreen = true;
    h.run();
    EXPECT_EQ(h.find("button", "Exit fullscreen").hover, "F11");
}

TEST(PanelFrame, SeekBarSeeksWithinTheFile) {
    PanelHarness h(1280, 720);
    h.transport = Transport{50, 200, true};
    h.run(3);
    const Control seek = h.find("seek", "seek");
    EXPECT_FLOAT_EQ(seek.max.x - seek.min.x, 640.0f);  // clamp(1280 - 360, 160, 640)

    const struct {
        float x;  // pointer x as a share of the track
        double seconds;
    } cases[] = {{0.25f, 50.0}, {0.0f, 0.0}, {0.999f, 199.8}, {-0.5f, 0.0}, {1.5f, 200.0}};
    for (const auto& c : cases) {
        h.actions.clear();
        const ImVec2 at(seek.min.x + c.x * (seek.max.x - seek.min.x), seek.center().y);
        if (c.x < 0 || c.x > 1) h.drag(seek.center(), at);  // a drag beyond an end
        else h.click(at);
        const auto* s = last<Action::Seek>(h);
        ASSERT_NE(s, nullptr) << c.x;
        EXPECT_NEAR(s->seconds, c.seconds, 200.0 / 640) << c.x;  // the toolkit rounds the pointer to pixels
    }

    // A file of length 0: the knob at the left, a click seeks to 0.
    h.transport = Transport{3, 0, false};
    h.actions.clear();
    h.run();
    h.click(h.find("seek", "seek").center());
    ASSERT_NE(last<Action::Seek>(h), nullptr);
    EXPECT_EQ(last<Action::Seek>(h)->seconds, 0.0);
}

TEST(PanelFrame, TheKnobAtTheStartKeepsTheGapToTheTime) {
    // At 0:00 half the knob lies before the track: in the strip and in the
    // File card it still keeps the 8-point item gap to the time beside it.
    PanelHarness h(960, 540);
    h.open = true;
    h.transport = Transport{0, 26, false};
    h.run(3);
    const auto seeks = h.probe.all("seek");
    ASSERT_EQ(seeks.size(), 2u);
    for (const Control* seek : seeks) {
        const Control* time = nullptr;
        for (const Control& c : h.probe.controls)
            if (c.kind == "text" && c.label == "0:00 / 0:26" && c.path == seek->path) time = &c;
        ASSERT_NE(time, nullptr) << seek->path;
        EXPECT_GE(seek->min.x - 6.0f - time->max.x, 8.0f) << seek->path;
    }
}

TEST(PanelFrame, PointerOnTheTransportKeepsTheBar) {
    PanelHarness h;
    h.transport = Transport{0, 10, false};
    h.run(3);
    h.move(ImVec2(5, 700));
    EXPECT_FALSE(h.keep_bar);
    h.move(area(h, "transport")->center());
    EXPECT_TRUE(h.keep_bar);
    h.move(area(h, "bar")->center());
    EXPECT_TRUE(h.keep_bar);
}

TEST(PanelFrame, SettingsWindowSizeIsClamped) {
    const struct {
        float w, h;
        float win_w, win_h;
    } cases[] = {{1280, 720, 984, 672}, {300, 220, 320, 200}, {600, 400, 552, 352}};
    for (const auto& c : cases) {
        PanelHarness h(c.w, c.h);
        h.open = true;
        h.run(3);
        const Control* s = area(h, "settings");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->min.x, 24.0f);
        EXPECT_EQ(s->min.y, 24.0f);
        EXPECT_EQ(s->max.x - s->min.x, c.win_w) << c.w;
        EXPECT_EQ(s->max.y - s->min.y, c.win_h) << c.h;
    }
}

TEST(PanelFrame, TwoColumnsFrom1100Points) {
    for (float width : {1099.0f, 1100.0f}) {
        PanelHarness h(width, 2400);
        h.open = true;
        h.run(3);
        const Control* file = h.probe.find("card", "File");
        const Control* privacy = h.probe.find("card", "Privacy");
        const Control* look = h.probe.find("card", "Look");
        const Control* colours = h.probe.find("card", "Colours");
        ASSERT_TRUE(file && privacy && look && colours);
        if (width >= 1100) {
            EXPECT_GT(look->min.x, file->max.x);    // side by side
            EXPECT_EQ(look->min.y, file->min.y);
            EXPECT_NEAR(look->max.x - look->min.x, file->max.x - file->min.x, 1.0f);  // equal halves
        } else {
            EXPECT_EQ(look->min.x, file->min.x);    // look cards below the session cards
            EXPECT_GT(look->min.y, privacy->max.y);
        }
        EXPECT_GT(colours->min.y, look->max.y);
    }
}

TEST(PanelFrame, ATapShorterThanAPassStillClicks) {
    PanelHarness h;
    h.run(3);
    h.move(h.find("button", "Export").center());
    // Down and up arrive before one pass: the down goes to this pass, the up to the next.
    h.feed(ButtonChanged{0, true});
    h.feed(ButtonChanged{0, false});
    h.run();
    EXPECT_FALSE(h.open);
    h.run();
    EXPECT_TRUE(h.open);
}

TEST(PanelFrame, TheStripsAndTheRecordingSpotComingAndGoingLeaveAnOpenListOpen) {
    SettingsWindow h;
    h.transport = Transport{1, 10, false};
    h.recording = Recording{5, 0};
    // Shown then hidden: the recording spot appears; hidden then shown: the bar and the transport do.
    for (bool bar : {true, false}) {
        h.bar_visible = bar;
        h.run(2);
        if (!h.probe.find("item", "Filled")) h.click(h.within("note_shape", "combo"));
        h.run();
        ASSERT_NE(h.probe.find("item", "Filled"), nullptr);
        h.bar_visible = !bar;
        h.run(2);
        EXPECT_NE(h.probe.find("item", "Filled"), nullptr) << (bar ? "the spot appeared" : "the strips appeared");
    }
}
