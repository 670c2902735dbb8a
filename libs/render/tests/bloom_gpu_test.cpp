#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "base/log.hpp"
#include "gpu_fixture.hpp"
#include "render/bloom.hpp"

using render::bloom::Bloom;
using render::bloom::glow_extent;

namespace {

double encode_srgb(double v) { return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055; }

int to_byte(double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

// Fills the scene and bloom-source textures: everything `outside`, the rectangle
// (GL window coordinates, y up) `inside`, each as (scene colour, source colour).
struct Fill {
    std::array<float, 4> scene, source;
};

void fill_inputs(const Bloom& bloom, std::uint32_t w, std::uint32_t h, Fill outside,
                 std::optional<std::array<int, 4>> rect = std::nullopt, Fill inside = {}) {
    glBindFramebuffer(GL_FRAMEBUFFER, bloom.scene_view());
    const GLenum both[] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    glDrawBuffers(2, both);
    glViewport(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
    glDisable(GL_SCISSOR_TEST);
    glClearBufferfv(GL_COLOR, 0, outside.scene.data());
    glClearBufferfv(GL_COLOR, 1, outside.source.data());
    if (rect) {
        glEnable(GL_SCISSOR_TEST);
        glScissor((*rect)[0], (*rect)[1], (*rect)[2], (*rect)[3]);
        glClearBufferfv(GL_COLOR, 0, inside.scene.data());
        glClearBufferfv(GL_COLOR, 1, inside.source.data());
        glDisable(GL_SCISSOR_TEST);
    }
}

struct Pixel {
    int b, g, r, a;
};

Pixel at(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t x, std::uint32_t y_top) {
    const std::size_t i = (static_cast<std::size_t>(y_top) * w + x) * 4;
    return {bgra[i], bgra[i + 1], bgra[i + 2], bgra[i + 3]};
}

std::vector<std::uint8_t> run(Bloom& bloom, const gltest::OffscreenTarget& out) {
    bloom.encode(out.framebuffer(), nullptr);
    out.bind();
    return render_test::read_bgra_top_first(out.width(), out.height());
}

Bloom made(bool srgb_output, bool premultiply) {
    auto bloom = Bloom::create(srgb_output, premultiply);
    if (!bloom) ADD_FAILURE() << bloom.error();
    return std::move(*bloom);
}

}  // namespace

TEST(Bloom, AShaderThatDoesNotCompileIsAnError) {
    REQUIRE_GL();
    auto broken = Bloom::create(false, true, "void main() { this is not GLSL }\n");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().find("bloom.glsl"), std::string::npos) << broken.error();
    // A shader that compiles but lacks one of the pass entry points fails too.
    auto partial = Bloom::create(false, true,
                                 "#ifdef FS_COMPOSITE\n#error no composite pass\n#endif\n"
                                 "#ifdef VERTEX_SHADER\nvoid main() { gl_Position = vec4(0.0); }\n"
                                 "#else\nout vec4 colour; void main() { colour = vec4(1.0); }\n#endif\n");
    ASSERT_FALSE(partial);
    EXPECT_NE(partial.error().find("no composite pass"), std::string::npos) << partial.error();
    while (glGetError() != GL_NO_ERROR) {
    }
}

TEST(Bloom, GlowIsAQuarterOfTheFrameRoundedUp) {
    EXPECT_EQ(glow_extent(1920), 480u);
    EXPECT_EQ(glow_extent(1080), 270u);
    EXPECT_EQ(glow_extent(1921), 481u);
    EXPECT_EQ(glow_extent(1081), 271u);
    EXPECT_EQ(glow_extent(1), 1u);
    EXPECT_EQ(glow_extent(0), 1u);
}

TEST(Bloom, TargetsFollowTheFrameSizeAndLogOncePerSize) {
    REQUIRE_GL();
    Bloom bloom = made(false, true);
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    spdlog::get("render::bloom")->sinks().push_back(sink);
    bloom.prepare(1921, 1081);
    EXPECT_EQ(bloom.targets.glow_width, 481u);
    EXPECT_EQ(bloom.targets.glow_height, 271u);
    const GLuint scene = bloom.targets.scene;
    bloom.prepare(1921, 1081);
    EXPECT_EQ(bloom.targets.scene, scene);  // same size: nothing re-created
    bloom.prepare(1920, 1080);
    EXPECT_EQ(bloom.targets.glow_width, 480u);
    EXPECT_EQ(sink->last_formatted().size(), 2u);
    EXPECT_EQ(sink->last_raw().back().payload, "bloom: scene 1920x1080, glow 480x270");
    spdlog::get("render::bloom")->sinks().pop_back();
}

TEST(Bloom, CallsBeforePrepareStopTheProgram) {
    REQUIRE_GL();
    Bloom bloom = made(false, true);
    // The death test reads standard error, where the program's default logger
    // (and so every target's clone of it) writes; the test binary's writes to standard output.
    const auto log = base::log::named("render::bloom");
    log->sinks().push_back(std::make_shared<spdlog::sinks::stderr_sink_st>());
    EXPECT_DEATH(bloom.scene_view(), "prepare before scene_view");
    EXPECT_DEATH(bloom.encode(0, nullptr), "prepare before encode");
    log->sinks().pop_back();
}

TEST(Bloom, CompositeEncodesSrgbAwayFromBrightParts) {
    REQUIRE_GL();
    const std::uint32_t w = 32, h = 32;
    gltest::OffscreenTarget out(w, h);
    // Premultiplied linear scene: 0.5 at alpha 1 on the left half, 0.25 at alpha 0.5
    // on the right; nothing in the bloom source, so no glow.
    for (bool premultiply : {false, true}) {
        Bloom bloom = made(false, premultiply);
        bloom.prepare(w, h);
        fill_inputs(bloom, w, h, {{0.5f, 0.5f, 0.5f, 1.0f}, {0, 0, 0, 1}}, std::array{16, 0, 16, 32},
                    {{0.25f, 0.25f, 0.25f, 0.5f}, {0, 0, 0, 0.5f}});
        const auto px = run(bloom, out);
        const int full = to_byte(encode_srgb(0.5));
        const Pixel left = at(px, w, 4, 16), right = at(px, w, 28, 16);
        EXPECT_NEAR(left.r, full, 2);
        EXPECT_NEAR(left.g, full, 2);
        EXPECT_NEAR(left.b, full, 2);
        EXPECT_EQ(left.a, 255);
        EXPECT_NEAR(right.r, premultiply ? to_byte(encode_srgb(0.5) * 0.5) : full, 2) << premultiply;
        EXPECT_NEAR(right.a, 128, 2);
    }
}

TEST(Bloom, GlowDeepInsideAUniformBrightArea) {
    REQUIRE_GL();
    const std::uint32_t w = 96, h = 96;
    gltest::OffscreenTarget out(w, h);
    Bloom bloom = made(false, true);
    // Linear 0.5 grey, opaque, feeding the bloom: luminance 0.5 keeps (0.5 - 0.3) / 0.5
    // = 0.4 of it, a glow of 0.2 in every channel, which the blur keeps deep inside.
    for (float strength : {0.9f, 0.4f}) {
        bloom.strength = strength;
        bloom.prepare(w, h);
        const GLuint scene = bloom.targets.scene;
        fill_inputs(bloom, w, h, {{0.5f, 0.5f, 0.5f, 1.0f}, {0.5f, 0.5f, 0.5f, 1.0f}});
        const auto px = run(bloom, out);
        const Pixel p = at(px, w, 48, 48);
        EXPECT_NEAR(p.g, to_byte(encode_srgb(0.5 + 0.2 * strength)), 2) << strength;
        EXPECT_EQ(p.a, 255);
        EXPECT_EQ(bloom.targets.scene, scene);  // a new strength re-creates nothing
    }
}

TEST(Bloom, GlowStaysWhereTheBrightPartIs) {
    REQUIRE_GL();
    const std::uint32_t w = 64, h = 64;
    gltest::OffscreenTarget out(w, h);
    Bloom bloom = made(false, true);
    bloom.prepare(w, h);
    // A black opaque scene; only the top quarter of the frame feeds the bloom.
    fill_inputs(bloom, w, h, {{0, 0, 0, 1}, {0, 0, 0, 1}}, std::array{0, 48, 64, 16},
                {{0, 0, 0, 1}, {1, 1, 1, 1}});
    const auto px = run(bloom, out);
    gltest::write_png_bgra(render_test::png_path("bloom_top_quarter"), w, h, px);
    // Glow inside and just below the bright band at the top, none in the mirrored rows
    // at the bottom: a pass that flips the image fails here.
    EXPECT_GT(at(px, w, 32, 8).g, 100);
    EXPECT_GT(at(px, w, 32, 18).g, 10);
    EXPECT_LE(at(px, w, 32, 45).g, 2);
    EXPECT_LE(at(px, w, 32, 55).g, 2);
}

TEST(Bloom, BrightPassKeepsOnlyLightAboveTheThreshold) {
    REQUIRE_GL();
    const std::uint32_t w = 32, h = 32;
    gltest::OffscreenTarget out(w, h);
    Bloom bloom = made(false, true);
    bloom.prepare(w, h);
    // A black opaque scene; the glow alone shows what the bright pass kept, times the
    // strength 0.9. Luminance 0.3 keeps nothing, 0.6 keeps half, black keeps nothing.
    struct Case {
        float grey;
        double glow;
    };
    for (const Case c : {Case{0.3f, 0.0}, Case{0.6f, 0.3}, Case{0.0f, 0.0}}) {
        fill_inputs(bloom, w, h, {{0, 0, 0, 1}, {c.grey, c.grey, c.grey, 1}});
        const auto px = run(bloom, out);
        EXPECT_NEAR(at(px, w, 16, 16).g, to_byte(encode_srgb(c.glow * 0.9)), 2) << c.grey;
    }
    // Where the scene is transparent the output stays black whatever the glow adds
    // to rgb: rgb is clamped to alpha.
    fill_inputs(bloom, w, h, {{0, 0, 0, 0}, {1, 1, 1, 0}});
    const Pixel p = at(run(bloom, out), w, 16, 16);
    EXPECT_EQ(p.r + p.g + p.b + p.a, 0);
}
