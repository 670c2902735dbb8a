/*
 * Checks that `open` succeeds, the path is "pipewire", and the description names the window. It
 * also checks that there is no target or receiver count, and that resizing to any size, even 0x0,
 * and publishing always succeed.
 */
#include "stream_out/window_capture.hpp"

#include <gtest/gtest.h>

TEST(WindowCapture, OpensAndNeverFails) {
    auto sender = stream_out::open("Nivra", 960, 540);
    ASSERT_TRUE(sender.has_value());
    auto& s = **sender;
    EXPECT_STREQ(s.path(), "pipewire");
    EXPECT_EQ(s.describe(),
              "add a Screen Capture (PipeWire) source in window mode and pick \"Nivra\"; the window is the output "
              "and its alpha survives");
    EXPECT_FALSE(s.target().has_value());
    EXPECT_FALSE(s.receivers().has_value());
    for (auto [w, h] : {std::pair{0u, 0u}, {1u, 1u}, {7680u, 4320u}}) EXPECT_TRUE(s.resize(w, h).has_value());
    EXPECT_TRUE(s.publish().has_value());
}
