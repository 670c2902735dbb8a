// The 3-D keys drawn headless on Mesa's software rasteriser, checked at probes
// against a CPU evaluation of the key shader's formulas (tolerance 2 per channel).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include <epoxy/gl.h>

#include "gpu_fixture.hpp"
#include "render/key_layer.hpp"
#include "render/keyboard.hpp"
#include "render/keys.hpp"
#include "render/models.hpp"
#include "render/painter.hpp"
#include "render/quads.hpp"
#include "timeline/timeline.hpp"

namespace {

using render::keys::KeyRenderer;
using render::scene::KeyInstance;
using Rgba = std::array<float, 4>;

constexpr std::uint32_t kW = 1920, kH = 1080;
constexpr Rgba kClear{0.1f, 0.1f, 0.12f, 1.0f};

struct Point {
    float x, y;
};

// Where a model-space point of an instance lands in the frame (y down).
Point project(const KeyInstance& k, std::array<float, 3> p) {
    const float c = std::cos(k.angle), s = std::sin(k.angle);
    const float y = p[1] * c - p[2] * s;
    const float z = p[2] * c + p[1] * s;
    return {k.origin[0] + p[0] * k.scale[0], k.origin[1] + z * k.scale[1] + (20.0f - y) * k.scale[2]};
}

// The colour the vertex stage gives a vertex of an instance.
Rgba vertex_color(const KeyInstance& k, std::array<float, 3> n) {
    const float c = std::cos(k.angle), s = std::sin(k.angle);
    float r[3] = {n[0], n[1] * c - n[2] * s, n[2] * c + n[1] * s};
    const float len = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    const float l = std::sqrt(0.3f * 0.3f + 1.0f + 0.6f * 0.6f);
    const float d = (r[0] * -0.3f + r[1] * 1.0f + r[2] * 0.6f) / (len * l);
    const float lit = 0.55f + 0.5f * std::max(d, 0.0f);
    return {std::min(k.color[0] * lit, 1.0f), std::min(k.color[1] * lit, 1.0f), std::min(k.color[2] * lit, 1.0f),
            k.color[3]};
}

Rgba finish(Rgba c, std::uint32_t flags) {
    if (flags & render::keys::LINEAR_OUTPUT) {
        for (int i = 0; i < 3; ++i) {
            c[i] = c[i] <= 0.04045f ? c[i] / 12.92f : std::pow((c[i] + 0.055f) / 1.055f, 2.4f);
        }
    }
    if (flags & render::keys::PREMULTIPLY) {
        for (int i = 0; i < 3; ++i) c[i] *= c[3];
    }
    return c;
}

// CPU evaluation of one output pixel: every front-facing triangle of every
// instance, in the given model order, that covers the pixel centre, with the
// vertex colours interpolated across it and blended premultiplied "over".
Rgba reference_pixel(const std::vector<KeyInstance>& keys, const std::array<std::uint32_t, 5>& order,
                     std::uint32_t flags, int px, int py) {
    static const auto packed = render::keys::pack_models();
    const auto ranges = render::keys::model_ranges(keys);
    const float cx = px + 0.5f, cy = py + 0.5f;
    Rgba out = kClear;
    for (std::uint32_t m : order) {
        const auto& part = packed.parts[m];
        for (std::uint32_t i = ranges[m].first; i < ranges[m].second; ++i) {
            const KeyInstance& k = keys[i];
            for (std::uint32_t t = part.first_index; t < part.end_index; t += 3) {
                Point p[3];
                Rgba col[3];
                for (int v = 0; v < 3; ++v) {
                    const auto& vert = packed.vertices[part.base_vertex + packed.indices[t + v]];
                    p[v] = project(k, vert.position);
                    col[v] = vertex_color(k, vert.normal);
                }
                // Counter-clockwise with y up (clockwise with y down) faces the viewer.
                const float area = -((p[1].x - p[0].x) * (p[2].y - p[0].y) - (p[2].x - p[0].x) * (p[1].y - p[0].y));
                if (area <= 0) continue;
                auto edge = [&](Point a, Point b) { return -((b.x - a.x) * (cy - a.y) - (cx - a.x) * (b.y - a.y)); };
                const float w0 = edge(p[1], p[2]) / area, w1 = edge(p[2], p[0]) / area, w2 = edge(p[0], p[1]) / area;
                if (w0 < 0 || w1 < 0 || w2 < 0) continue;
                Rgba src{};
                for (int ch = 0; ch < 4; ++ch) src[ch] = w0 * col[0][ch] + w1 * col[1][ch] + w2 * col[2][ch];
                src = finish(src, flags);
                for (int ch = 0; ch < 4; ++ch) out[ch] = src[ch] + out[ch] * (1.0f - src[3]);
            }
        }
    }
    return out;
}

class KeysGpu : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_GL();
        renderer_.emplace();
    }
    void TearDown() override { renderer_.reset(); }

    // Clears the target and draws the keys with a direct target of the given flags.
    std::vector<std::uint8_t> draw(const gltest::OffscreenTarget& target, const std::vector<KeyInstance>& keys,
                                   bool premultiply) {
        auto direct = renderer_->build_target(false, premultiply, false);
        EXPECT_TRUE(direct.has_value()) << direct.error();
        target.bind();
        glViewport(0, 0, static_cast<GLsizei>(target.width()), static_cast<GLsizei>(target.height()));
        glDisable(GL_SCISSOR_TEST);
        glClearColor(kClear[0], kClear[1], kClear[2], kClear[3]);
        glClear(GL_COLOR_BUFFER_BIT);
        renderer_->prepare(keys);
        const auto u = render::keys::frame_uniforms(target.width(), target.height(), direct->flags());
        direct->write_uniforms(&u, sizeof u);
        renderer_->draw(*direct);
        glFinish();
        return render_test::read_bgra_top_first(target.width(), target.height());
    }

    std::optional<KeyRenderer> renderer_;
};

Rgba pixel(const std::vector<std::uint8_t>& bgra, int x, int y) {
    const std::size_t at = (static_cast<std::size_t>(y) * kW + x) * 4;
    return {bgra[at + 2] / 255.0f, bgra[at + 1] / 255.0f, bgra[at] / 255.0f, bgra[at + 3] / 255.0f};
}

std::string text(Rgba c) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "(%d, %d, %d, %d)", int(std::lround(c[0] * 255)), int(std::lround(c[1] * 255)),
                  int(std::lround(c[2] * 255)), int(std::lround(c[3] * 255)));
    return buf;
}

void expect_near(Rgba got, Rgba want, const std::string& what) {
    for (int ch = 0; ch < 4; ++ch) {
        EXPECT_NEAR(std::lround(got[ch] * 255), std::lround(want[ch] * 255), 2)
            << what << ": got " << text(got) << ", want " << text(want);
    }
}

// A modelled frame with E4 (white) and F#4 (black) sounding, laid out and drawn by
// the painter: clear, quads before the split, 3-D keys, quads after the split.
struct Frame {
    render::scene::Scene scene;
    timeline::Timeline tl;
    std::vector<KeyInstance> keys;
    render::scene::Layout layout;
    std::vector<std::uint8_t> bgra;
    std::vector<render::quads::Instance> quads;

    Frame() {
        scene.modelled = true;
        auto note = [&](std::uint8_t key, std::uint8_t channel) {
            tl.push({0.0, midi_input::Source::File, 0, midi_input::EventKind::NoteOn, key, 127, channel});
            tl.push({2.0, midi_input::Source::File, 0, midi_input::EventKind::NoteOff, key, 0, channel});
        };
        note(64, 0);
        note(66, 1);
        layout = scene.layout(kW, kH, 0.0f);
    }

    void draw() {
        auto painter = render::painter::Painter::create(false, true);
        ASSERT_TRUE(painter.has_value()) << painter.error();
        render::painter::Frame frame;
        frame.clear = {kClear[0], kClear[1], kClear[2], kClear[3]};
        frame.views = {render::scene::TimelineView{1.0, &tl, false, false}};
        frame.size = {kW, kH};
        quads = painter->build(scene, frame);
        keys = painter->key_instances();
        gltest::OffscreenTarget target(kW, kH);
        painter->encode(frame, target.framebuffer());
        glFinish();
        target.bind();
        bgra = render_test::read_bgra_top_first(kW, kH);
    }

    const KeyInstance& key(unsigned p) const {
        const auto shape = render::keyboard::key_shape(scene.key_low, p);
        const float centre = (shape.x + (shape.black ? render::keyboard::kBlackHalf : 0.5f)) * layout.key_width;
        for (const auto& k : keys) {
            if (k.model == render::scene::key_model(scene, p) &&
                std::abs(k.origin[0] + render::scene::model_head_centre(k.model) * k.scale[0] - centre) < 0.01f) {
                return k;
            }
        }
        throw std::runtime_error("no such key");
    }
};

TEST_F(KeysGpu, ModelledFrameMatchesTheShaderFormulas) {
    Frame f;
    f.draw();
    ASSERT_EQ(f.keys.size(), 88u);
    const auto& bgra = f.bgra;
    gltest::write_png_bgra(render_test::png_path("keys_modelled"), kW, kH, bgra);

    struct Probe {
        const char* what;
        unsigned key;
        std::array<float, 3> at;  // model-space point on the surface
    };
    const float black_face_mid = 10.0f;  // halfway up the black key's front face
    const Probe probes[] = {
        {"white key top", 60, {0.0f, 20.0f, 60.0f}},
        {"black key top", 61, {0.0f, 32.0f, 50.0f}},
        {"lit white key top", 64, {0.0f, 20.0f, 60.0f}},
        {"lit black key top", 66, {0.0f, 32.0f, 50.0f}},
        // Under the black key's front edge, on the white key in front of it.
        {"white key in front of a black key", 61, {-3.0f, black_face_mid, 101.0f}},
    };
    for (const auto& probe : probes) {
        const Point p = project(f.key(probe.key), probe.at);
        const int x = static_cast<int>(p.x), y = static_cast<int>(p.y);
        const Rgba want = reference_pixel(f.keys, render::keys::kDrawOrder, render::keys::PREMULTIPLY, x, y);
        expect_near(pixel(bgra, x, y), want, probe.what);
    }

    // The lit keys take their tint and tilt; an unlit white key keeps its grey.
    const Point white = project(f.key(60), {0.0f, 20.0f, 60.0f});
    const Point lit = project(f.key(64), {0.0f, 20.0f, 60.0f});
    const Rgba w = pixel(bgra, int(white.x), int(white.y)), l = pixel(bgra, int(lit.x), int(lit.y));
    EXPECT_NEAR(w[0], w[2], 0.03f);
    EXPECT_GT(l[2] - l[0], 0.2f);

    // The white key in front of a black key shows its own top there, not the
    // black key's front face.
    const Point front = project(f.key(61), {-3.0f, black_face_mid, 101.0f});
    const Rgba in_front = pixel(bgra, int(front.x), int(front.y));
    expect_near(in_front, w, "white key in front of a black key vs a plain white top");
    const Rgba black_last = reference_pixel(f.keys, {0, 1, 2, 3, 4}, render::keys::PREMULTIPLY, int(front.x),
                                            int(front.y));
    std::printf("probe below the front edge of black key 61 at (%d, %d): %s; black keys drawn last would give %s\n",
                int(front.x), int(front.y), text(in_front).c_str(), text(black_last).c_str());
}

// Key names, when switched on, show over the opaque 3-D keys.
TEST_F(KeysGpu, KeyNamesShowOverModelledKeys) {
    Frame f;
    f.scene.key_labels.show = true;
    f.scene.key_labels.ink = 1;  // plain white glyphs
    f.scene.key_labels.size = 56.0f;
    f.draw();
    // The first glyph quad is the name of the lowest white key, A0 (glyph 0, "A"):
    // its row 1 is 10001, so column 0 of that row is on. The glyph's cells sit one
    // cell in from the quad's corner.
    auto glyph = std::find_if(f.quads.begin(), f.quads.end(),
                              [](const auto& q) { return (q.kind & render::quads::TEXT) != 0; });
    ASSERT_NE(glyph, f.quads.end());
    ASSERT_EQ(glyph->shape[2], 0.0f);
    const float cw = glyph->size[0] / 7.0f, ch = glyph->size[1] / 9.0f;
    ASSERT_GT(cw, 4.0f);
    const int x = int(glyph->pos[0] + 1.5f * cw), y = int(glyph->pos[1] + 2.5f * ch);
    expect_near(pixel(f.bgra, x, y), {1.0f, 1.0f, 1.0f, 1.0f}, "glyph cell on a modelled key");
    // A cell that is off shows the key beneath.
    const int off_x = int(glyph->pos[0] + 3.5f * cw);
    EXPECT_LT(pixel(f.bgra, off_x, y)[0], 0.7f);
    std::printf("key name glyph cell at (%d, %d): %s; the key beneath at (%d, %d): %s\n", x, y,
                text(pixel(f.bgra, x, y)).c_str(), off_x, y, text(pixel(f.bgra, off_x, y)).c_str());
}

TEST_F(KeysGpu, QuadsAfterTheKeysAreNotCulled) {
    Frame f;
    f.draw();
    gltest::OffscreenTarget target(kW, kH);
    render::quads::QuadRenderer quads;
    auto quad_target = quads.build_target(false, true, false);
    ASSERT_TRUE(quad_target.has_value()) << quad_target.error();
    draw(target, f.keys, true);
    EXPECT_FALSE(glIsEnabled(GL_CULL_FACE));
    // A plain quad drawn after the keys, half over the keyboard.
    const render::quads::Instance quad{{100.0f, f.layout.keyboard_top - 50.0f}, {200.0f, 100.0f},
                                       {0.2f, 0.8f, 0.4f, 1.0f}, 0, {}};
    quads.prepare(std::span(&quad, 1));
    render::quads::Uniforms u{};
    u.viewport = {float(kW), float(kH)};
    u.flags = quad_target->flags();
    quad_target->write_uniforms(&u, sizeof u);
    target.bind();
    quads.draw_range(*quad_target, 0, 1);
    glFinish();
    const auto bgra = render_test::read_bgra_top_first(kW, kH);
    for (float dy : {-25.0f, 25.0f}) {
        expect_near(pixel(bgra, 200, int(f.layout.keyboard_top + dy)), {0.2f, 0.8f, 0.4f, 1.0f}, "quad after keys");
    }
}

TEST_F(KeysGpu, NoInstancesRecordNothing) {
    gltest::OffscreenTarget target(64, 64);
    glUseProgram(0);
    const auto bgra = draw(target, {}, false);
    GLint program = -1;
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    EXPECT_EQ(program, 0);  // not even the pipeline was set
    ASSERT_EQ(renderer_->ranges().size(), 5u);
    for (std::size_t i = 0; i < bgra.size(); i += 4) {
        ASSERT_EQ(bgra[i + 2], std::lround(kClear[0] * 255)) << "pixel " << i / 4;
    }
}

TEST_F(KeysGpu, InstanceBufferGrowsToPowersOfTwo) {
    EXPECT_TRUE(renderer_->ranges().empty());
    auto size_of = [&] {
        GLint bytes = 0;
        glBindBuffer(GL_ARRAY_BUFFER, renderer_->instance_buffer());
        glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &bytes);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        return bytes;
    };
    EXPECT_EQ(size_of(), 5632);
    std::vector<KeyInstance> keys(128);
    renderer_->prepare(keys);
    EXPECT_EQ(renderer_->capacity(), 128u);
    EXPECT_EQ(size_of(), 5632);
    keys.resize(129);
    renderer_->prepare(keys);
    EXPECT_EQ(renderer_->capacity(), 256u);
    EXPECT_EQ(size_of(), 11264);
    keys.resize(3);
    renderer_->prepare(keys);
    EXPECT_EQ(renderer_->capacity(), 256u);  // never shrinks
}

// On the scene target (the bloom inputs) a half-transparent key covers the bloom
// source behind it by its alpha and adds no glow of its own.
TEST_F(KeysGpu, SceneTargetHidesTheGlowBehindByAlpha) {
    constexpr GLsizei w = 256, h = 256;
    GLuint textures[2] = {0, 0}, fbo = 0;
    glGenTextures(2, textures);
    for (GLuint t : textures) {
        glBindTexture(GL_TEXTURE_2D, t);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, w, h, 0, GL_RGBA, GL_FLOAT, nullptr);
    }
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, textures[0], 0);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, textures[1], 0);
    const GLenum both[] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    glDrawBuffers(2, both);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
    glViewport(0, 0, w, h);
    const GLfloat scene_before[4] = {0.2f, 0.1f, 0.0f, 1.0f}, glow_before[4] = {0.8f, 0.6f, 0.4f, 0.5f};
    glClearBufferfv(GL_COLOR, 0, scene_before);
    glClearBufferfv(GL_COLOR, 1, glow_before);

    // One plain white key filling most of the target: 1 px per millimetre.
    const KeyInstance key{{128.0f, 20.0f}, {8.0f, 1.0f, 1.0f}, 0.0f, {0.5f, 0.5f, 0.5f, 0.5f}, 0};
    const std::vector<KeyInstance> keys{key};
    auto scene_target = renderer_->build_target(true, true, true);
    ASSERT_TRUE(scene_target.has_value()) << scene_target.error();
    renderer_->prepare(keys);
    const auto u = render::keys::frame_uniforms(w, h, scene_target->flags());
    scene_target->write_uniforms(&u, sizeof u);
    renderer_->draw(*scene_target);
    glFinish();

    // A point on the top face (model y = 20, z = 60): frame (128, 80), row 175 in GL.
    const Point p = project(key, {0.0f, 20.0f, 60.0f});
    ASSERT_EQ(int(p.x), 128);
    ASSERT_EQ(int(p.y), 80);
    float glow[4], colour[4];
    glReadBuffer(GL_COLOR_ATTACHMENT1);
    glReadPixels(int(p.x), h - 1 - int(p.y), 1, 1, GL_RGBA, GL_FLOAT, glow);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glReadPixels(int(p.x), h - 1 - int(p.y), 1, 1, GL_RGBA, GL_FLOAT, colour);
    // Half the glow behind, alpha 0.5 + 0.5 x 0.5.
    const float want_glow[4] = {0.4f, 0.3f, 0.2f, 0.75f};
    for (int ch = 0; ch < 4; ++ch) EXPECT_NEAR(glow[ch], want_glow[ch], 0.004f) << "bloom source " << ch;
    // The scene colour: the lit key in linear light, premultiplied, over half the old.
    const Rgba lit = finish(vertex_color(key, {0.0f, 1.0f, 0.0f}), render::keys::LINEAR_OUTPUT | render::keys::PREMULTIPLY);
    for (int ch = 0; ch < 4; ++ch) {
        EXPECT_NEAR(colour[ch], lit[ch] + scene_before[ch] * 0.5f, 0.004f) << "scene colour " << ch;
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(2, textures);
}

}  // namespace
