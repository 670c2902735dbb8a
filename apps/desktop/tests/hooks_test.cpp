#include <gtest/gtest.h>

#include "desktop/hooks.hpp"

TEST(Hooks, FrameIntervalFromTarvoFps) {
    using namespace std::chrono;
    struct Case {
        std::optional<std::string> value;
        std::optional<nanoseconds> interval;
    } cases[] = {
        {std::nullopt, std::nullopt}, {"0", std::nullopt},   {"-5", std::nullopt},
        {" 30", std::nullopt},        {"abc", std::nullopt}, {"4294967296", std::nullopt},
        {"+30", nanoseconds(33'333'333)}, {"60", nanoseconds(16'666'666)},
    };
    for (const auto& c : cases) {
        auto got = desktop::fps_interval(c.value);
        if (c.interval) {
            ASSERT_TRUE(got.has_value()) << *c.value;
            EXPECT_EQ(duration_cast<nanoseconds>(*got), *c.interval);
        } else {
            EXPECT_FALSE(got.has_value()) << c.value.value_or("<unset>");
        }
    }
}

TEST(Hooks, OverrideValues) {
    for (const char* off : {"0", "off", "false"}) EXPECT_FALSE(desktop::override_value(off)) << off;
    for (const char* on : {"1", "", "on", "OFF", "\xff"}) EXPECT_TRUE(desktop::override_value(on)) << on;
}
