// The Live input card headless: Record and Stop, the recording line, and the
// latency row, which is inert without a MIDI client.
#include <gtest/gtest.h>

#include "session_harness.hpp"

using namespace panel_test;

namespace {

// The card's line when no MIDI client could be opened; the default harness has none until live is
// set.
const char* kNoClient = "No MIDI client could be opened; see the log";

}  // namespace

// Without a client, Record, the latency slider and its reset are disabled. Pressing, dragging and
// clicking them leave no action, and the latency keeps its 12 ms.
TEST(LiveInputCard, WithoutAMidiClientRecordAndLatencyAreInert) {
    SessionHarness h;
    h.settings.latency_ms = 12.0;
    h.run();
    const Control record = h.find("button", "Record");
    EXPECT_FALSE(record.enabled);
    EXPECT_EQ(record.hover, "Record to a MIDI file. Ctrl+R.");
    EXPECT_TRUE(h.probe.find("text", kNoClient));
    const Control latency = h.within("Latency", "slider");
    EXPECT_FALSE(latency.enabled);
    EXPECT_FALSE(h.within("Latency", "reset").enabled);

    EXPECT_TRUE(h.press(record).empty());
    // Drags 50 px past the slider's left end, which would reach the minimum if the slider reacted.
    h.drag(latency.center(), ImVec2(latency.min.x - 50, latency.center().y));
    h.click(h.within("Latency", "reset"));
    EXPECT_EQ(h.settings.latency_ms, 12.0);
}

// With a client, the slider clamps to the range -50 to 50 ms: a drag 100 px past either end lands
// exactly on the bound. The reset shows only while the value is not exactly 0; clicking it sets 0,
// and the next pass hides it.
TEST(LiveInputCard, LatencyStaysInItsRangeAndItsResetShowsOnlyAwayFromZero) {
    SessionHarness h;
    h.live = true;
    h.run();
    EXPECT_TRUE(h.probe.find("text", "Live notes are drawn over a loaded file, rising from the keyboard"));
    EXPECT_FALSE(h.probe.find("text", kNoClient));
    EXPECT_FALSE(h.probe.within("Latency", "reset"));  // exactly 0: no reset

    const Control slider = h.within("Latency", "slider");
    EXPECT_TRUE(slider.enabled);
    h.drag(slider.center(), ImVec2(slider.min.x - 100, slider.center().y));
    EXPECT_EQ(h.settings.latency_ms, -50.0);
    // The slider is found again from the latest pass before the second drag.
    h.drag(h.within("Latency", "slider").center(), ImVec2(slider.max.x + 100, slider.center().y));
    EXPECT_EQ(h.settings.latency_ms, 50.0);
    const Control reset = h.within("Latency", "reset");
    EXPECT_EQ(reset.hover, "Reset to 0 ms");
    h.click(reset);
    EXPECT_EQ(h.settings.latency_ms, 0.0);
    h.run();
    EXPECT_FALSE(h.probe.within("Latency", "reset"));
}

TEST(LiveInputCard, RecordStartsAndARunningTakeShowsItsLineAndStop) {
    SessionHarness h;
    h.live = true;
    h.run();
    auto got = h.press(h.find("button", "Record"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].is<Action::StartRecording>());
    EXPECT_TRUE(h.probe.find("text", "to a MIDI file, opened when you stop"));

    // 5.4 s of take shows as "0:05", beside the note count of 1.
    h.recording = Recording{5.4, 1};
    h.record_notice = "Saved and opened Recording 2026-12-14 03.00.00.mid: 1 note, 0:05";
    h.run();
    // While a take runs, Record gives way to Stop, and a spot is drawn in the Live input card.
    EXPECT_FALSE(h.probe.find("button", "Record"));
    EXPECT_TRUE(h.probe.within("Live input", "spot"));
    EXPECT_TRUE(h.probe.find("text", "Recording 0:05, 1 note"));
    EXPECT_TRUE(h.probe.find("text", "Saved and opened Recording 2026-12-14 03.00.00.mid: 1 note, 0:05"));
    got = h.press(h.find("button", "Stop"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].is<Action::StopRecording>());
}
