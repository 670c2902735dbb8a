/*
 * Holds a frame's quad instances in one GL array buffer and draws ranges of them as instanced
 * quads. prepare() uploads the instances, growing the buffer to a power of two when they no longer
 * fit. build_target() makes a program and a vertex array whose five attributes advance once per
 * instance. draw_range() re-points those attributes at its first instance and draws six vertices
 * for each. Every target built from one renderer reads that renderer's buffer, so prepare() must
 * precede draw_range() in each frame.
 */
#include "render/quads.hpp"

#include <bit>
#include <utility>

#include <epoxy/gl.h>
#include <spdlog/spdlog.h>

#include "base/log.hpp"

#include "gl_util.hpp"

namespace render::shaders {
extern const char quads_glsl[];
}

namespace render::quads {

namespace {

constexpr std::size_t kInitialCapacity = 1024;
constexpr GLsizei kStride = sizeof(Instance);

std::shared_ptr<spdlog::logger> logger() {
    static const auto log = base::log::named("render::quads");
    return log;
}

// Points the instance attributes at `first`: GL 3.3 has no base instance, so each
// range re-points the attributes at its first byte.
void point_attributes(GLuint buffer, std::uint32_t first) {
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    // The attribute pointers capture the buffer bound here and are stored in the currently bound
    // vertex array; for first = 10, every attribute starts 10 instances into the buffer.
    const auto base = static_cast<std::uintptr_t>(first) * sizeof(Instance);
    auto at = [base](std::size_t offset) { return reinterpret_cast<const void*>(base + offset); };
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, kStride, at(offsetof(Instance, pos)));
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, kStride, at(offsetof(Instance, size)));
    glVertexAttribPointer(2, 4, GL_FLOAT, GL_FALSE, kStride, at(offsetof(Instance, color)));
    // The integer variant passes kind to the shader as an unsigned integer instead of converting
    // it to float.
    glVertexAttribIPointer(3, 1, GL_UNSIGNED_INT, kStride, at(offsetof(Instance, kind)));
    glVertexAttribPointer(4, 3, GL_FLOAT, GL_FALSE, kStride, at(offsetof(Instance, shape)));
}

}  // namespace

QuadRenderer::QuadRenderer() : capacity_(kInitialCapacity) {
    logger();  // created once, before the first frame needs it
    glGenBuffers(1, &buffer_);
    glBindBuffer(GL_ARRAY_BUFFER, buffer_);
    // Allocates storage for 1024 instances, left unfilled until prepare().
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(capacity_ * sizeof(Instance)), nullptr,
                 GL_DYNAMIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
}

// The moved-from renderer is left with buffer 0, so its destructor deletes nothing.
QuadRenderer::QuadRenderer(QuadRenderer&& other) noexcept
    : buffer_(std::exchange(other.buffer_, 0)), capacity_(other.capacity_), count_(other.count_) {}

QuadRenderer& QuadRenderer::operator=(QuadRenderer&& other) noexcept {
    if (this != &other) {
        if (buffer_ != 0) glDeleteBuffers(1, &buffer_);
        buffer_ = std::exchange(other.buffer_, 0);
        capacity_ = other.capacity_;
        count_ = other.count_;
    }
    return *this;
}

QuadRenderer::~QuadRenderer() {
    if (buffer_ != 0) glDeleteBuffers(1, &buffer_);
}

std::expected<keys::KeyTarget, std::string> QuadRenderer::build_target(bool linear, bool premultiply,
                                                                       bool scene) const {
    // Scene targets get the define and two outputs, while direct ones get one output.
    auto program = gl::build_program("quads.glsl", shaders::quads_glsl,
                                     scene ? "#define SCENE_OUTPUT 1\n" : "");
    if (!program) return std::unexpected(program.error());
    GLuint vao = 0;
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    for (GLuint location = 0; location < 5; ++location) {
        glEnableVertexAttribArray(location);
        // Divisor 1 makes each attribute step once per instance rather than once per vertex.
        glVertexAttribDivisor(location, 1);
    }
    point_attributes(buffer_, 0);
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    const GLuint uniforms = gl::make_uniform_buffer(sizeof(Uniforms));
    const std::uint32_t flags = (linear ? LINEAR_OUTPUT : 0u) | (premultiply ? PREMULTIPLY : 0u);
    return keys::KeyTarget(*program, vao, uniforms, sizeof(Uniforms), flags, scene ? 2u : 1u);
}

void QuadRenderer::prepare(std::span<const Instance> instances) {
    const std::size_t n = instances.size();
    glBindBuffer(GL_ARRAY_BUFFER, buffer_);
    if (n > capacity_) {
        // Capacity only grows: 1500 instances make it 2048.
        const std::size_t grown = std::bit_ceil(n);
        logger()->info("quads: instance buffer grows {} -> {}", capacity_, grown);
        // Respecifying the store releases the old one; the buffer keeps its name, so
        // the targets' vertex arrays stay valid.
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(grown * sizeof(Instance)), nullptr,
                     GL_DYNAMIC_DRAW);
        capacity_ = grown;
    }
    // With no instances nothing is uploaded and count_ becomes 0, so draw_range draws nothing.
    if (n > 0) {
        glBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(n * sizeof(Instance)), instances.data());
    }
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    count_ = static_cast<std::uint32_t>(n);
}

void QuadRenderer::draw_range(const keys::KeyTarget& target, std::uint32_t start, std::uint32_t end) const {
    // The end is clamped to what was uploaded, and an empty or reversed range returns before
    // touching GL state.
    const std::uint32_t stop = std::min(end, count_);
    if (start >= stop) return;
    gl::set_pipeline_state(gl::Blend::PremultipliedOver, false);
    glUseProgram(target.program());
    glBindBufferBase(GL_UNIFORM_BUFFER, 0, target.uniforms());
    glBindVertexArray(target.vao());
    // This must follow binding the target's vertex array, which is where the new pointers are
    // stored.
    point_attributes(buffer_, start);
    glDrawArraysInstanced(GL_TRIANGLES, 0, 6, static_cast<GLsizei>(stop - start));
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
}

}  // namespace render::quads
