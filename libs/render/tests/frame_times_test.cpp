#include "render/hud.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using render::hud::FrameTimes;
using render::hud::Summary;

TEST(FrameTimes, EmptyRingSummarisesToZeros) {
    FrameTimes ring(300);
    EXPECT_EQ(ring.summary(), (Summary{0, 0.0f, 0.0f, 0.0f}));
}

TEST(FrameTimes, FullRingDropsOldestAndKeepsCapacity) {
    FrameTimes ring(300);
    for (int i = 0; i < 301; ++i) ring.push(static_cast<float>(i));
    ASSERT_EQ(ring.samples.size(), 300u);
    EXPECT_EQ(ring.samples.front(), 1.0f);
    EXPECT_EQ(ring.samples.back(), 300.0f);
}

TEST(FrameTimes, PercentileIndicesFollowNearestRank) {
    // Samples pushed in reverse so the summary must sort them.
    struct Case {
        int n;
        float p50, p95, max;
    };
    // 1 sample: itself three times. 2 samples: 0.5 rounds away from zero to the larger.
    // 300 samples: indices 150 and 284 (the 151st and 285th smallest).
    for (const Case c : {Case{1, 0, 0, 0}, Case{2, 1, 1, 1}, Case{300, 150, 284, 299}, Case{5, 2, 4, 4}}) {
        FrameTimes ring(300);
        for (int i = c.n - 1; i >= 0; --i) ring.push(static_cast<float>(i));
        const Summary s = ring.summary();
        EXPECT_EQ(s.count, static_cast<std::size_t>(c.n)) << c.n;
        EXPECT_EQ(s.p50, c.p50) << c.n;
        EXPECT_EQ(s.p95, c.p95) << c.n;
        EXPECT_EQ(s.max, c.max) << c.n;
    }
}

TEST(FrameTimes, SummaryLeavesRingInPushOrder) {
    FrameTimes ring(4);
    for (float v : {3.0f, 1.0f, 2.0f}) ring.push(v);
    (void)ring.summary();
    EXPECT_EQ(ring.samples, (std::deque<float>{3.0f, 1.0f, 2.0f}));
}

TEST(FrameTimes, NanSortsByTotalOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    FrameTimes ring(8);
    // A positive NaN sorts after every number, a negative NaN before.
    for (float v : {nan, 5.0f, -nan, 1.0f, 2.0f}) ring.push(v);
    const Summary s = ring.summary();
    // Sorted: -NaN 1 2 5 NaN; p50 at index 2, p95 at round(3.8) = 4.
    EXPECT_EQ(s.p50, 2.0f);
    EXPECT_TRUE(std::isnan(s.p95));
    EXPECT_TRUE(std::isnan(s.max));
    EXPECT_FALSE(std::signbit(s.max));

    // With only the negative NaN above 5 it would be the maximum under a naive
    // comparison; by the total order it is the smallest.
    FrameTimes negative(8);
    for (float v : {5.0f, -nan, 1.0f}) negative.push(v);
    EXPECT_EQ(negative.summary().max, 5.0f);
    EXPECT_EQ(negative.summary().p50, 1.0f);
}

TEST(FrameTimes, ZeroCapacityStillKeepsNewest) {
    FrameTimes ring(0);
    ring.push(1.0f);
    ring.push(2.0f);
    EXPECT_EQ(ring.samples, (std::deque<float>{2.0f}));
}
