#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <numeric>

#include "gpu_fixture.hpp"
#include "render/readback.hpp"

using render::readback::Backend;
using render::readback::Readback;

namespace {

// A scripted backend: requests finish when the test says so, or when waited for.
struct Script {
    std::uint32_t row_pad = 0;            // round rows up to this many bytes (0: tight)
    bool bottom_up = false;
    std::map<std::size_t, bool> outcome;  // finished requests: slot -> mapped
    std::set<std::size_t> refuse;         // request() refused at once
    std::optional<std::string> wait_error;
    std::optional<std::string> map_error;
    int waits = 0;
    std::vector<std::size_t> copies;
};

class FakeBackend final : public Backend {
public:
    FakeBackend(Script& script, std::uint32_t w, std::uint32_t h, std::size_t slots)
        : s_(script), w_(w), h_(h), buffers_(slots) {}
    std::uint32_t row_bytes(std::uint32_t width) const override {
        const std::uint32_t tight = 4 * width;
        return s_.row_pad == 0 ? tight : (tight + s_.row_pad - 1) / s_.row_pad * s_.row_pad;
    }
    bool bottom_up() const override { return s_.bottom_up; }
    // Fills the buffer so that byte (row, i) = row * 7 + i (mod 256) in texture rows
    // counted from the top, stored in the backend's row order and padding.
    void copy(std::size_t slot, unsigned texture) override {
        s_.copies.push_back(slot);
        auto& b = buffers_[slot];
        b.assign(std::size_t{row_bytes(w_)} * h_, 0xEE);
        for (std::uint32_t r = 0; r < h_; ++r) {
            const std::uint32_t stored = s_.bottom_up ? h_ - 1 - r : r;
            for (std::uint32_t i = 0; i < 4 * w_; ++i)
                b[std::size_t{stored} * row_bytes(w_) + i] = static_cast<std::uint8_t>(r * 7 + i + texture);
        }
    }
    bool request(std::size_t slot) override { return !s_.refuse.contains(slot); }
    std::optional<bool> test(std::size_t slot) override {
        auto it = s_.outcome.find(slot);
        if (it == s_.outcome.end()) return std::nullopt;
        const bool mapped = it->second;
        s_.outcome.erase(it);
        return mapped;
    }
    std::expected<void, std::string> wait(std::optional<std::size_t> slot) override {
        ++s_.waits;
        if (s_.wait_error) return std::unexpected(*s_.wait_error);
        if (slot) s_.outcome.emplace(*slot, true);
        return {};
    }
    std::expected<std::span<const std::uint8_t>, std::string> map(std::size_t slot) override {
        if (s_.map_error) return std::unexpected(*s_.map_error);
        return std::span<const std::uint8_t>(buffers_[slot]);
    }
    void unmap(std::size_t) override {}

private:
    Script& s_;
    std::uint32_t w_, h_;
    std::vector<std::vector<std::uint8_t>> buffers_;
};

Readback fake(Script& s, std::uint32_t w = 4, std::uint32_t h = 3, std::size_t slots = 3) {
    return Readback(std::make_unique<FakeBackend>(s, w, h, slots), w, h, slots);
}

std::vector<std::uint8_t> expected_pixels(std::uint32_t w, std::uint32_t h, unsigned texture) {
    std::vector<std::uint8_t> v;
    for (std::uint32_t r = 0; r < h; ++r)
        for (std::uint32_t i = 0; i < 4 * w; ++i) v.push_back(static_cast<std::uint8_t>(r * 7 + i + texture));
    return v;
}

}  // namespace

TEST(Readback, SlotsCycleInOrderAndFreedSlotIsNext) {
    Script s;
    Readback rb = fake(s);
    EXPECT_EQ(rb.stage(1), 0u);
    EXPECT_EQ(rb.stage(2), 1u);
    EXPECT_EQ(rb.stage(3), 2u);
    EXPECT_EQ(rb.stage(4), std::nullopt);
    EXPECT_EQ(s.copies.size(), 3u);  // a refused stage records nothing
    for (std::size_t i = 0; i < 3; ++i) rb.after_submit(i, 10 + i);
    EXPECT_EQ(rb.pending(1), 11u);
    std::vector<std::uint8_t> out(999, 1);  // older data is replaced
    ASSERT_TRUE(rb.take(1, out).has_value());
    EXPECT_EQ(out, expected_pixels(4, 3, 2));
    EXPECT_EQ(rb.pending(1), std::nullopt);
    EXPECT_EQ(rb.stage(5), 1u);
}

TEST(Readback, OtherCompletionsAreKeptWhileWaiting) {
    Script s;
    Readback rb = fake(s);
    for (unsigned t = 0; t < 3; ++t) rb.after_submit(*rb.stage(t), t);
    // Slot 1 finishes first and slot 2 fails while take waits for slot 0.
    s.outcome = {{1, true}, {2, false}};
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(rb.take(0, out).has_value());
    EXPECT_EQ(out, expected_pixels(4, 3, 0));
    EXPECT_EQ(rb.ready_slots(), std::vector<std::size_t>{1});
    EXPECT_EQ(rb.free_slots(), (std::vector<std::size_t>{2, 0}));
    EXPECT_EQ(s.waits, 1);
    // Slot 1 is collected from the ready list without waiting again.
    ASSERT_TRUE(rb.take(1, out).has_value());
    EXPECT_EQ(out, expected_pixels(4, 3, 1));
    EXPECT_EQ(s.waits, 1);
    EXPECT_TRUE(rb.ready_slots().empty());
}

TEST(Readback, FailuresCarryTheirTexts) {
    std::vector<std::uint8_t> out;
    {
        Script s;  // the mapping of the slot itself fails: error, slot free again
        Readback rb = fake(s);
        rb.after_submit(*rb.stage(0), 1);
        s.outcome = {{0, false}};
        const auto r = rb.take(0, out);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "readback buffer could not be mapped");
        EXPECT_EQ(rb.free_slots(), (std::vector<std::size_t>{2, 1, 0}));
    }
    {
        Script s;  // refused at once: the same failure
        s.refuse = {0};
        Readback rb = fake(s);
        rb.after_submit(*rb.stage(0), 1);
        EXPECT_EQ(rb.take(0, out).error().message, "readback buffer could not be mapped");
    }
    {
        Script s;  // waiting fails: the slot stays in flight, neither free nor ready
        s.wait_error = "device lost";
        Readback rb = fake(s);
        rb.after_submit(*rb.stage(0), 1);
        EXPECT_EQ(rb.take(0, out).error().message, "waiting for the GPU: device lost");
        EXPECT_EQ(rb.free_slots(), (std::vector<std::size_t>{2, 1}));
        EXPECT_TRUE(rb.ready_slots().empty());
        // Once its request finishes, a later take succeeds.
        s.wait_error.reset();
        s.outcome = {{0, true}};
        EXPECT_TRUE(rb.take(0, out).has_value());
    }
    {
        Script s;  // the mapped bytes are refused: the slot stays out of the free list
        s.map_error = "no view";
        Readback rb = fake(s);
        rb.after_submit(*rb.stage(0), 1);
        EXPECT_EQ(rb.take(0, out).error().message, "mapped range: no view");
        EXPECT_EQ(rb.free_slots(), (std::vector<std::size_t>{2, 1}));
    }
}

TEST(Readback, PaddedAndBottomUpRowsComeOutTightTopFirst) {
    struct Case {
        std::uint32_t w, pad;
        bool bottom_up;
        std::uint32_t padded;
    };
    // With 256-byte row padding: 1000 px -> 4096 bytes a row, 1 px -> 256, 1920 px unpadded.
    for (const Case c : {Case{1000, 256, false, 4096}, Case{1, 256, true, 256}, Case{1920, 256, false, 7680},
                         Case{5, 0, true, 20}}) {
        Script s;
        s.row_pad = c.pad;
        s.bottom_up = c.bottom_up;
        Readback rb = fake(s, c.w, 3, 1);
        EXPECT_EQ(rb.padded_row(), c.padded) << c.w;
        rb.after_submit(*rb.stage(9), 0);
        std::vector<std::uint8_t> out;
        ASSERT_TRUE(rb.take(0, out).has_value());
        EXPECT_EQ(out, expected_pixels(c.w, 3, 9)) << c.w;
    }
}

TEST(ReadbackGpu, RingDeliversFramesInOrderTopRowFirst) {
    REQUIRE_GL();
    constexpr std::uint32_t w = 37, h = 21;  // rows of odd length
    gltest::OffscreenTarget target(w, h);
    Readback rb(w, h, 3);
    EXPECT_EQ(rb.padded_row(), 4 * w);  // GL packs rows tightly
    // Frame f: clear colour red = 40 f, with the top 5 rows green.
    auto draw = [&](int f) {
        target.bind();
        glDisable(GL_SCISSOR_TEST);
        glClearColor(static_cast<float>(40 * f) / 255.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glEnable(GL_SCISSOR_TEST);
        glScissor(0, h - 5, w, 5);
        glClearColor(0.0f, 1.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glDisable(GL_SCISSOR_TEST);
    };
    std::deque<std::pair<std::size_t, int>> queue;
    std::vector<std::uint8_t> out;
    int taken = 0;
    for (int f = 0; f < 6; ++f) {
        if (queue.size() == 3) {
            auto [slot, frame] = queue.front();
            queue.pop_front();
            ASSERT_TRUE(rb.take(slot, out).has_value());
            const std::size_t last = (std::size_t{h} - 1) * w * 4;
            EXPECT_EQ(out[last + 2], 40 * frame);  // bottom row: the frame's red
            ++taken;
        }
        draw(f);
        const auto slot = rb.stage(target.texture());
        ASSERT_TRUE(slot.has_value());
        rb.after_submit(*slot, static_cast<std::uint64_t>(f));
        queue.emplace_back(*slot, f);
    }
    while (!queue.empty()) {
        auto [slot, frame] = queue.front();
        queue.pop_front();
        ASSERT_TRUE(rb.take(slot, out).has_value());
        ASSERT_EQ(out.size(), std::size_t{w} * h * 4);
        // Top row green, bottom row the frame's red, bytes in B, G, R, A order.
        EXPECT_EQ((std::array<int, 4>{out[0], out[1], out[2], out[3]}), (std::array<int, 4>{0, 255, 0, 255}));
        const std::size_t last = (std::size_t{h} - 1) * w * 4;
        EXPECT_EQ((std::array<int, 4>{out[last], out[last + 1], out[last + 2], out[last + 3]}),
                  (std::array<int, 4>{0, 0, 40 * frame, 255}));
        // Same bytes as a synchronous read of that frame.
        draw(frame);
        EXPECT_EQ(out, render_test::read_bgra_top_first(w, h));
        ++taken;
    }
    EXPECT_EQ(taken, 6);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}
