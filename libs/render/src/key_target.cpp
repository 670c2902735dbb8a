/*
 * Owns one key pipeline's GL objects, a program, a vertex array and a uniform buffer, along with
 * the uniform size, flags and output count they were built with. Moves hand the names over and
 * zero them in the source, so only one object deletes them. release deletes whatever is non-zero
 * and the destructor calls it.
 */
#include "render/key_target.hpp"

#include <utility>

#include <epoxy/gl.h>

namespace render::keys {

KeyTarget::KeyTarget(unsigned program, unsigned vao, unsigned uniforms, std::size_t uniform_size,
                     std::uint32_t flags, std::uint32_t outputs)
    : program_(program), vao_(vao), uniforms_(uniforms), uniform_size_(uniform_size), flags_(flags),
      outputs_(outputs) {}

KeyTarget::KeyTarget(KeyTarget&& other) noexcept
    : program_(std::exchange(other.program_, 0)), vao_(std::exchange(other.vao_, 0)),
      uniforms_(std::exchange(other.uniforms_, 0)), uniform_size_(other.uniform_size_),
      flags_(other.flags_), outputs_(other.outputs_) {}

KeyTarget& KeyTarget::operator=(KeyTarget&& other) noexcept {
    if (this != &other) {
        // The current objects are freed before taking the other's, so assignment does not leak
        // them.
        release();
        program_ = std::exchange(other.program_, 0);
        vao_ = std::exchange(other.vao_, 0);
        uniforms_ = std::exchange(other.uniforms_, 0);
        uniform_size_ = other.uniform_size_;
        flags_ = other.flags_;
        outputs_ = other.outputs_;
    }
    return *this;
}

KeyTarget::~KeyTarget() { release(); }

void KeyTarget::release() {
    if (uniforms_ != 0) glDeleteBuffers(1, &uniforms_);
    if (vao_ != 0) glDeleteVertexArrays(1, &vao_);
    if (program_ != 0) glDeleteProgram(program_);
    program_ = vao_ = uniforms_ = 0;
}

void KeyTarget::write_uniforms(const void* data, std::size_t size) const {
    // Writes are cut to the buffer's size, so a larger struct uploads only its first uniform_size_
    // bytes.
    if (size > uniform_size_) size = uniform_size_;
    glBindBuffer(GL_UNIFORM_BUFFER, uniforms_);
    glBufferSubData(GL_UNIFORM_BUFFER, 0, static_cast<GLsizeiptr>(size), data);
    glBindBuffer(GL_UNIFORM_BUFFER, 0);
}

}  // namespace render::keys
