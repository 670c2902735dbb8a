#include "midi_input/clock.hpp"

#include <gtest/gtest.h>

using midi_input::clock::elapsed;
using midi_input::clock::FileClock;
using midi_input::clock::Instant;
using midi_input::clock::LiveClock;
using namespace std::chrono_literals;

namespace {
const Instant T = Instant{} + 1000s;
}

TEST(FileClock, PlaysFromTheLeadInAndStopsAtTheEnd) {
    FileClock c{10.0, -2.0, -2.0, T};
    EXPECT_EQ(c.position(T + 1500ms), -0.5);
    EXPECT_FALSE(c.finished(T + 1500ms));
    EXPECT_EQ(c.position(T + 20s), 10.0);
    EXPECT_TRUE(c.finished(T + 20s));
    EXPECT_TRUE(c.playing());  // reaching the end is not a state

    c.toggle(T + 20s);
    EXPECT_FALSE(c.playing());
    EXPECT_EQ(c.base, 10.0);
    c.toggle(T + 30s);  // paused at the end: restart from the lead-in
    EXPECT_EQ(c.base, -2.0);
    EXPECT_EQ(c.anchor, T + 30s);
    EXPECT_EQ(c.position(T + 31s), -1.0);
}

TEST(FileClock, SeekClampsAndKeepsPlayOrPause) {
    FileClock c{10.0, -2.0, 0.0, std::nullopt};
    c.seek(15.0, T);
    EXPECT_EQ(c.base, 10.0);
    c.seek(-5.0, T);
    EXPECT_EQ(c.base, -2.0);
    c.seek(3.0, T);
    EXPECT_FALSE(c.playing());
    EXPECT_EQ(c.position(T + 5s), 3.0);

    c.toggle(T);
    c.seek(4.0, T + 2s);  // playing: continues from the target at the seek instant
    EXPECT_EQ(c.position(T + 3s), 5.0);
    c.pause(T + 4s);
    EXPECT_EQ(c.base, 6.0);
    c.pause(T + 9s);  // pausing a paused clock changes nothing
    EXPECT_EQ(c.base, 6.0);
}

TEST(FileClock, InstantsBeforeTheAnchorCountAsZero) {
    const FileClock c{10.0, -2.0, 1.0, T};
    EXPECT_EQ(c.position(T - 5s), 1.0);
    EXPECT_EQ(elapsed(T, T - 1ns), 0.0);
    EXPECT_EQ(elapsed(T, T + 2s + 250ms), 2.25);
}

TEST(LiveClock, StampsArrivalAndDrawsWithTheOffset) {
    const LiveClock c{0.05, T};
    EXPECT_EQ(c.stamp(T - 1s), 0.0);
    EXPECT_EQ(c.stamp(T + 1500ms), 1.5);  // the offset is not applied to stamps
    EXPECT_DOUBLE_EQ(c.position(T + 20ms), -0.03);
    const LiveClock lead{-0.05, T};
    EXPECT_DOUBLE_EQ(lead.position(T + 1s), 1.05);
}
