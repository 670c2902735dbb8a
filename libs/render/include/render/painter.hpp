#pragma once
// The painter draws one output (the window, or the offscreen frames of an export):
// build() lays a frame out on the processor, encode() issues its GL work into the
// output framebuffer: clear, the quads before the split, the quads after it.
// Needs a current GL 3.3 core context; restores no GL state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "render/key_target.hpp"
#include "render/quads.hpp"
#include "render/scene.hpp"

namespace render::painter {

// The per-frame input of build and encode.
struct Frame {
    std::array<double, 4> clear{0.0, 0.0, 0.0, 1.0};  // sRGB-encoded rgb and alpha
    std::vector<scene::TimelineView> views;            // drawn in this order
    std::array<std::uint32_t, 2> size{0, 0};           // output width, height in pixels
    float dt = 0.0f;                                   // seconds since the previous frame
    scene::Ambient ambient;
    bool bloom = false;
    bool particles = false;
};

class Painter {
public:
    // linear: the output stores linear light (an sRGB target); premultiply: the
    // output expects premultiplied colour. Fails when the driver rejects a shader.
    static std::expected<Painter, std::string> create(bool linear, bool premultiply);

    // Lays the frame out; returns the quad list, to which more quads may be
    // appended before encode (they are drawn after the split, over the keys).
    std::vector<quads::Instance>& build(const scene::Scene& scene, const Frame& frame);

    // Draws the frame into `output_fbo` (0 for the window's default framebuffer).
    void encode(const Frame& frame, unsigned output_fbo);

    std::size_t split() const { return split_; }
    float clock() const { return clock_; }
    const std::vector<scene::KeyInstance>& key_instances() const { return key_instances_; }
    // The quad pass's uniform block as encode writes it for `frame`.
    quads::Uniforms quad_uniforms(const Frame& frame, std::uint32_t target_flags) const;

private:
    Painter(quads::QuadRenderer renderer, keys::KeyTarget direct, bool premultiply);

    std::vector<scene::KeyInstance> key_instances_;
    std::vector<quads::Instance> quads_;
    std::vector<double> view_times_;
    quads::QuadRenderer quad_renderer_;
    keys::KeyTarget quad_direct_;
    std::size_t split_ = 0;
    // gradient, rim_lighten, core, lip_height, lip_darken, edge_lighten,
    // strip width in pixels, saber_wisps
    std::array<float, 8> shading_{0.15f, 0.4f, 0.45f, 0.18f, 0.12f, 0.25f, 3.0f, 0.6f};
    float clock_ = 0.0f;  // seconds, wraps at 3600; drives the animated wisps
    bool premultiply_ = false;
};

}  // namespace render::painter
