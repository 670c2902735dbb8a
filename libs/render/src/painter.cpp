#include "render/painter.hpp"

#include <algorithm>
#include <cmath>

#include <epoxy/gl.h>

namespace render::painter {

std::expected<Painter, std::string> Painter::create(bool linear, bool premultiply) {
    quads::QuadRenderer renderer;
    auto direct = renderer.build_target(linear, premultiply, false);
    if (!direct) return std::unexpected(direct.error());
    return Painter(std::move(renderer), std::move(*direct), premultiply);
}

Painter::Painter(quads::QuadRenderer renderer, keys::KeyTarget direct, bool premultiply)
    : quad_renderer_(std::move(renderer)), quad_direct_(std::move(direct)), premultiply_(premultiply) {}

std::vector<quads::Instance>& Painter::build(const scene::Scene& scene, const Frame& frame) {
    quads_.clear();
    clock_ = std::fmod(clock_ + std::max(frame.dt, 0.0f), 3600.0f);
    shading_ = {scene.gradient,     scene.rim_lighten, scene.core,        scene.lip_height,
                scene.lip_darken,   scene.edge_lighten, scene.strip_width, scene.saber_wisps};
    const scene::Layout layout = scene.build_with_keys(frame.views, frame.size[0], frame.size[1], frame.ambient,
                                                       quads_, key_instances_);
    split_ = layout.split;
    shading_[6] *= layout.line_width;
    view_times_.clear();
    for (const scene::TimelineView& view : frame.views) view_times_.push_back(view.time);
    return quads_;
}

quads::Uniforms Painter::quad_uniforms(const Frame& frame, std::uint32_t target_flags) const {
    quads::Uniforms u;
    u.viewport = {static_cast<float>(frame.size[0]), static_cast<float>(frame.size[1])};
    u.flags = target_flags | (frame.clear[3] >= 1.0 ? quads::ADDITIVE_SPRITES : 0u);
    u.time = clock_;
    u.note = {shading_[0], shading_[1], shading_[2], shading_[7]};
    u.key = {shading_[3], shading_[4], shading_[5], shading_[6]};
    return u;
}

void Painter::encode(const Frame& frame, unsigned output_fbo) {
    quad_renderer_.prepare(quads_);
    const keys::KeyTarget& target = quad_direct_;
    const quads::Uniforms u = quad_uniforms(frame, target.flags());
    target.write_uniforms(&u, sizeof u);

    std::array<double, 4> clear = frame.clear;
    if (premultiply_) {
        for (int c = 0; c < 3; ++c) clear[c] *= clear[3];
    }

    // The pass: clear the output, then the quads under the keys and those over them.
    glBindFramebuffer(GL_FRAMEBUFFER, output_fbo);
    glViewport(0, 0, static_cast<GLsizei>(frame.size[0]), static_cast<GLsizei>(frame.size[1]));
    // Clears obey the scissor test and the colour mask, which the GUI leaves changed.
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_DEPTH_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glClearColor(static_cast<GLfloat>(clear[0]), static_cast<GLfloat>(clear[1]), static_cast<GLfloat>(clear[2]),
                 static_cast<GLfloat>(clear[3]));
    glClear(GL_COLOR_BUFFER_BIT);
    quad_renderer_.draw_range(target, 0, static_cast<std::uint32_t>(split_));
    quad_renderer_.draw_range(target, static_cast<std::uint32_t>(split_), quad_renderer_.count());
}

}  // namespace render::painter
