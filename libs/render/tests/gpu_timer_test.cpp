/*
 * Drives GpuTimer with a scripted query backend to check how timing slots move between the free
 * list, current, queued, resolved and in_flight across frames, and how collect turns readable
 * stamp pairs into milliseconds. FakeQueries records each stamp with a clock that advances 500
 * ticks, reports a per-slot mapping state from the Script (pending unless set), and reads slot k's
 * pair from query ids 2k and 2k+1. A slot is taken and stamped, then queued at resolve. It moves
 * to resolved at the next frame's resolve and to in_flight at that frame's after_submit, and stays
 * there until collect frees it.
 */
#include "render/timing.hpp"

#include <gtest/gtest.h>

#include <map>

using render::timing::elapsed_ms;
using render::timing::GpuTimer;
using render::timing::Mapping;
using render::timing::Queries;
using render::timing::Stamps;

namespace {

// Scripted timestamp store: each stamp records an increasing tick count; the
// test decides per slot whether its pair is readable yet or failed.
struct Script {
    // Query ids in the order they were stamped; slot 4 stamps ids 8 and 9.
    std::vector<std::uint32_t> stamped;
    std::map<std::size_t, Mapping> state;  // default pending
    // Starting tick count; each stamp adds 500 to it before recording.
    std::uint64_t clock = 1000;
    std::map<std::uint32_t, std::uint64_t> ticks;
};

class FakeQueries final : public Queries {
public:
    explicit FakeQueries(Script& s) : s_(s) {}
    void stamp(std::uint32_t q) override {
        s_.stamped.push_back(q);
        // Begin and end of one frame are therefore always 500 ticks apart, for example 1500 and
        // 2000.
        s_.ticks[q] = (s_.clock += 500);
    }
    Mapping poll(std::size_t slot) override {
        auto it = s_.state.find(slot);
        return it == s_.state.end() ? Mapping::pending : it->second;
    }
    std::optional<Stamps> read(std::size_t slot) override {
        // The ids 2 * slot and 2 * slot + 1 match the ids stamped for that slot.
        return Stamps{s_.ticks.at(static_cast<std::uint32_t>(2 * slot)),
                      s_.ticks.at(static_cast<std::uint32_t>(2 * slot + 1))};
    }

private:
    Script& s_;
};

// One window frame in the shell's order, minus collect.
void frame(GpuTimer& t) {
    t.take_slot();
    t.stamp_begin();
    t.stamp_end();
    t.resolve();
    t.after_submit();
}

}  // namespace

TEST(GpuTimer, SlotCycleOfTheFirstFrames) {
    Script s;
    // The second argument is nanoseconds per tick (2 here). Slots are handed out from the back of
    // the free list, starting at 4.
    GpuTimer t(std::make_unique<FakeQueries>(s), 2.0f);

    t.take_slot();
    ASSERT_EQ(t.current, 4u);
    t.stamp_begin();
    t.stamp_end();
    t.resolve();
    EXPECT_FALSE(t.resolved);
    EXPECT_EQ(t.queued, (std::deque<std::size_t>{4}));
    t.after_submit();
    EXPECT_TRUE(t.in_flight.empty());
    EXPECT_EQ(s.stamped, (std::vector<std::uint32_t>{8, 9}));

    t.take_slot();
    ASSERT_EQ(t.current, 3u);
    t.stamp_begin();
    t.stamp_end();
    t.resolve();
    EXPECT_EQ(t.resolved, 4u);
    EXPECT_EQ(t.queued, (std::deque<std::size_t>{3}));
    t.after_submit();
    EXPECT_EQ(t.in_flight, (std::deque<std::size_t>{4}));
    EXPECT_FALSE(t.resolved);

    // Slot 4 becomes readable: 500 ticks at 2 ns = 1 microsecond.
    s.state[4] = Mapping::mapped;
    const auto times = t.collect();
    ASSERT_EQ(times.size(), 1u);
    // 500 ticks at 2 ns is 1000 ns, which is 0.001 ms; slot 4 then goes back to the end of the
    // free list.
    EXPECT_FLOAT_EQ(times[0], 0.001f);
    EXPECT_EQ(t.free, (std::vector<std::size_t>{0, 1, 2, 4}));
}

TEST(GpuTimer, FrameWithoutSlotOnlyHandsOnTheQueue) {
    Script s;
    GpuTimer t(std::make_unique<FakeQueries>(s), 1.0f);
    frame(t);  // queues 4
    // Clearing the free list makes take_slot find nothing, so this frame only moves the queued
    // slot on.
    t.free.clear();
    t.take_slot();
    EXPECT_FALSE(t.current);
    t.stamp_begin();  // no slot: nothing stamped
    t.resolve();
    EXPECT_EQ(t.resolved, 4u);
    EXPECT_TRUE(t.queued.empty());
    EXPECT_EQ(s.stamped.size(), 2u);
}

TEST(GpuTimer, CompletionsOfOnePollComeInOrderAndFreeBothSlots) {
    Script s;
    GpuTimer t(std::make_unique<FakeQueries>(s), 1.0f);
    for (int i = 0; i < 3; ++i) frame(t);  // slots 4, 3, 2; 4 and 3 in flight
    ASSERT_EQ(t.in_flight, (std::deque<std::size_t>{4, 3}));
    EXPECT_TRUE(t.collect().empty());  // nothing readable yet: nothing waits
    s.state[4] = s.state[3] = Mapping::mapped;
    // At 1 ns per tick each time is 0.0005 ms, returned in in_flight order; both slots are
    // appended to the free list in that order.
    EXPECT_EQ(t.collect(), (std::vector<float>{0.0005f, 0.0005f}));
    EXPECT_EQ(t.free, (std::vector<std::size_t>{0, 1, 4, 3}));
    EXPECT_TRUE(t.collect().empty());
}

TEST(GpuTimer, EveryReadFailingStopsMeasuringForGood) {
    Script s;
    // Every slot's read fails, and a failed slot is not returned to the free list.
    for (std::size_t k = 0; k < 5; ++k) s.state[k] = Mapping::failed;
    GpuTimer t(std::make_unique<FakeQueries>(s), 1.0f);
    for (int i = 0; i < 12; ++i) {
        EXPECT_TRUE(t.collect().empty());
        frame(t);
    }
    // Five frames were measured (stamped) before no slot was left.
    EXPECT_EQ(s.stamped.size(), 10u);
    EXPECT_TRUE(t.free.empty());
    EXPECT_FALSE(t.current);
}

TEST(GpuTimer, UnstampedSlotIsFreedWithoutATime) {
    Script s;
    // Slot 4 is readable, but its frame never stamped, so collect frees it and returns no time.
    s.state[4] = Mapping::mapped;
    GpuTimer t(std::make_unique<FakeQueries>(s), 1.0f);
    t.take_slot();  // slot 4, but the frame never encoded
    t.resolve();
    t.after_submit();
    frame(t);  // hands slot 4 on
    EXPECT_TRUE(t.collect().empty());
    EXPECT_EQ(t.free.back(), 4u);
}

TEST(GpuTimer, ElapsedClampsAtZero) {
    // Ticks 1000 to 1500 at 2 ns give 0.001 ms; an end before the start gives 0 rather than a
    // negative time.
    EXPECT_FLOAT_EQ(elapsed_ms({1000, 1500}, 2.0f), 0.001f);
    EXPECT_EQ(elapsed_ms({1500, 1000}, 2.0f), 0.0f);
}
