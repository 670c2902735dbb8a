/*
 * Opens an OpenGL 3.3 core context on Mesa's surfaceless EGL platform and makes it current on the
 * calling thread without any surface, so tests draw only into framebuffers such as
 * OffscreenTarget. Context owns its display and context through the State it points to. A
 * moved-from Context holds no state, so its destructor does nothing. The GL calls here, including
 * version() and every OffscreenTarget method, act on whichever context is current on the thread.
 */
#include "gltest/context.hpp"

#include <cstdio>

#include <epoxy/egl.h>
#include <epoxy/gl.h>

namespace gltest {

struct Context::State {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
};

namespace {

// eglGetError reports and clears the thread's last EGL error, giving for instance "eglInitialize
// failed (EGL error 0x...)". snprintf cuts anything past 63 characters.
std::string egl_error(const char* what) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s failed (EGL error 0x%x)", what, eglGetError());
    return buf;
}

}  // namespace

std::expected<Context, std::string> Context::create() {
    auto state = std::make_unique<State>();
    state->display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (state->display == EGL_NO_DISPLAY) return std::unexpected(egl_error("eglGetPlatformDisplayEXT"));
    EGLint major = 0, minor = 0;
    if (!eglInitialize(state->display, &major, &minor)) return std::unexpected(egl_error("eglInitialize"));
    // From here on, every failure terminates the initialized display before returning.
    if (!eglBindAPI(EGL_OPENGL_API)) {
        eglTerminate(state->display);
        return std::unexpected(egl_error("eglBindAPI"));
    }
    // The default surface type asks for windows, which the surfaceless platform lacks.
    const EGLint config_attribs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (!eglChooseConfig(state->display, config_attribs, &config, 1, &count) || count < 1) {
        eglTerminate(state->display);
        return std::unexpected(egl_error("eglChooseConfig"));
    }
    // Requests version 3.3 of the core profile, with no shared context.
    const EGLint context_attribs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3,
                                      EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                      EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    state->context = eglCreateContext(state->display, config, EGL_NO_CONTEXT, context_attribs);
    if (state->context == EGL_NO_CONTEXT) {
        eglTerminate(state->display);
        return std::unexpected(egl_error("eglCreateContext"));
    }
    if (!eglMakeCurrent(state->display, EGL_NO_SURFACE, EGL_NO_SURFACE, state->context)) {
        eglDestroyContext(state->display, state->context);
        eglTerminate(state->display);
        return std::unexpected(egl_error("eglMakeCurrent"));
    }
    return Context(std::move(state));
}

Context::Context(std::unique_ptr<State> state) : state_(std::move(state)) {}
Context::Context(Context&&) noexcept = default;
// The old state moves into dying, whose destructor unbinds and frees it when the block ends, after
// other's state has been taken. The self check keeps a context from destroying itself.
Context& Context::operator=(Context&& other) noexcept {
    if (this != &other) {
        Context dying(std::move(state_));
        state_ = std::move(other.state_);
    }
    return *this;
}

Context::~Context() {
    if (!state_) return;
    eglMakeCurrent(state_->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(state_->display, state_->context);
    eglTerminate(state_->display);
}

// Queried from the current context; for example, 4 and 6 give "4.6".
std::string Context::version() const {
    GLint major = 0, minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    return std::to_string(major) + "." + std::to_string(minor);
}

// Allocates width × height RGBA8 storage with no initial data, so its contents stay undefined
// until drawn. Using level 0 only with nearest filtering leaves the texture complete without
// mipmaps.
OffscreenTarget::OffscreenTarget(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {
    glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0,
                 GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &fbo_);
    // The framebuffer stays bound when the constructor returns, so drawing that follows goes into
    // it.
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
}

OffscreenTarget::~OffscreenTarget() {
    glDeleteFramebuffers(1, &fbo_);
    glDeleteTextures(1, &texture_);
}

// The viewport is not framebuffer state, so it is set on every bind to cover the whole target.
void OffscreenTarget::bind() const {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glViewport(0, 0, static_cast<GLsizei>(width_), static_cast<GLsizei>(height_));
}

}  // namespace gltest
