#pragma once
// Quad renderer: every two-dimensional element of a frame is one 48-byte instance,
// drawn by the embedded quad shader (shaders/quads.glsl) in one upload and a few
// instanced draws. Needs a current GL 3.3 core context.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "render/key_target.hpp"

namespace render::quads {

// Kind bits: the shading effects of a quad (several may be combined).
inline constexpr std::uint32_t ROUNDED = 1;        // rounded rectangle, shape.x = radius
inline constexpr std::uint32_t RIM = 2;            // lighter rim, shape.y = width
inline constexpr std::uint32_t GRADIENT = 4;       // darkens towards the bottom
inline constexpr std::uint32_t OUTLINE = 8;        // body at a quarter of its opacity
inline constexpr std::uint32_t NO_BLOOM = 16;      // stays out of the bloom source
inline constexpr std::uint32_t LIP = 32;           // darker lip at the bottom (flat white key)
inline constexpr std::uint32_t EDGE = 64;          // lighter top strip, shape.y = height
inline constexpr std::uint32_t FADE = 128;         // opacity falls from top to bottom
inline constexpr std::uint32_t SOFT = 256;         // soft edge, shape.y = softness
inline constexpr std::uint32_t FALLOFF = 512;      // fades at the left and right ends, shape.y = width
inline constexpr std::uint32_t SPRITE = 1024;      // particle, shape.x = spark whiteness
inline constexpr std::uint32_t VIGNETTE = 2048;    // opacity grows towards the corners
inline constexpr std::uint32_t SABER = 4096;       // glow strip band and haze
inline constexpr std::uint32_t FLAT_TOP = 8192;    // square corners on the top half
inline constexpr std::uint32_t FLAT_BOTTOM = 16384;// square corners on the bottom half
inline constexpr std::uint32_t TEXT = 32768;       // glyph, shape = (ink, 0, glyph)

// Uniform flag bits.
inline constexpr std::uint32_t LINEAR_OUTPUT = 1;
inline constexpr std::uint32_t PREMULTIPLY = 2;
inline constexpr std::uint32_t ADDITIVE_SPRITES = 4;

// One quad; also the GPU vertex layout (stride 48, advanced per instance).
struct Instance {
    std::array<float, 2> pos{};    // left, top in pixels
    std::array<float, 2> size{};   // width, height in pixels
    std::array<float, 4> color{};  // sRGB-encoded rgb, straight alpha
    std::uint32_t kind = 0;
    std::array<float, 3> shape{};  // meaning by kind; z is the glow amount except for TEXT

    bool operator==(const Instance&) const = default;
};
static_assert(sizeof(Instance) == 48);

// The quad pass's uniform block (std140, 48 bytes).
struct Uniforms {
    std::array<float, 2> viewport{};
    std::uint32_t flags = 0;
    float time = 0.0f;
    std::array<float, 4> note{};  // gradient, rim_lighten, core, saber_wisps
    std::array<float, 4> key{};   // lip_height, lip_darken, edge_lighten, strip width in px
};
static_assert(sizeof(Uniforms) == 48);

class QuadRenderer {
public:
    // Creates the instance buffer (1024 instances). The GL context must be current.
    QuadRenderer();
    QuadRenderer(QuadRenderer&& other) noexcept;
    QuadRenderer& operator=(QuadRenderer&& other) noexcept;
    QuadRenderer(const QuadRenderer&) = delete;
    QuadRenderer& operator=(const QuadRenderer&) = delete;
    ~QuadRenderer();

    // A pipeline for one output: one colour output, or with `scene` the scene
    // colour and the bloom source. flags = 1 if linear + 2 if premultiply.
    // Fails only when the driver rejects the embedded shader.
    std::expected<keys::KeyTarget, std::string> build_target(bool linear, bool premultiply,
                                                             bool scene) const;

    // Uploads the frame's instances, growing the buffer to a power of two when needed.
    void prepare(std::span<const Instance> instances);

    // Draws instances start..min(end, count) with the target's pipeline into the
    // bound framebuffer; nothing when that range is empty.
    void draw_range(const keys::KeyTarget& target, std::uint32_t start, std::uint32_t end) const;

    std::size_t capacity() const { return capacity_; }
    std::uint32_t count() const { return count_; }
    unsigned instance_buffer() const { return buffer_; }

private:
    unsigned buffer_ = 0;
    std::size_t capacity_ = 0;
    std::uint32_t count_ = 0;
};

}  // namespace render::quads
