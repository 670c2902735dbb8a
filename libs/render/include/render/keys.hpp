#pragma once
// 3-D key renderer: the five key models packed into one vertex and one index
// buffer, a growable buffer of per-key instances, and the embedded key shader
// (shaders/keys.glsl). One instanced, indexed draw per key model. Needs a current
// GL 3.3 core context.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "render/key_target.hpp"
#include "render/scene.hpp"

namespace render::keys {

// Uniform flag bits (the same values as the quad pass's).
inline constexpr std::uint32_t LINEAR_OUTPUT = 1;
inline constexpr std::uint32_t PREMULTIPLY = 2;

// Direction towards the light in model space: from above, slightly left and in front.
inline constexpr std::array<float, 4> kLight{-0.3f, 1.0f, 0.6f, 0.0f};

// The key pass's uniform block (std140, 32 bytes).
struct Uniforms {
    std::array<float, 2> viewport{};
    std::uint32_t flags = 0;
    std::uint32_t pad = 0;
    std::array<float, 4> light{};
};
static_assert(sizeof(Uniforms) == 32);

// The block the painter writes before each frame's key draw.
Uniforms frame_uniforms(std::uint32_t width, std::uint32_t height, std::uint32_t flags);

// One model inside the shared buffers.
struct Part {
    std::uint32_t first_index = 0;
    std::uint32_t end_index = 0;  // exclusive
    std::int32_t base_vertex = 0;  // added to every index of the model when drawing

    bool operator==(const Part&) const = default;
};

// One key vertex as the GPU reads it (24 bytes).
struct Vertex {
    std::array<float, 3> position{};
    std::array<float, 3> normal{};
};
static_assert(sizeof(Vertex) == 24);

// The five models in model order, packed for upload. The index data is padded
// with one 0 to a whole number of 4-byte words.
struct PackedModels {
    std::vector<Vertex> vertices;
    std::vector<std::uint16_t> indices;
    std::array<Part, 5> parts{};
};
PackedModels pack_models();

// Instance range (start, end) of each model; (0, 0) for a model without
// instances. A range spans from the first to the last instance of its model, so
// the instances must come grouped by model.
using Range = std::pair<std::uint32_t, std::uint32_t>;
std::array<Range, 5> model_ranges(std::span<const scene::KeyInstance> instances);

// The order the models are drawn in. The black keys go first: without a depth
// test, a black key's front face (hidden behind the front part of the white keys
// beside it) would otherwise be painted over those white keys.
inline constexpr std::array<std::uint32_t, 5> kDrawOrder{4, 0, 1, 2, 3};

class KeyRenderer {
public:
    // Reads the embedded models and uploads them; an instance buffer for 128 keys.
    KeyRenderer();
    KeyRenderer(KeyRenderer&& other) noexcept;
    KeyRenderer& operator=(KeyRenderer&& other) noexcept;
    KeyRenderer(const KeyRenderer&) = delete;
    KeyRenderer& operator=(const KeyRenderer&) = delete;
    ~KeyRenderer();

    // A pipeline for one output: one colour output, or with `scene` the scene
    // colour and the bloom source. flags = 1 if linear + 2 if premultiply.
    // Fails only when the driver rejects the embedded shader.
    std::expected<KeyTarget, std::string> build_target(bool linear, bool premultiply, bool scene) const;

    // Uploads the frame's instances (grouped by model) and records each model's range.
    void prepare(std::span<const scene::KeyInstance> instances);

    // Draws the keys of the last prepare into the bound framebuffer with back faces
    // culled; culling is off again afterwards. Records nothing without instances.
    void draw(const KeyTarget& target) const;

    const std::array<Part, 5>& parts() const { return parts_; }
    std::size_t capacity() const { return capacity_; }
    // Empty until the first prepare, then one range per model.
    const std::vector<Range>& ranges() const { return ranges_; }
    unsigned instance_buffer() const { return instance_buffer_; }

private:
    void release();
    unsigned vertex_buffer_ = 0, index_buffer_ = 0, instance_buffer_ = 0;
    std::array<Part, 5> parts_{};
    std::size_t capacity_ = 0;
    std::vector<Range> ranges_;
};

}  // namespace render::keys
