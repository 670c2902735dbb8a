/*
 * Draws one frame of the scene (flat quads, 3-D keys and particles), optionally through a bloom
 * pass. create builds two targets for each renderer: a direct one in the caller's output format,
 * and a scene one that writes linear premultiplied light for bloom. build() must run before
 * encode() each frame, because it refills the quad and key instance lists and sets the split
 * point, shading values and clock that encode uploads. encode then draws the quads before the
 * split, then the keys, then the remaining quads, either into the output or into the bloom's scene
 * textures.
 */
#include "render/painter.hpp"

#include <algorithm>
#include <cmath>

#include <epoxy/gl.h>

#include "gl_util.hpp"

namespace render::painter {

namespace {

// Standard sRGB decoding; for example, 0.5 becomes about 0.214.
double srgb_to_linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

}  // namespace

std::expected<Painter, std::string> Painter::create(bool linear, bool premultiply) {
    keys::KeyRenderer key_renderer;
    auto key_direct = key_renderer.build_target(linear, premultiply, false);
    if (!key_direct) return std::unexpected(key_direct.error());
    auto key_scene = key_renderer.build_target(true, true, true);
    if (!key_scene) return std::unexpected(key_scene.error());
    quads::QuadRenderer renderer;
    auto direct = renderer.build_target(linear, premultiply, false);
    if (!direct) return std::unexpected(direct.error());
    // The bloom textures always hold linear, premultiplied light.
    auto scene = renderer.build_target(true, true, true);
    if (!scene) return std::unexpected(scene.error());
    auto made_bloom = bloom::Bloom::create(linear, premultiply);
    if (!made_bloom) return std::unexpected(made_bloom.error());
    Painter painter(std::move(key_renderer), std::move(*key_direct), std::move(*key_scene), std::move(renderer),
                    std::move(*direct), std::move(*scene), std::move(*made_bloom), premultiply);
    // Whether this error watch was installed decides, at the end of encode, whether errors are
    // also polled once per frame.
    painter.debug_callback_ = gl::watch_errors();
    return painter;
}

Painter::Painter(keys::KeyRenderer key_renderer, keys::KeyTarget key_direct, keys::KeyTarget key_scene,
                 quads::QuadRenderer renderer, keys::KeyTarget direct, keys::KeyTarget scene, bloom::Bloom b,
                 bool premultiply)
    : bloom(std::move(b)),
      keys_(std::move(key_renderer)),
      quad_renderer_(std::move(renderer)),
      quad_direct_(std::move(direct)),
      quad_scene_(std::move(scene)),
      key_direct_(std::move(key_direct)),
      key_scene_(std::move(key_scene)),
      premultiply_(premultiply) {}

std::vector<quads::Instance>& Painter::build(const scene::Scene& scene, const Frame& frame) {
    quads_.clear();
    // The clock ignores negative steps and wraps every 3600 seconds, so 3599.9 plus 0.2 gives 0.1.
    clock_ = std::fmod(clock_ + std::max(frame.dt, 0.0f), 3600.0f);
    // The order matters: quad_uniforms sends entries 0, 1, 2 and 7 as the note values and entries
    // 3 to 6 as the key values, and entry 6 is scaled by the layout's line width just below.
    shading_ = {scene.gradient,     scene.rim_lighten, scene.core,        scene.lip_height,
                scene.lip_darken,   scene.edge_lighten, scene.strip_width, scene.saber_wisps};
    const scene::Layout layout = scene.build_with_keys(frame.views, frame.size[0], frame.size[1], frame.ambient,
                                                       quads_, key_instances_);
    // Quads before this index are drawn under the 3-D keys and the rest over them.
    split_ = layout.split;
    shading_[6] *= layout.line_width;
    if (frame.particles) {
        particles.age(frame.dt);
        // A particle needs two frames of a view: the first has no previous time. When
        // the number of views changes the old times belong to other views.
        if (!frame.views.empty() && view_times_.size() == frame.views.size()) {
            for (std::size_t i = 0; i < frame.views.size(); ++i)
                scene.spawn_particles(frame.views[i], layout, particles, view_times_[i]);
        }
        // After the strip, beams, pedal bar and reflections: over the 3-D keys.
        particles.build(quads_);
    }
    // The times are recorded every frame, even without particles, so the next frame can compare
    // against them.
    view_times_.clear();
    for (const scene::TimelineView& view : frame.views) view_times_.push_back(view.time);
    return quads_;
}

quads::Uniforms Painter::quad_uniforms(const Frame& frame, std::uint32_t target_flags) const {
    quads::Uniforms u;
    u.viewport = {static_cast<float>(frame.size[0]), static_cast<float>(frame.size[1])};
    // Additive sprites are used only over an opaque clear colour.
    u.flags = target_flags | (frame.clear[3] >= 1.0 ? quads::ADDITIVE_SPRITES : 0u);
    u.time = clock_;
    u.note = {shading_[0], shading_[1], shading_[2], shading_[7]};
    u.key = {shading_[3], shading_[4], shading_[5], shading_[6]};
    return u;
}

// Bloom textures hold linear premultiplied light, so with bloom the clear colour is decoded from
// sRGB and multiplied by alpha: 0.5 with alpha 0.5 gives about 0.107. Without bloom only
// premultiplication applies, and only when it was requested.
std::array<double, 4> Painter::clear_colour(const Frame& frame) const {
    std::array<double, 4> clear = frame.clear;
    if (frame.bloom) {
        for (int c = 0; c < 3; ++c) clear[c] = srgb_to_linear(clear[c]) * clear[3];
    } else if (premultiply_) {
        for (int c = 0; c < 3; ++c) clear[c] *= clear[3];
    }
    return clear;
}

void Painter::encode(const Frame& frame, unsigned output_fbo, timing::GpuTimer* timer) {
    const std::uint32_t w = frame.size[0], h = frame.size[1];
    // Both instance lists are uploaded before any draw, so build() must already have filled them.
    quad_renderer_.prepare(quads_);
    keys_.prepare(key_instances_);
    if (frame.bloom) bloom.prepare(w, h);
    const keys::KeyTarget& target = frame.bloom ? quad_scene_ : quad_direct_;
    const quads::Uniforms u = quad_uniforms(frame, target.flags());
    target.write_uniforms(&u, sizeof u);
    const keys::KeyTarget& key_target = frame.bloom ? key_scene_ : key_direct_;
    const keys::Uniforms key_u = keys::frame_uniforms(w, h, key_target.flags());
    key_target.write_uniforms(&key_u, sizeof key_u);

    const std::array<double, 4> c = clear_colour(frame);
    const GLfloat clear[4] = {static_cast<GLfloat>(c[0]), static_cast<GLfloat>(c[1]), static_cast<GLfloat>(c[2]),
                              static_cast<GLfloat>(c[3])};

    // The scene pass: into the output, or into the bloom's scene colour and source.
    if (frame.bloom) {
        // Two attachments, the scene colour and the bloom source; the second is cleared to
        // transparent black below rather than to the background.
        gl::bind_output(bloom.scene_view(), 2, w, h);
    } else {
        gl::bind_output(output_fbo, 1, w, h);
    }
    glClearBufferfv(GL_COLOR, 0, clear);
    if (frame.bloom) {
        const GLfloat nothing[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        glClearBufferfv(GL_COLOR, 1, nothing);
    }
    if (timer) timer->stamp_begin();
    quad_renderer_.draw_range(target, 0, static_cast<std::uint32_t>(split_));
    // The 3-D keys between the two quad ranges; back faces are culled only for
    // them (the key draw turns culling off again for the quads).
    keys_.draw(key_target);
    quad_renderer_.draw_range(target, static_cast<std::uint32_t>(split_), quad_renderer_.count());

    if (frame.bloom) {
        // With bloom, the timer goes to bloom.encode instead of being stamped here.
        bloom.encode(output_fbo, timer);
    } else if (timer) {
        timer->stamp_end();
    }
    // Once per frame, unless the driver already reports each error as it happens.
    if (!debug_callback_) gl::report_errors();
}

}  // namespace render::painter
