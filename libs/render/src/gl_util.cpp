/*
 * Wraps the GL calls the render passes share. build_program compiles one shader text as both
 * stages and links them. set_pipeline_state and bind_output put the context into the state a draw
 * expects, and make_uniform_buffer allocates uniform storage. watch_errors or report_errors send
 * GL errors to one named logger, a function-local static reached through error_log, so the
 * callback and the polling path write to the same place.
 */
#include "gl_util.hpp"

#include <algorithm>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/log.hpp"

namespace render::gl {

namespace {

// Compiles one stage from two source strings passed with explicit lengths, so neither needs a
// terminating null. On failure the shader is deleted and its info log, prefixed with the name and
// stage, becomes the error.
std::expected<GLuint, std::string> compile(GLenum stage, std::string_view name, std::string_view text,
                                           std::string_view defines) {
    const std::string head = std::string("#version 330 core\n") + std::string(defines) +
                             (stage == GL_VERTEX_SHADER ? "#define VERTEX_SHADER 1\n" : "") + "#line 1\n";
    const char* parts[] = {head.data(), text.data()};
    const GLint lengths[] = {static_cast<GLint>(head.size()), static_cast<GLint>(text.size())};
    GLuint shader = glCreateShader(stage);
    glShaderSource(shader, 2, parts, lengths);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok == GL_TRUE) return shader;
    GLint size = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &size);
    // A reported length of 0 still gets one zeroed byte, so log.data() is a terminated string even
    // when the driver writes nothing.
    std::vector<char> log(static_cast<std::size_t>(size > 0 ? size : 1));
    glGetShaderInfoLog(shader, static_cast<GLsizei>(log.size()), nullptr, log.data());
    glDeleteShader(shader);
    return std::unexpected(std::string(name) + (stage == GL_VERTEX_SHADER ? " (vertex): " : " (fragment): ") +
                           log.data());
}

spdlog::logger& error_log() {
    static const std::shared_ptr<spdlog::logger> log = base::log::named("render::quads");
    return *log;
}

void GLAPIENTRY on_debug_message(GLenum, GLenum, GLuint id, GLenum, GLsizei length, const GLchar* message,
                                 const void*) {
    const std::string_view text = length >= 0 ? std::string_view(message, static_cast<std::size_t>(length))
                                              : std::string_view(message);
    error_log().error("gl: error 0x{:x}: {}", id, text);
}

}  // namespace

std::expected<GLuint, std::string> build_program(std::string_view name, std::string_view text,
                                                 std::string_view defines) {
    auto vs = compile(GL_VERTEX_SHADER, name, text, defines);
    if (!vs) return std::unexpected(vs.error());
    auto fs = compile(GL_FRAGMENT_SHADER, name, text, defines);
    if (!fs) {
        // The vertex shader compiled before the fragment failure is deleted here so it does not
        // outlive the failed build.
        glDeleteShader(*vs);
        return std::unexpected(fs.error());
    }
    GLuint program = glCreateProgram();
    glAttachShader(program, *vs);
    glAttachShader(program, *fs);
    glLinkProgram(program);
    // Detaching and deleting right after the link frees the shader objects; the linked program
    // does not need them, and the link status is read afterwards.
    glDetachShader(program, *vs);
    glDetachShader(program, *fs);
    glDeleteShader(*vs);
    glDeleteShader(*fs);
    GLint ok = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok != GL_TRUE) {
        GLint size = 0;
        glGetProgramiv(program, GL_INFO_LOG_LENGTH, &size);
        std::vector<char> log(static_cast<std::size_t>(size > 0 ? size : 1));
        glGetProgramInfoLog(program, static_cast<GLsizei>(log.size()), nullptr, log.data());
        glDeleteProgram(program);
        return std::unexpected(std::string(name) + " (link): " + log.data());
    }
    // Binding point 0 is where draws attach the uniform buffer with glBindBufferBase; programs
    // without a Uniforms block skip this.
    const GLuint block = glGetUniformBlockIndex(program, "Uniforms");
    if (block != GL_INVALID_INDEX) glUniformBlockBinding(program, block, 0);
    return program;
}

void set_pipeline_state(Blend blend, bool cull_back_faces) {
    if (blend == Blend::Off) {
        glDisable(GL_BLEND);
    } else {
        glEnable(GL_BLEND);
        glBlendEquation(GL_FUNC_ADD);
        // A source factor of one expects colours already multiplied by alpha: result = src + dst *
        // (1 - src alpha), so a source alpha of 0.25 keeps 75 % of the destination.
        glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    }
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    if (cull_back_faces) {
        glEnable(GL_CULL_FACE);
        glFrontFace(GL_CCW);
        glCullFace(GL_BACK);
    } else {
        glDisable(GL_CULL_FACE);
    }
}

GLuint make_uniform_buffer(std::size_t size) {
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_UNIFORM_BUFFER, buffer);
    // A null pointer allocates the store without contents; write_uniforms later fills it with
    // glBufferSubData.
    glBufferData(GL_UNIFORM_BUFFER, static_cast<GLsizeiptr>(size), nullptr, GL_DYNAMIC_DRAW);
    glBindBuffer(GL_UNIFORM_BUFFER, 0);
    return buffer;
}

void bind_output(GLuint fbo, GLsizei colour_buffers, std::uint32_t w, std::uint32_t h) {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    if (fbo != 0) {
        const GLenum attachments[] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
        // The count is clamped to the two attachments listed, so 0 becomes 1 and 3 becomes 2.
        glDrawBuffers(std::clamp<GLsizei>(colour_buffers, 1, 2), attachments);
    } else {
        glDrawBuffer(GL_BACK);
    }
    glViewport(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h));
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_DEPTH_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}


bool watch_errors() {
    error_log();  // made before any callback can need it
    if (!epoxy_has_gl_extension("GL_KHR_debug")) return false;
    glEnable(GL_DEBUG_OUTPUT);
    // Synchronous output makes the callback run inside the failing GL call, on the thread that
    // made it.
    glEnable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
    // Only errors: performance and portability notes would flood the log.
    glDebugMessageControl(GL_DONT_CARE, GL_DONT_CARE, GL_DONT_CARE, 0, nullptr, GL_FALSE);  // gl-check: optional
    glDebugMessageControl(GL_DONT_CARE, GL_DEBUG_TYPE_ERROR, GL_DONT_CARE, 0, nullptr, GL_TRUE);  // gl-check: optional
    glDebugMessageCallback(on_debug_message, nullptr);  // gl-check: optional
    return true;
}

void report_errors() {
    // A bounded loop: a lost context can report an error on every call.
    for (int i = 0; i < 16; ++i) {
        const GLenum err = glGetError();
        if (err == GL_NO_ERROR) return;
        error_log().error("gl: error 0x{:x}", err);
    }
}

}  // namespace render::gl
