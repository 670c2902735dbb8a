#pragma once
// One output of the quad pass or of the 3-D key pass: the pipeline (program and
// vertex array), the pass's uniform buffer and the output flags. Owns its GL
// objects; create and destroy it with the same GL context current.

#include <cstddef>
#include <cstdint>

namespace render::keys {

class KeyTarget {
public:
    KeyTarget() = default;
    // Takes ownership of the program, the vertex array and the uniform buffer.
    KeyTarget(unsigned program, unsigned vao, unsigned uniforms, std::size_t uniform_size,
              std::uint32_t flags, std::uint32_t outputs);
    KeyTarget(KeyTarget&& other) noexcept;
    KeyTarget& operator=(KeyTarget&& other) noexcept;
    KeyTarget(const KeyTarget&) = delete;
    KeyTarget& operator=(const KeyTarget&) = delete;
    ~KeyTarget();

    unsigned program() const { return program_; }
    unsigned vao() const { return vao_; }
    // The uniform buffer, bound at uniform block binding 0 when the pipeline is set.
    unsigned uniforms() const { return uniforms_; }
    std::size_t uniform_size() const { return uniform_size_; }
    // LINEAR_OUTPUT (1) and PREMULTIPLY (2).
    std::uint32_t flags() const { return flags_; }
    // 1 for a direct target, 2 for a scene target (colour and bloom source).
    std::uint32_t outputs() const { return outputs_; }

    // Rewrites the uniform block (at most uniform_size() bytes).
    void write_uniforms(const void* data, std::size_t size) const;

private:
    void release();
    unsigned program_ = 0, vao_ = 0, uniforms_ = 0;
    std::size_t uniform_size_ = 0;
    std::uint32_t flags_ = 0, outputs_ = 1;
};

}  // namespace render::keys
