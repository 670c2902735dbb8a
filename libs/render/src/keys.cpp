/*
 * Draws the piano keys as instanced meshes. pack_models puts the embedded key models into one
 * vertex array and one 16-bit index array, with a part per model, and KeyRenderer uploads them
 * once beside a growable instance buffer. build_target makes a program and vertex array over those
 * shared buffers. prepare uploads a frame's instances and records each model's instance range, and
 * draw issues one instanced draw per model with a target, so prepare must run first in each frame.
 */
#include "render/keys.hpp"

#include <bit>
#include <cstddef>
#include <utility>

#include <epoxy/gl.h>

#include "gl_util.hpp"
#include "render/models.hpp"

namespace render::shaders {
extern const char keys_glsl[];
}

namespace render::keys {

namespace {

constexpr std::size_t kInitialCapacity = 128;
// The strides are the struct sizes, so the attribute layout follows the C++ structs' offsets and
// padding.
constexpr GLsizei kInstanceStride = sizeof(scene::KeyInstance);
constexpr GLsizei kVertexStride = sizeof(Vertex);

// Points the per-instance attributes at instance `first`: GL 3.3 has no base
// instance, so each model's range re-points them at its first byte.
void point_instances(GLuint buffer, std::uint32_t first) {
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    // The offset is in bytes: first = 3 points every instance attribute 3 * sizeof(KeyInstance)
    // bytes into the buffer.
    const auto base = static_cast<std::uintptr_t>(first) * sizeof(scene::KeyInstance);
    auto at = [base](std::size_t offset) { return reinterpret_cast<const void*>(base + offset); };
    glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, kInstanceStride, at(offsetof(scene::KeyInstance, origin)));
    glVertexAttribPointer(3, 3, GL_FLOAT, GL_FALSE, kInstanceStride, at(offsetof(scene::KeyInstance, scale)));
    glVertexAttribPointer(4, 1, GL_FLOAT, GL_FALSE, kInstanceStride, at(offsetof(scene::KeyInstance, angle)));
    glVertexAttribPointer(5, 4, GL_FLOAT, GL_FALSE, kInstanceStride, at(offsetof(scene::KeyInstance, color)));
}

}  // namespace

Uniforms frame_uniforms(std::uint32_t width, std::uint32_t height, std::uint32_t flags) {
    return Uniforms{{static_cast<float>(width), static_cast<float>(height)}, flags, 0, kLight};
}

PackedModels pack_models() {
    PackedModels packed;
    for (std::size_t m = 0; m < models::kModelCount; ++m) {
        const models::Mesh mesh = models::embedded_mesh(m);
        Part& part = packed.parts[m];
        part.first_index = static_cast<std::uint32_t>(packed.indices.size());
        part.end_index = part.first_index + static_cast<std::uint32_t>(mesh.indices.size());
        // base_vertex is the model's first vertex in the shared array; if the first model has 300
        // vertices, the second model's index 0 means vertex 300.
        part.base_vertex = static_cast<std::int32_t>(packed.vertices.size());
        for (std::size_t v = 0; v < mesh.positions.size(); ++v) {
            // Each position needs a matching entry in normals at the same index.
            packed.vertices.push_back(Vertex{mesh.positions[v], mesh.normals[v]});
        }
        // Indices stay relative to their model; base_vertex rebases them when drawing.
        packed.indices.insert(packed.indices.end(), mesh.indices.begin(), mesh.indices.end());
    }
    // An odd total gets one padding index so the 16-bit index data fills whole 4-byte words; no
    // part's range includes it, so it is never drawn.
    if (packed.indices.size() % 2 != 0) packed.indices.push_back(0);
    return packed;
}

std::array<Range, 5> model_ranges(std::span<const scene::KeyInstance> instances) {
    std::array<Range, 5> ranges{};
    std::array<bool, 5> seen{};
    for (std::uint32_t i = 0; i < instances.size(); ++i) {
        const std::uint32_t m = instances[i].model;
        if (m >= ranges.size()) continue;  // not a model; drawn by no range
        // A range runs from a model's first instance to one past its last, so each model's
        // instances must be contiguous, as append_modelled_keys emits them; a model with none
        // keeps {0, 0}.
        if (!seen[m]) ranges[m].first = i, seen[m] = true;
        ranges[m].second = i + 1;
    }
    return ranges;
}

KeyRenderer::KeyRenderer() : capacity_(kInitialCapacity) {
    const PackedModels packed = pack_models();
    parts_ = packed.parts;
    glGenBuffers(1, &vertex_buffer_);
    glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer_);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(packed.vertices.size() * sizeof(Vertex)),
                 packed.vertices.data(), GL_STATIC_DRAW);
    glGenBuffers(1, &instance_buffer_);
    glBindBuffer(GL_ARRAY_BUFFER, instance_buffer_);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(capacity_ * sizeof(scene::KeyInstance)), nullptr,
                 GL_DYNAMIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    // The element binding belongs to the bound vertex array: upload with none bound.
    glBindVertexArray(0);
    glGenBuffers(1, &index_buffer_);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, index_buffer_);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(packed.indices.size() * sizeof(std::uint16_t)),
                 packed.indices.data(), GL_STATIC_DRAW);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

KeyRenderer::KeyRenderer(KeyRenderer&& other) noexcept
    : vertex_buffer_(std::exchange(other.vertex_buffer_, 0)), index_buffer_(std::exchange(other.index_buffer_, 0)),
      instance_buffer_(std::exchange(other.instance_buffer_, 0)), parts_(other.parts_), capacity_(other.capacity_),
      ranges_(std::move(other.ranges_)) {}

KeyRenderer& KeyRenderer::operator=(KeyRenderer&& other) noexcept {
    if (this != &other) {
        release();
        vertex_buffer_ = std::exchange(other.vertex_buffer_, 0);
        index_buffer_ = std::exchange(other.index_buffer_, 0);
        instance_buffer_ = std::exchange(other.instance_buffer_, 0);
        parts_ = other.parts_;
        capacity_ = other.capacity_;
        ranges_ = std::move(other.ranges_);
    }
    return *this;
}

KeyRenderer::~KeyRenderer() { release(); }

void KeyRenderer::release() {
    // The vertex arrays belong to the KeyTargets, so only the three shared buffers are deleted
    // here.
    for (unsigned* buffer : {&vertex_buffer_, &index_buffer_, &instance_buffer_}) {
        if (*buffer != 0) glDeleteBuffers(1, buffer);
        *buffer = 0;
    }
}

std::expected<KeyTarget, std::string> KeyRenderer::build_target(bool linear, bool premultiply, bool scene) const {
    auto program = gl::build_program("keys.glsl", shaders::keys_glsl, scene ? "#define SCENE_OUTPUT 1\n" : "");
    if (!program) return std::unexpected(program.error());
    GLuint vao = 0;
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glBindBuffer(GL_ARRAY_BUFFER, vertex_buffer_);
    glEnableVertexAttribArray(0);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, kVertexStride, reinterpret_cast<const void*>(offsetof(Vertex, position)));
    glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, kVertexStride, reinterpret_cast<const void*>(offsetof(Vertex, normal)));
    // Locations 2 to 5 advance once per instance instead of once per vertex.
    for (GLuint location = 2; location <= 5; ++location) {
        glEnableVertexAttribArray(location);
        glVertexAttribDivisor(location, 1);
    }
    point_instances(instance_buffer_, 0);
    // The vertex array records the element binding, so it is set while the array is bound and
    // cleared only after the array is unbound.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, index_buffer_);
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);

    const GLuint uniforms = gl::make_uniform_buffer(sizeof(Uniforms));
    // `scene` both defines SCENE_OUTPUT in the shader and gives the target two colour outputs
    // instead of one.
    const std::uint32_t flags = (linear ? LINEAR_OUTPUT : 0u) | (premultiply ? PREMULTIPLY : 0u);
    return KeyTarget(*program, vao, uniforms, sizeof(Uniforms), flags, scene ? 2u : 1u);
}

void KeyRenderer::prepare(std::span<const scene::KeyInstance> instances) {
    // Ranges are replaced even when nothing is uploaded, so an empty frame leaves every range
    // empty and draw returns early.
    const auto ranges = model_ranges(instances);
    ranges_.assign(ranges.begin(), ranges.end());
    const std::size_t n = instances.size();
    if (n > capacity_) {
        // Respecifying the store keeps the buffer's name, so the targets' vertex
        // arrays stay valid. The buffer never shrinks.
        capacity_ = std::bit_ceil(n);
        glBindBuffer(GL_ARRAY_BUFFER, instance_buffer_);
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(capacity_ * sizeof(scene::KeyInstance)), nullptr,
                     GL_DYNAMIC_DRAW);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
    }
    if (n > 0) {
        glBindBuffer(GL_ARRAY_BUFFER, instance_buffer_);
        glBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(n * sizeof(scene::KeyInstance)), instances.data());
        glBindBuffer(GL_ARRAY_BUFFER, 0);
    }
}

void KeyRenderer::draw(const KeyTarget& target) const {
    bool any = false;
    // Returning before any state change leaves the context untouched when no model has instances.
    for (const auto& [start, end] : ranges_) any = any || start < end;
    if (!any) return;
    gl::set_pipeline_state(gl::Blend::PremultipliedOver, true);
    glUseProgram(target.program());
    glBindBufferBase(GL_UNIFORM_BUFFER, 0, target.uniforms());
    glBindVertexArray(target.vao());
    for (std::uint32_t m : kDrawOrder) {
        const auto [start, end] = ranges_[m];
        if (start >= end) continue;
        const Part& part = parts_[m];
        point_instances(instance_buffer_, start);
        // The index offset is first_index * 2 bytes because the indices are 16-bit, and
        // base_vertex rebases them into the shared vertex array.
        glDrawElementsInstancedBaseVertex(GL_TRIANGLES, static_cast<GLsizei>(part.end_index - part.first_index),
                                          GL_UNSIGNED_SHORT,
                                          reinterpret_cast<const void*>(std::uintptr_t{part.first_index} * 2),
                                          static_cast<GLsizei>(end - start), part.base_vertex);
    }
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    // Culling belongs to the key draw only: the quads are wound clockwise.
    glDisable(GL_CULL_FACE);
}

}  // namespace render::keys
