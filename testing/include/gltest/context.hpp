#pragma once
// A headless OpenGL 3.3 core context for tests: EGL on Mesa's surfaceless platform,
// so no X server is needed. It has no default framebuffer; draw into an
// OffscreenTarget. Run with MESA_GL_VERSION_OVERRIDE=3.3 (the GPU test environment
// sets it) so that nothing beyond 3.3 is offered.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace gltest {

class Context {
public:
    // Creates the context and makes it current on the calling thread.
    static std::expected<Context, std::string> create();

    Context(Context&&) noexcept;
    Context& operator=(Context&&) noexcept;
    ~Context();

    // "major.minor" of the current context, as GL reports it.
    std::string version() const;

private:
    struct State;
    explicit Context(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// An RGBA8 texture with a framebuffer around it, bound for drawing by bind().
class OffscreenTarget {
public:
    OffscreenTarget(std::uint32_t width, std::uint32_t height);
    OffscreenTarget(const OffscreenTarget&) = delete;
    OffscreenTarget& operator=(const OffscreenTarget&) = delete;
    ~OffscreenTarget();

    void bind() const;  // binds the framebuffer for drawing and reading
    unsigned texture() const { return texture_; }
    unsigned framebuffer() const { return fbo_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

private:
    unsigned texture_ = 0, fbo_ = 0;
    std::uint32_t width_, height_;
};

}  // namespace gltest
