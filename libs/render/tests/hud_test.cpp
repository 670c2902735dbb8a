/*
 * Tests the HUD's seven-segment text and its stats panel. The text checks cover segment layout,
 * advance, the dot, empty glyphs and malformed UTF-8. The panel checks cover the FPS, CPU, GPU and
 * quad-count rows and the frame-time bar graph. Every expected quad list is built with the same
 * text helper, so these tests pin down placement rather than glyph shapes.
 */
#include "render/hud.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using render::hud::FrameTimes;
using render::hud::Hud;
using render::hud::Stats;
using render::hud::Summary;
using render::quads::Instance;

namespace {

// Sizes must match first. Kind and colour are then compared exactly, while position, size and
// shape only need to be within 1e-3. Two NaNs count as equal, so an unclamped NaN bar can still
// match.
testing::AssertionResult same_quads(const std::vector<Instance>& got, const std::vector<Instance>& want) {
    if (got.size() != want.size())
        return testing::AssertionFailure() << "count " << got.size() << " != " << want.size();
    auto near = [](float a, float b) { return (std::isnan(a) && std::isnan(b)) || std::fabs(a - b) <= 1e-3f; };
    for (std::size_t i = 0; i < got.size(); ++i) {
        const Instance &g = got[i], &w = want[i];
        bool ok = g.kind == w.kind && g.color == w.color;
        for (int k = 0; k < 2; ++k) ok = ok && near(g.pos[k], w.pos[k]) && near(g.size[k], w.size[k]);
        for (int k = 0; k < 3; ++k) ok = ok && near(g.shape[k], w.shape[k]);
        if (!ok)
            return testing::AssertionFailure() << "quad " << i << ": (" << g.pos[0] << ", " << g.pos[1] << ", "
                                               << g.size[0] << ", " << g.size[1] << ") want (" << w.pos[0] << ", "
                                               << w.pos[1] << ", " << w.size[0] << ", " << w.size[1] << ")";
    }
    return testing::AssertionSuccess();
}

// Only position, size and colour are set; every other field keeps Instance's default.
Instance quad(float x, float y, float w, float h, render::scene::Color c) {
    Instance q;
    q.pos = {x, y};
    q.size = {w, h};
    q.color = c;
    return q;
}

// Captures render::hud::text into a fresh vector so it can be compared directly or spliced into a
// larger expected list.
std::vector<Instance> text_quads(const std::string& s, const render::scene::Color& c, float x, float y,
                                 float scale = 9.0f) {
    std::vector<Instance> out;
    render::hud::text(s, c, out, x, y, scale);
    return out;
}

void append(std::vector<Instance>& to, const std::vector<Instance>& more) {
    to.insert(to.end(), more.begin(), more.end());
}

}  // namespace

TEST(HudText, SegmentsOfGlyphs) {
    const render::scene::Color c{1, 1, 1, 1};
    // s is the segment length and t the stroke thickness. A vertical segment is t by s, the middle
    // bar is s by t and centred on y = s, and one character advances 1.3s (13 px).
    const float s = 10.0f, t = 1.8f;
    // "HI": H = b c e f g, then I = b c one advance (13 px) further right.
    EXPECT_TRUE(same_quads(text_quads("HI", c, 0, 0, s),
                           {quad(s - t, 0, t, s, c), quad(s - t, s, t, s, c), quad(0, s, t, s, c),
                            quad(0, 0, t, s, c), quad(0, s - t / 2, s, t, c), quad(13 + s - t, 0, t, s, c),
                            quad(13 + s - t, s, t, s, c)}));
    // "n" and "N" both draw c, e and g.
    EXPECT_TRUE(same_quads(text_quads("n", c, 5, 7, s), text_quads("N", c, 5, 7, s)));
    EXPECT_EQ(text_quads("n", c, 0, 0, s).size(), 3u);
    // Letters without a seven-segment form draw nothing but advance; so does a space.
    EXPECT_TRUE(text_quads("BDJKMQRTVWXYZ ", c, 0, 0, s).empty());
    // "Q" has no segments but still advances one cell, so the "1" lands at x 13.
    EXPECT_TRUE(same_quads(text_quads("Q1", c, 0, 0, s), text_quads("1", c, 13, 0, s)));
    // "1.5": the dot rests on the bottom line and advances 0.6s; 5 starts 1.9s right of 1.
    std::vector<Instance> want = text_quads("1", c, 0, 0, s);
    // The 2.2 px dot sits at x 16.5 with its bottom on y 20, which is 2s, the glyph's full height.
    want.push_back(quad(13 + 3.5f, 20 - 2.2f, 2.2f, 2.2f, c));
    append(want, text_quads("5", c, 19, 0, s));
    EXPECT_TRUE(same_quads(text_quads("1.5", c, 0, 0, s), want));
    // Malformed UTF-8 counts as one character without segments.
    EXPECT_TRUE(same_quads(text_quads("\xff" "1", c, 0, 0, s), text_quads("1", c, 13, 0, s)));
}

TEST(Hud, ShellStyleWithGpuRow) {
    const Hud hud;
    FrameTimes cpu(300);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The bars are drawn oldest first at a 3 px pitch from x 21, so these five samples land at x
    // 21, 24, 27, 30 and 33.
    for (float ms : {0.0f, 100.0f, hud.budget_ms, 17.0f, nan}) cpu.push(ms);
    Stats stats;
    stats.cpu = Summary{5, 1.0f, 16.666f, 100.0f};
    stats.gpu = Summary{0, 0, 0, 0};
    stats.fps = 59.94f;
    stats.quads = 1234;

    std::vector<Instance> got{quad(1, 2, 3, 4, {0, 0, 0, 0})};  // appends after existing quads
    hud.build(stats, cpu, got);

    // The panel is 189 px tall with the GPU row. Rows step down by 23.4 px (44.4, 67.8, 91.2,
    // 114.6), and dropping one row gives the 165.6 px panel in the next test.
    std::vector<Instance> want{quad(1, 2, 3, 4, {0, 0, 0, 0}), quad(12, 12, 378, 189, hud.panel)};
    // 59.94 prints right-aligned with one decimal as " 59.9". Values start at x 79.5 and labels at
    // x 21.
    append(want, text_quads(" 59.9 FPS", hud.text, 79.5f, 21));
    append(want, text_quads("     P50   P95   HI   ", hud.label, 21, 44.4f));
    append(want, text_quads("CPU", hud.label, 21, 67.8f));
    append(want, text_quads(" 1.00 16.67 100.00", hud.text, 79.5f, 67.8f));
    append(want, text_quads("GPU", hud.label, 21, 91.2f));
    append(want, text_quads(" 0.00  0.00  0.00", hud.text, 79.5f, 91.2f));
    append(want, text_quads("n", hud.label, 21, 114.6f));
    append(want, text_quads(" 1234", hud.text, 79.5f, 114.6f));
    // The scale is 45 px per 33.3 ms. At that rate 100 ms would need 135 px, so it is capped at
    // the 45 px graph height (y 147).
    const float k = 45.0f / 33.3f;
    want.push_back(quad(21, 192 - k * hud.budget_ms, 360, 1, hud.label));
    // Bars stand on y 192, 2 px wide at a 3 px pitch: 0 ms still 1 px, 100 ms capped
    // at 45 px, the budget itself within budget, 17 ms over, NaN unclamped and green.
    want.push_back(quad(21, 191, 2, 1, hud.bar));
    want.push_back(quad(24, 147, 2, 45, hud.over_budget));
    want.push_back(quad(27, 192 - k * hud.budget_ms, 2, k * hud.budget_ms, hud.bar));
    want.push_back(quad(30, 192 - k * 17.0f, 2, k * 17.0f, hud.over_budget));
    want.push_back(quad(33, nan, 2, nan, hud.bar));
    EXPECT_TRUE(same_quads(got, want));
}

TEST(Hud, WithoutGpuRowAndWithAnEmptyRing) {
    const Hud hud;
    FrameTimes cpu(300);
    Stats stats;
    stats.quads = 7;
    std::vector<Instance> got;
    hud.build(stats, cpu, got);

    // A default GPU summary leaves out the GPU row. The panel and the graph baseline (168.6 = 192
    // − 23.4) both move up one row pitch.
    std::vector<Instance> want{quad(12, 12, 378, 165.6f, hud.panel)};
    append(want, text_quads("  0.0 FPS", hud.text, 79.5f, 21));
    append(want, text_quads("     P50   P95   HI   ", hud.label, 21, 44.4f));
    append(want, text_quads("CPU", hud.label, 21, 67.8f));
    append(want, text_quads(" 0.00  0.00  0.00", hud.text, 79.5f, 67.8f));
    append(want, text_quads("n", hud.label, 21, 91.2f));
    append(want, text_quads("    7", hud.text, 79.5f, 91.2f));
    want.push_back(quad(21, 168.6f - 45.0f / 33.3f * hud.budget_ms, 360, 1, hud.label));  // no bars
    EXPECT_TRUE(same_quads(got, want));
}

TEST(Hud, DrawsOnlyTheNewestSamplesAsBars) {
    const Hud hud;
    FrameTimes cpu(300);
    // This pushes 150 samples, 0.0 to 14.9 ms. Only the newest 120 are drawn, which at a 3 px
    // pitch spans the 360 px width of the budget line.
    for (int i = 0; i < 150; ++i) cpu.push(static_cast<float>(i) / 10.0f);
    std::vector<Instance> got;
    hud.build(Stats{}, cpu, got);
    // The last 120 samples (3.0 .. 14.9 ms), oldest at the left edge.
    ASSERT_GE(got.size(), 120u);
    // The bars are the last quads emitted, so the oldest drawn bar is 120 from the end.
    const Instance& first = got[got.size() - 120];
    const Instance& last = got.back();
    EXPECT_FLOAT_EQ(first.pos[0], 21.0f);
    EXPECT_FLOAT_EQ(first.size[1], 45.0f / 33.3f * 3.0f);
    EXPECT_FLOAT_EQ(last.pos[0], 21.0f + 119 * 3.0f);
    EXPECT_FLOAT_EQ(last.size[1], 45.0f / 33.3f * 14.9f);
}
