#pragma once
// Small GL helpers shared by the library's passes.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <epoxy/gl.h>

namespace render::gl {

// Links a program from one shader text compiled twice, once with VERTEX_SHADER
// defined and once without; `defines` are extra lines put after the version line.
// Binds the uniform block "Uniforms" to binding 0 when the program has it.
std::expected<GLuint, std::string> build_program(std::string_view name, std::string_view text,
                                                 std::string_view defines);

// Sets the state every pipeline bind needs before drawing: blend premultiplied
// "over" on all draw buffers, no depth or stencil or scissor test, all colour
// channels written, and the face culling given.
void set_pipeline_state(bool cull_back_faces);

// Makes a uniform buffer of `size` bytes with no contents yet, rewritten every frame.
GLuint make_uniform_buffer(std::size_t size);

}  // namespace render::gl
