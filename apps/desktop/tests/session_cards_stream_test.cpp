// The Stream out card headless: its two switches and the lines for each state
// of the stream.
#include <gtest/gtest.h>

#include "panel_harness.hpp"

using namespace panel_test;

using StreamCard = SettingsWindow;

TEST(StreamCard, SwitchesEditStreamAndTransparency) {
    StreamCard h;
    h.run(2);
    EXPECT_EQ(h.find("check", "Send to OBS").hover, "Publish frames for OBS. F4.");
    EXPECT_EQ(h.find("check", "Transparent").hover, "Clear the window to transparent, for a see-through OBS layer.");
    h.click(h.find("check", "Send to OBS"));
    h.click(h.find("check", "Transparent"));
    EXPECT_TRUE(h.settings.stream);
    EXPECT_TRUE(h.settings.transparent);
    // Each switch only flips its own setting: no action is queued, so the actions list stays empty
    // after both clicks.
    EXPECT_TRUE(h.actions.empty());
}

TEST(StreamCard, LinesForEachStateOfTheStream) {
    const struct {
        const char* name;
        bool stream;
        // No status means nothing is running yet: with the switch off the card says the stream is
        // off, with it on it says "Starting...".
        std::optional<StreamStatus> status;
        std::vector<std::string> lines;
    } cases[] = {
        {"off", false, std::nullopt, {"The stream is off; nothing is published."}},
        {"switched on, not running yet", true, std::nullopt, {"Starting..."}},
        {"no receiver",
         true,
         StreamStatus{"frames to /dev/shm/nivra", "shm", Receivers::No},
         {"shm: frames to /dev/shm/nivra", "No receiver is attached yet."}},
        {"a receiver",
         true,
         StreamStatus{"frames to /dev/shm/nivra", "shm", Receivers::Yes},
         {"shm: frames to /dev/shm/nivra", "A receiver is attached."}},
        {"cannot tell",
         true,
         StreamStatus{"add a screen capture of this window", "window capture", Receivers::Unknown},
         {"window capture: add a screen capture of this window",
          "window capture cannot report whether OBS is receiving."}},
    };
    // Each case gets a fresh window, so no setting or status carries over from the one before, and
    // its name is printed beside any mismatch.
    for (const auto& c : cases) {
        StreamCard h;
        h.settings.stream = c.stream;
        h.stream_status = c.status;
        h.run(2);
        // Every line under the "Stream out" heading is compared, in order, so an extra or missing
        // line fails too.
        EXPECT_EQ(h.texts_within("Stream out"), c.lines) << c.name;
    }
}
