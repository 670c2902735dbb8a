// The quad renderer on the GPU: buffer growth, ranges, and shader edge cases
// checked against the processor evaluation and against plain expectations.

#include <gtest/gtest.h>

#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "cpu_quads.hpp"
#include "gpu_fixture.hpp"
#include "render/quads.hpp"

using namespace render::quads;

namespace {

// Every offscreen draw uses this 320 x 180 frame, so px indexes bgra with a row stride of kW, and
// kClear is the colour each draw clears to before its range is drawn.
constexpr std::uint32_t kW = 320, kH = 180;
const render_test::V4 kClear{0.1f, 0.1f, 0.1f, 1.0f};

// The read-back pixels together with the uniforms they were drawn with, so the processor
// evaluation can be run with exactly the same uniforms.
struct Drawn {
    std::vector<std::uint8_t> bgra;
    Uniforms u;
};

// Uploads quads with prepare, fills the uniforms from the target's flags plus fixed note and key
// values, clears an offscreen target and draws instances from start to end; the default end of ~0u
// asks for everything and relies on draw_range stopping at the uploaded count.
Drawn draw(QuadRenderer& r, const render::keys::KeyTarget& t, const std::vector<Instance>& quads,
           std::uint32_t start = 0, std::uint32_t end = ~0u) {
    gltest::OffscreenTarget target(kW, kH);
    r.prepare(quads);
    Drawn d;
    d.u.viewport = {static_cast<float>(kW), static_cast<float>(kH)};
    d.u.flags = t.flags();
    d.u.note = {0.15f, 0.4f, 0.45f, 0.6f};
    d.u.key = {0.18f, 0.12f, 0.25f, 3.0f};
    // The filled Uniforms go to the target before the draw and are also returned in d, so
    // composite later sees identical values.
    t.write_uniforms(&d.u, sizeof d.u);
    // Binding comes before the clear so that the clear and the draw both land on the offscreen
    // target rather than on whatever framebuffer was bound before.
    target.bind();
    glClearColor(kClear[0], kClear[1], kClear[2], kClear[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    r.draw_range(t, start, end);
    // Rows come back top row first in B, G, R, A byte order, which px reorders to R, G, B, A.
    d.bgra = render_test::read_bgra_top_first(kW, kH);
    return d;
}

// R, G, B, A at (x, y).
std::array<int, 4> px(const Drawn& d, int x, int y) {
    // Row-major with 4 bytes a pixel: (60, 20) starts at (20 * 320 + 60) * 4 = 25840.
    const std::size_t at = (static_cast<std::size_t>(y) * kW + static_cast<std::size_t>(x)) * 4;
    return {d.bgra[at + 2], d.bgra[at + 1], d.bgra[at], d.bgra[at + 3]};
}

// Rounds each channel from 0..1 to 0..255 with lround, so a halfway value goes up: 0.5 gives
// lround(127.5) = 128.
std::array<int, 4> bytes(render_test::V4 c) {
    return {static_cast<int>(std::lround(c[0] * 255)), static_cast<int>(std::lround(c[1] * 255)),
            static_cast<int>(std::lround(c[2] * 255)), static_cast<int>(std::lround(c[3] * 255))};
}

// Allows a difference of up to 2 levels in each channel, absorbing rounding between the shader and
// the processor evaluation; any channel further off fails.
bool near(std::array<int, 4> a, std::array<int, 4> b) {
    for (int i = 0; i < 4; ++i)
        if (std::abs(a[i] - b[i]) > 2) return false;
    return true;
}

// The clear colour passed through stored before conversion, i.e. as it ends up in the target, so
// an untouched pixel can be compared exactly with EXPECT_EQ.
const std::array<int, 4> kBackground = bytes(render_test::stored(kClear));

// An opaque reddish quad; kind defaults to 0 and shape to zeros, and callers pass flags such as
// ROUNDED with the radius in shape[0].
Instance solid(float x, float y, float w, float h, std::uint32_t kind = 0, std::array<float, 3> shape = {}) {
    return Instance{{x, y}, {w, h}, {0.9f, 0.3f, 0.2f, 1.0f}, kind, shape};
}

// A white text quad of 7 x 9 cells with NO_BLOOM set; shape carries the ink value first and the
// glyph number third.
Instance glyph(float x, float y, float cell, float ink, float number) {
    return Instance{{x, y}, {7 * cell, 9 * cell}, {1, 1, 1, 1}, TEXT | NO_BLOOM, {ink, 0, number}};
}

}  // namespace

// Capacity starts at 1024 and grows by doubling to the first power of two that fits: 1025 gives
// 2048, and 5000 goes from 2048 straight to 8192 with a single log line; the sink is attached
// after the first prepare, so only the two growths are captured.
TEST(QuadRenderer, GrowsByPowersOfTwoWithOneInfoLine) {
    REQUIRE_GL();
    std::ostringstream log;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    // The %v pattern keeps only the message text, so the captured log compares as plain lines.
    sink->set_pattern("%v");
    QuadRenderer r;
    std::vector<Instance> quads(1024, solid(0, 0, 1, 1));
    r.prepare(quads);  // fits the first buffer
    auto logger = spdlog::get("render::quads");
    ASSERT_NE(logger, nullptr);
    logger->sinks().push_back(sink);
    EXPECT_EQ(r.capacity(), 1024u);
    EXPECT_EQ(r.count(), 1024u);
    quads.resize(1025, solid(0, 0, 1, 1));
    r.prepare(quads);
    EXPECT_EQ(r.capacity(), 2048u);
    quads.resize(5000, solid(0, 0, 1, 1));
    r.prepare(quads);
    EXPECT_EQ(r.capacity(), 8192u);
    r.prepare({});  // an empty list draws nothing and keeps the buffer
    EXPECT_EQ(r.capacity(), 8192u);
    EXPECT_EQ(r.count(), 0u);
    // Removing the sink stops the shared named logger from holding a stream that is local to this
    // test.
    logger->sinks().pop_back();
    EXPECT_EQ(log.str(), "quads: instance buffer grows 1024 -> 2048\nquads: instance buffer grows 2048 -> 8192\n");
}

TEST(QuadRenderer, DrawRangeStopsAtTheUploadedCount) {
    REQUIRE_GL();
    QuadRenderer r;
    auto t = r.build_target(false, true, false);
    ASSERT_TRUE(t.has_value()) << t.error();
    const std::vector<Instance> quads = {solid(10, 10, 20, 20), solid(50, 10, 20, 20), solid(90, 10, 20, 20)};
    // Both drawn squares share one colour, so one evaluation at (60, 20) with default uniforms
    // serves both probes.
    const auto colour = bytes(render_test::composite(quads, {}, kClear, 60, 20));
    Drawn d = draw(r, *t, quads, 1, 100);
    EXPECT_EQ(px(d, 20, 20), kBackground);
    EXPECT_TRUE(near(px(d, 60, 20), colour));
    EXPECT_TRUE(near(px(d, 100, 20), colour));
    d = draw(r, *t, quads, 2, 2);
    EXPECT_EQ(px(d, 100, 20), kBackground);
    d = draw(r, *t, {}, 0, 10);
    EXPECT_EQ(px(d, 20, 20), kBackground);
}

// Draws one quad of each corner, glyph and effect kind under a full-frame VIGNETTE, saves the
// frame as a PNG, compares every probe with composite using the same uniforms, then checks a few
// facts against the vignetted background alone.
TEST(QuadShader, CornersGlyphsAndEffectsMatchTheEvaluation) {
    REQUIRE_GL();
    QuadRenderer r;
    auto t = r.build_target(false, true, false);
    ASSERT_TRUE(t.has_value()) << t.error();
    const float cell = 4.0f;
    const std::vector<Instance> quads = {
        solid(10, 10, 60, 40, ROUNDED | FLAT_TOP | FLAT_BOTTOM, {20, 0, 0}),  // sharp rectangle
        solid(80, 10, 60, 40, ROUNDED, {1000, 0, 0}),                        // radius limited to 20
        glyph(150, 10, cell, 0, 0),                                          // A, outlined
        glyph(190, 10, cell, 0, 19),                                         // no such glyph
        glyph(230, 10, cell, 1, 8),                                          // d (of Do)
        Instance{{10, 70}, {60, 40}, {0.2f, 0.5f, 0.9f, 0.8f}, ROUNDED | RIM | GRADIENT | OUTLINE, {8, 1, 1}},
        Instance{{80, 70}, {60, 40}, {0.9f, 0.9f, 0.2f, 1.0f}, SPRITE, {1, 0, 0}},
        Instance{{150, 70}, {60, 40}, {0.3f, 0.3f, 0.3f, 0.9f}, ROUNDED | SOFT | NO_BLOOM, {6, 6, 0}},
        Instance{{220, 70}, {60, 40}, {0.8f, 0.8f, 0.8f, 1.0f}, FADE | FALLOFF | LIP | EDGE, {0, 5, 0}},
        Instance{{10, 120}, {300, 40}, {1, 1, 1, 0.5f}, SABER, {}},
        Instance{{0, 0}, {320, 180}, {0, 0, 0, 0.6f}, VIGNETTE, {}},
    };
    const Drawn d = draw(r, *t, quads);
    gltest::write_png_bgra(render_test::png_path("quad_effects"), kW, kH, d.bgra);
    auto want = [&](int x, int y) { return bytes(render_test::composite(quads, d.u, kClear, x, y)); };
    auto cell_at = [&](float x0, float y0, int column, int row) {
        // centre of glyph cell (column, row); the glyph's cells start one cell in
        return std::pair<int, int>{static_cast<int>(x0 + (column + 1.5f) * cell),
                                   static_cast<int>(y0 + (row + 1.5f) * cell)};
    };
    struct P {
        const char* name;
        int x, y;
    };
    // Cells of the A glyph drawn at (150, 10): column 0 row 3 is lit, (2, 2) lies on its outline
    // and (2, 1) is inside the letter but unlit.
    const auto a_on = cell_at(150, 10, 0, 3), a_edge = cell_at(150, 10, 2, 2), a_off = cell_at(150, 10, 2, 1);
    const auto d_stem = cell_at(230, 10, 4, 0), d_left = cell_at(230, 10, 0, 0);
    const P probes[] = {
        {"sharp corner", 12, 12},     {"limited radius, cut corner", 82, 12},
        {"limited radius, side", 82, 30}, {"glyph on", a_on.first, a_on.second},
        {"glyph outline", a_edge.first, a_edge.second}, {"glyph inside off", a_off.first, a_off.second},
        {"glyph 19", 210, 40},        {"d stem", d_stem.first, d_stem.second},
        {"d left top", d_left.first, d_left.second},  {"note outline body", 40, 100},
        {"sprite head", 110, 82},     {"sprite tail", 110, 100},  {"soft edge", 153, 90},
        {"soft inside", 180, 90},     {"fade falloff", 223, 80},  {"lip", 250, 107},
        {"edge strip", 250, 72},      {"saber haze", 100, 125},   {"saber band", 100, 158},
    };
    for (const P& p : probes) {
        // A failure prints the probe name with the R, G, B values drawn and wanted; alpha is
        // compared by near but not printed.
        EXPECT_TRUE(near(px(d, p.x, p.y), want(p.x, p.y)))
            << p.name << ": got " << px(d, p.x, p.y)[0] << "," << px(d, p.x, p.y)[1] << "," << px(d, p.x, p.y)[2]
            << " want " << want(p.x, p.y)[0] << "," << want(p.x, p.y)[1] << "," << want(p.x, p.y)[2];
    }
    // The same facts without the evaluation: what a person would check by eye.
    auto vignetted_background = [&](int x, int y) {
        // Only the last quad, the vignette, is composited, giving what a pixel with no other quad
        // over it looks like.
        return bytes(render_test::composite(std::vector<Instance>{quads.back()}, d.u, kClear, x, y));
    };
    // The sharp rectangle has ROUNDED set but also both FLAT flags, so even its corner pixel
    // differs from the background.
    EXPECT_NE(px(d, 12, 12), vignetted_background(12, 12));     // a flat-cornered quad fills its corner
    EXPECT_TRUE(near(px(d, 82, 12), vignetted_background(82, 12)));  // the big radius still cuts it
    EXPECT_TRUE(near(px(d, 210, 40), vignetted_background(210, 40)));  // glyph 19 draws nothing
    // The d has its stem on the right and nothing top left, where a b would be lit.
    EXPECT_GT(px(d, d_stem.first, d_stem.second)[0], px(d, d_left.first, d_left.second)[0] + 100);
    EXPECT_TRUE(near(px(d, d_left.first, d_left.second), vignetted_background(d_left.first, d_left.second)));
}
