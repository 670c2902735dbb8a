#pragma once
// The painter draws one output (the window, or the offscreen frames of an export):
// build() lays a frame out on the processor and ages, spawns and draws the
// particles; encode() issues its GL work. Without bloom the scene pass clears the
// output framebuffer and draws the quads before the split, the 3-D keys, then the
// quads after it.
// With bloom the same pass draws into the bloom's two float textures (scene colour
// and bloom source), and the bloom passes composite the result onto the output.
// Needs a current GL 3.3 core context; restores no GL state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "render/bloom.hpp"
#include "render/key_target.hpp"
#include "render/keys.hpp"
#include "render/particles.hpp"
#include "render/quads.hpp"
#include "render/scene.hpp"
#include "render/timing.hpp"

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
    // GL errors are logged on "render::quads": as they happen where the context
    // has KHR_debug, otherwise once at the end of each encode.
    // With a timer that has a current slot, the scene pass stamps the frame's begin
    // and the last pass (the scene pass, or the bloom composite) its end.
    void encode(const Frame& frame, unsigned output_fbo, timing::GpuTimer* timer = nullptr);

    std::size_t split() const { return split_; }
    float clock() const { return clock_; }
    const std::vector<scene::KeyInstance>& key_instances() const { return key_instances_; }
    // The quad pass's uniform block as encode writes it for `frame`.
    quads::Uniforms quad_uniforms(const Frame& frame, std::uint32_t target_flags) const;

    // The clear colour of the scene pass: with bloom, linear light premultiplied
    // (the bloom textures hold that); otherwise as given, premultiplied when the
    // output wants it.
    std::array<double, 4> clear_colour(const Frame& frame) const;

    // Live particles and their settings, and the bloom with its settings: a theme
    // writes both directly.
    particles::Particles particles;
    bloom::Bloom bloom;

private:
    Painter(keys::KeyRenderer key_renderer, keys::KeyTarget key_direct, keys::KeyTarget key_scene,
            quads::QuadRenderer renderer, keys::KeyTarget direct, keys::KeyTarget scene, bloom::Bloom bloom,
            bool premultiply);

    keys::KeyRenderer keys_;
    std::vector<scene::KeyInstance> key_instances_;
    std::vector<quads::Instance> quads_;
    std::vector<double> view_times_;
    quads::QuadRenderer quad_renderer_;
    keys::KeyTarget quad_direct_;
    keys::KeyTarget quad_scene_;  // writes the scene colour and the bloom source
    keys::KeyTarget key_direct_;
    keys::KeyTarget key_scene_;
    std::size_t split_ = 0;
    // gradient, rim_lighten, core, lip_height, lip_darken, edge_lighten,
    // strip width in pixels, saber_wisps
    std::array<float, 8> shading_{0.15f, 0.4f, 0.45f, 0.18f, 0.12f, 0.25f, 3.0f, 0.6f};
    float clock_ = 0.0f;  // seconds, wraps at 3600; drives the animated wisps
    bool premultiply_ = false;
    bool debug_callback_ = false;  // GL errors arrive through KHR_debug; else checked in encode
};

}  // namespace render::painter
