#pragma once
// Small GL helpers shared by the library's passes.

#include <cstddef>
#include <cstdint>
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

// How a pipeline writes its colour: replacing what is there (the bloom passes)
// or premultiplied "over" it (quads and keys).
enum class Blend { Off, PremultipliedOver };

// Sets the state every pipeline bind needs before drawing: the blending given on
// all draw buffers, no depth or stencil or scissor test, all colour channels
// written, and the face culling given.
void set_pipeline_state(Blend blend, bool cull_back_faces);

// Makes a uniform buffer of `size` bytes with no contents yet, rewritten every frame.
GLuint make_uniform_buffer(std::size_t size);

// Binds `fbo` for drawing (0 is the window's back buffer) into its first
// `colour_buffers` colour attachments (1 or 2; the back buffer has one), sets the
// viewport to w x h and turns off what limits a clear and the GUI may have left
// changed: the scissor and depth tests and the colour mask.
void bind_output(GLuint fbo, GLsizei colour_buffers, std::uint32_t w, std::uint32_t h);

// GL errors reach the renderer's log ("render::quads"): where the context has
// KHR_debug, through its callback, synchronously on the thread that made the
// faulty call; returns whether it does. Otherwise report_errors does it.
bool watch_errors();

// Logs and clears every pending GL error flag (the path without KHR_debug).
void report_errors();

}  // namespace render::gl
