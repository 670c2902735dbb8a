/*
 * Tests the start-up hooks read from the environment: the frame interval derived from a
 * frames-per-second string, which override strings switch a hook off, how seconds for seek, record
 * and close are parsed, and when a watcher reports that a cancel-mark file exists. Most tests call
 * the desktop functions directly. The seconds test instead sets three environment variables,
 * builds an App, reads them through read_start_hooks and checks its fields. It unsets the
 * variables at the end so later tests start without them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "desktop/app.hpp"
#include "desktop/hooks.hpp"
#include "filetest/temp_dir.hpp"

// Only a plain positive integer that fits is accepted, with an optional leading plus sign. The
// interval is one second divided by the rate, truncated to whole nanoseconds: "+30" gives 1e9/30 =
// 33,333,333.3, so 33,333,333 ns, and "60" gives 16,666,666 ns. A leading space, zero, a negative,
// letters, or 4294967296 (one above the largest 32-bit unsigned value) give nothing.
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
            // The returned duration is cast to nanoseconds before comparing, so the test does not
            // depend on its exact type.
            EXPECT_EQ(duration_cast<nanoseconds>(*got), *c.interval);
        } else {
            // value_or labels the unset case, where dereferencing c.value would be invalid.
            EXPECT_FALSE(got.has_value()) << c.value.value_or("<unset>");
        }
    }
}

TEST(Hooks, OverrideValues) {
    // Only these three exact, case-sensitive strings turn a hook off. Anything else counts as on,
    // including the empty string, "OFF" and a lone non-UTF-8 byte.
    for (const char* off : {"0", "off", "false"}) EXPECT_FALSE(desktop::override_value(off)) << off;
    for (const char* on : {"1", "", "on", "OFF", "\xff"}) EXPECT_TRUE(desktop::override_value(on)) << on;
}

// Seconds read at start must be a finite decimal number; anything else leaves
// the hook off, silently.
TEST(Hooks, StartSecondsMustBeFinite) {
    struct Case {
        const char* value;
        std::optional<double> seconds;
    } cases[] = {
        {"0.75", 0.75}, {"-2.5", -2.5}, {"1e3", 1000.0},
        {"nan", std::nullopt}, {"NaN", std::nullopt}, {"inf", std::nullopt}, {"-infinity", std::nullopt},
        {"1e400", std::nullopt},  // too large for a double: infinite
        {"", std::nullopt}, {"2 s", std::nullopt}, {"\xff", std::nullopt},
    };
    const desktop::Instant start = desktop::Clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // One value goes to all three variables, so each case checks seek, record and close
        // together.
        for (const char* name : {"TARVO_SEEK", "TARVO_RECORD", "TARVO_CLOSE"}) ::setenv(name, c.value, 1);
        desktop::App app;
        app.read_start_hooks(start);
        EXPECT_EQ(app.seek_to, c.seconds);
        EXPECT_EQ(app.record_for, c.seconds);
        // A close time is set only for non-negative seconds. With -2.5, seek_to and record_for
        // still hold -2.5, but close_at stays empty.
        EXPECT_EQ(app.close_at.has_value(), c.seconds && *c.seconds >= 0);
    }
    for (const char* name : {"TARVO_SEEK", "TARVO_RECORD", "TARVO_CLOSE"}) ::unsetenv(name);
}

// TARVO_EXPORT_CANCEL_ON's file is seen once it is there, whether it was made
// before the helper's first look or after it, and not before.
TEST(Hooks, TheCancelMarkIsSeenOnceItIsThere) {
    filetest::TempDir tmp{"nivra-hooks"};
    for (const bool made_first : {true, false}) {
        SCOPED_TRACE(made_first ? "made before the first look" : "made after it");
        const auto mark = tmp.path() / (made_first ? "before" : "after");
        if (made_first) tmp.file(mark.filename().native(), "");
        // The watch takes the path whether or not the file exists yet.
        desktop::MarkWatch watch(mark);
        auto seen = watch.seen();
        ASSERT_TRUE(seen.has_value()) << seen.error();
        if (!made_first) {
            // Before the file is made, the first look must report false rather than an error.
            EXPECT_FALSE(*seen);
            tmp.file(mark.filename().native(), "");
        }
        // However late a busy machine runs the helper.
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             seen && !*seen && std::chrono::steady_clock::now() < until;) {
            // Polls at the watcher's own interval until it reports the file, errors, or 60 s pass.
            // An error ends the loop and is reported by the assertion below.
            std::this_thread::sleep_for(desktop::MarkWatch::kLookEvery);
            seen = watch.seen();
        }
        ASSERT_TRUE(seen.has_value()) << seen.error();
        EXPECT_TRUE(*seen);
    }
}
