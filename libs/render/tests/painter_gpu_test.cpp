// Whole frames through the painter: bloom off and on, particles, the heads-up
// display, and GPU timestamps. Probes sit at least 2 px inside shapes and far from
// bright quads (or deep inside a large uniform one); tolerance 2 per channel.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <timeline/timeline.hpp>

#include "gpu_fixture.hpp"
#include "render/hud.hpp"
#include "render/painter.hpp"

using namespace render;

namespace {

double to_linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double to_srgb(double v) { return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055; }
int byte(double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

struct Rgba {
    int r, g, b, a;
};

struct Image {
    std::uint32_t w = 0, h = 0;
    std::vector<std::uint8_t> bgra;
    Rgba at(int x, int y) const {
        const std::size_t i = (static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)) * 4;
        return {bgra[i + 2], bgra[i + 1], bgra[i], bgra[i + 3]};
    }
    void save(const std::string& name) const { gltest::write_png_bgra(render_test::png_path(name), w, h, bgra); }
};

void expect_rgb(const Rgba& got, int r, int g, int b, const char* what) {
    EXPECT_NEAR(got.r, r, 2) << what;
    EXPECT_NEAR(got.g, g, 2) << what;
    EXPECT_NEAR(got.b, b, 2) << what;
}

quads::Instance flat_quad(float x, float y, float w, float h, std::array<float, 4> c, std::uint32_t kind = 0) {
    quads::Instance q;
    q.pos = {x, y};
    q.size = {w, h};
    q.color = c;
    q.kind = kind;
    return q;
}

// Draws one frame: build, let `extra` append quads, encode into a fresh RGBA8 target.
template <typename Extra>
Image draw(painter::Painter& p, const scene::Scene& s, const painter::Frame& f, Extra extra) {
    auto& list = p.build(s, f);
    extra(list);
    gltest::OffscreenTarget target(f.size[0], f.size[1]);
    p.encode(f, target.framebuffer());
    target.bind();
    Image img{f.size[0], f.size[1], render_test::read_bgra_top_first(f.size[0], f.size[1])};
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    return img;
}

Image draw(painter::Painter& p, const scene::Scene& s, const painter::Frame& f) {
    return draw(p, s, f, [](auto&) {});
}

painter::Painter window_painter() {
    auto made = painter::Painter::create(false, true);
    if (!made) ADD_FAILURE() << made.error();
    return std::move(*made);
}

const timeline::Timeline kEmpty;

painter::Frame frame(std::uint32_t w, std::uint32_t h, bool bloom) {
    painter::Frame f;
    f.clear = {0.2, 0.3, 0.4, 1.0};
    f.views = {scene::TimelineView{0.0, &kEmpty, false, false}};
    f.size = {w, h};
    f.dt = 1.25f;  // a fixed shader time for the wisps
    f.bloom = bloom;
    return f;
}

}  // namespace

TEST(PainterGpu, BloomCompositeEncodesSrgbAwayFromBrightQuads) {
    REQUIRE_GL();
    const scene::Scene s;
    // A half-transparent grey quad that stays out of the bloom: the scene blends in
    // linear light, the composite encodes back to sRGB.
    const std::array<float, 4> grey{0.6f, 0.6f, 0.6f, 0.5f};
    for (bool bloom : {false, true}) {
        auto p = window_painter();
        const Image img = draw(p, s, frame(320, 360, bloom), [&](auto& list) {
            list.push_back(flat_quad(200, 20, 60, 60, grey, quads::NO_BLOOM));
        });
        img.save(bloom ? "painter_bloom_on" : "painter_bloom_off");
        // The background comes back as the clear colour either way.
        expect_rgb(img.at(30, 30), 51, 77, 102, bloom ? "background, bloom" : "background");
        EXPECT_EQ(img.at(30, 30).a, 255);
        const Rgba q = img.at(230, 50);
        if (bloom) {
            const double lin = to_linear(0.6) * 0.5 + to_linear(0.3) * 0.5;
            EXPECT_NEAR(q.g, byte(to_srgb(lin)), 2) << "quad blended in linear light";
        } else {
            // Direct output blends the sRGB-encoded values as they are.
            EXPECT_NEAR(q.g, byte(0.6 * 0.5 + 0.3 * 0.5), 2) << "quad blended as encoded";
        }
    }
}

TEST(PainterGpu, BloomGlowDeepInsideALargeBrightQuad) {
    REQUIRE_GL();
    const scene::Scene s;
    auto p = window_painter();
    p.bloom.threshold = 0.1f;
    // A grey of linear luminance L keeps (L - 0.1) / L of itself: a glow of L - 0.1.
    const float c = 0.6f;
    const Image img = draw(p, s, frame(320, 360, true), [&](auto& list) {
        list.push_back(flat_quad(40, 10, 240, 200, {c, c, c, 1.0f}));
    });
    img.save("painter_bloom_large_quad");
    const double lin = to_linear(c);
    const double out = lin + (lin - 0.1) * 0.9;
    expect_rgb(img.at(160, 100), byte(to_srgb(out)), byte(to_srgb(out)), byte(to_srgb(out)), "deep inside");
    // Without bloom the same pixel is just the quad.
    auto plain = window_painter();
    const Image off = draw(plain, s, frame(320, 360, false), [&](auto& list) {
        list.push_back(flat_quad(40, 10, 240, 200, {c, c, c, 1.0f}));
    });
    expect_rgb(off.at(160, 100), byte(c), byte(c), byte(c), "no bloom");
}

TEST(PainterGpu, BloomGlowStaysBelowABrightTopQuarter) {
    REQUIRE_GL();
    const scene::Scene s;
    const std::uint32_t w = 320, h = 360;
    auto with = window_painter();
    const Image img = draw(with, s, frame(w, h, true), [&](auto& list) {
        list.push_back(flat_quad(0, 0, static_cast<float>(w), h / 4.0f, {1, 1, 1, 1}));
    });
    img.save("painter_bloom_top_quarter");
    auto without = window_painter();
    const Image ref = draw(without, s, frame(w, h, true));
    // Just below the bright band the glow lightens the background; in the mirrored
    // rows near the bottom the frame is what it is without the band. A pass that
    // flips the image puts the glow at the bottom and fails both.
    const int below = static_cast<int>(h / 4) + 5, mirrored = static_cast<int>(h) - 1 - below;
    EXPECT_GT(img.at(160, below).g, ref.at(160, below).g + 20);
    const Rgba m = img.at(160, mirrored), mr = ref.at(160, mirrored);
    expect_rgb(m, mr.r, mr.g, mr.b, "mirrored rows");
}

TEST(PainterGpu, ParticlesAppearOnTheSecondFrameAfterANoteOn) {
    REQUIRE_GL();
    scene::Scene s;
    s.key_low = 48;  // 15 white keys: sprites large enough to see
    s.key_high = 72;
    timeline::Timeline tl;
    tl.push({1.0, midi_input::Source::File, 0, midi_input::EventKind::NoteOn, 60, 127, 0});
    auto p = window_painter();
    auto f = frame(640, 360, false);
    f.particles = true;
    f.dt = 1.0f / 60.0f;
    auto count_sprites = [](const std::vector<quads::Instance>& list) {
        return std::count_if(list.begin(), list.end(), [](const auto& q) { return q.kind == quads::SPRITE; });
    };

    // First frame after the note-on: no previous time for the view yet.
    f.views = {scene::TimelineView{1.005, &tl, false, false}};
    EXPECT_EQ(count_sprites(p.build(s, f)), 0);
    EXPECT_TRUE(p.particles.items.empty());

    // Second frame: the held note streams its first particles.
    f.views = {scene::TimelineView{1.005 + 1.0 / 60.0, &tl, false, false}};
    const Image img = draw(p, s, f);
    EXPECT_GE(p.particles.items.size(), 1u);
    img.save("painter_particles");

    // The same frame without particles, for comparison.
    auto q = window_painter();
    auto plain = f;
    plain.particles = false;
    const Image ref = draw(q, s, plain);
    const auto layout = s.layout(640, 360, 0.0f);
    const auto shape = keyboard::key_shape(s.key_low, 60);
    long diff = 0;
    for (int y = static_cast<int>(layout.keyboard_top) - 30; y < static_cast<int>(layout.keyboard_top); ++y)
        for (int x = static_cast<int>(shape.x * layout.key_width) - 10;
             x < static_cast<int>((shape.x + 1) * layout.key_width) + 10; ++x)
            diff += std::abs(img.at(x, y).g - ref.at(x, y).g);
    EXPECT_GT(diff, 200) << "sprites add light above the key";
}

TEST(PainterGpu, ParticlesBurstFromANoteThatStartsBetweenFrames) {
    REQUIRE_GL();
    scene::Scene s;
    timeline::Timeline tl;
    tl.push({1.0, midi_input::Source::File, 0, midi_input::EventKind::NoteOn, 60, 127, 0});
    auto p = window_painter();
    auto f = frame(640, 360, false);
    f.particles = true;
    f.dt = 0.02f;
    for (double t : {0.99, 1.01}) {
        f.views = {scene::TimelineView{t, &tl, false, false}};
        p.build(s, f);
    }
    // 30 from the burst plus the stream of 0.02 s at rate 100 (2).
    EXPECT_EQ(p.particles.items.size(), 32u);

    // A change in the number of views spawns nothing in that frame.
    const std::size_t before = p.particles.items.size();
    f.views = {scene::TimelineView{1.03, &tl, false, false}, scene::TimelineView{1.03, &tl, true, true}};
    p.build(s, f);
    EXPECT_EQ(p.particles.items.size(), before);

    // Particles off: neither aged nor drawn, but the view times are remembered, so
    // the next frame with particles spawns again.
    f.particles = false;
    const float age = p.particles.items.front().age;
    f.views = {scene::TimelineView{1.05, &tl, false, false}, scene::TimelineView{1.05, &tl, true, true}};
    const auto& list = p.build(s, f);
    EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const auto& q) { return q.kind == quads::SPRITE; }), 0);
    EXPECT_EQ(p.particles.items.front().age, age);
    f.particles = true;
    f.views = {scene::TimelineView{1.07, &tl, false, false}, scene::TimelineView{1.07, &tl, true, true}};
    p.build(s, f);
    EXPECT_GT(p.particles.items.size(), before);

    // A negative dt does not move the clock back, but the particles still age by it.
    const float clock = p.clock();
    const float first_age = p.particles.items.front().age;
    f.dt = -0.01f;
    p.build(s, f);
    EXPECT_EQ(p.clock(), clock);
    EXPECT_FLOAT_EQ(p.particles.items.front().age, first_age - 0.01f);
}

TEST(PainterGpu, HeadsUpDisplayIsDrawnOverTheScene) {
    REQUIRE_GL();
    const scene::Scene s;
    auto p = window_painter();
    hud::Hud style;
    style.scale = 30.0f;  // segments and bars wide enough to probe inside
    style.origin = {20.0f, 20.0f};
    hud::FrameTimes cpu(300);
    cpu.push(20.0f);  // one over-budget bar
    const Image img = draw(p, s, frame(640, 720, false), [&](auto& list) {
        hud::Stats stats;
        stats.cpu = cpu.summary();
        stats.quads = list.size();
        stats.fps = 60.0f;
        style.build(stats, cpu, list);
    });
    img.save("painter_hud");
    // Inside the panel, away from text: the background under 55 % black.
    expect_rgb(img.at(24, 24), byte(0.2 * 0.45), byte(0.3 * 0.45), byte(0.4 * 0.45), "panel");
    // The bar stands on the base line: 4 rows of text, so base = 20 + 30 + 4 * 78 + 30 + 150.
    const float base = 20.0f + 30.0f + 4 * 78.0f + 30.0f + 150.0f;
    const float bar_h = 150.0f / 33.3f * 20.0f;
    expect_rgb(img.at(50 + 4, static_cast<int>(base - bar_h / 2)), 255, byte(0.35), byte(0.3), "bar");
}

TEST(PainterGpu, TimestampsBracketTheFrame) {
    REQUIRE_GL();
    auto timer = timing::GpuTimer::create();
    if (!timer) GTEST_SKIP() << "no timestamp counter";
    const scene::Scene s;
    auto p = window_painter();
    gltest::OffscreenTarget target(160, 90);
    std::vector<float> times;
    for (int i = 0; i < 6; ++i) {
        for (float ms : timer->collect()) times.push_back(ms);
        timer->take_slot();
        const auto f = frame(160, 90, i % 2 == 1);
        p.build(s, f);
        p.encode(f, target.framebuffer(), &*timer);
        timer->resolve();
        glFlush();
        timer->after_submit();
        glFinish();
    }
    for (float ms : timer->collect()) times.push_back(ms);
    // Slots cycle: frames are read two frames later; the values are not GPU time on
    // a software rasteriser, only ordered.
    EXPECT_GE(times.size(), 4u);
    for (float ms : times) EXPECT_GE(ms, 0.0f);
    EXPECT_EQ(timer->free.size() + timer->queued.size() + timer->in_flight.size() + (timer->resolved ? 1 : 0), 5u);
}

TEST(PainterGpu, ClearColourAndSpriteBlendFollowTheOutput) {
    REQUIRE_GL();
    auto premultiplied = window_painter();
    auto straight = painter::Painter::create(false, false);
    ASSERT_TRUE(straight.has_value());
    struct Case {
        painter::Painter* painter;
        bool bloom;
        double alpha;
        std::array<double, 3> rgb;
    };
    const double a = 0.5;
    for (const Case& c : {Case{&premultiplied, false, 1.0, {0.2, 0.3, 0.4}},
                          Case{&premultiplied, false, a, {0.2 * a, 0.3 * a, 0.4 * a}},
                          Case{&*straight, false, a, {0.2, 0.3, 0.4}},
                          // Bloom textures hold linear, premultiplied light whatever the output.
                          Case{&*straight, true, a, {to_linear(0.2) * a, to_linear(0.3) * a, to_linear(0.4) * a}}}) {
        auto f = frame(64, 64, c.bloom);
        f.clear[3] = c.alpha;
        const auto got = c.painter->clear_colour(f);
        for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(got[i], c.rgb[i]) << i;
        EXPECT_EQ(got[3], c.alpha);
    }
    // An opaque clear lets sprites add light; a transparent window does not.
    auto f = frame(64, 64, false);
    EXPECT_TRUE(premultiplied.quad_uniforms(f, 0).flags & quads::ADDITIVE_SPRITES);
    f.clear[3] = 0.0;
    EXPECT_FALSE(premultiplied.quad_uniforms(f, 0).flags & quads::ADDITIVE_SPRITES);
}

TEST(PainterGpu, GlErrorsReachTheRendererLogOnFramesWithAndWithoutBloom) {
    REQUIRE_GL();
    auto p = window_painter();
    auto log = spdlog::get("render::quads");
    ASSERT_TRUE(log);
    scene::Scene s;
    for (bool bloom : {false, true}) {
        auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
        log->sinks().push_back(sink);
        const painter::Frame f = frame(64, 32, bloom);
        p.build(s, f);
        gltest::OffscreenTarget target(64, 32);
        glEnable(0x7FFF);  // no such capability: GL_INVALID_ENUM
        p.encode(f, target.framebuffer());
        const auto lines = sink->last_formatted();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("gl: error 0x") != std::string::npos; }),
                  1)
            << "bloom " << bloom;
        log->sinks().pop_back();
        while (glGetError() != GL_NO_ERROR) {
        }
    }
}
