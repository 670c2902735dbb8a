#pragma once
// Shared set-up of the GPU tests: one headless GL context per test binary, an
// offscreen RGBA8 target, and a top-first BGRA read of it.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <epoxy/gl.h>

#include "gltest/context.hpp"
#include "gltest/png.hpp"

namespace render_test {

// The process-wide context; made current on first use. Null when none can be made.
// It is never destroyed: tearing it down unloads the GL driver before the leak
// check runs, which then cannot name the driver's own allocations.
inline gltest::Context* gl_context() {
    static gltest::Context* const context = []() -> gltest::Context* {
        auto made = gltest::Context::create();
        if (!made) {
            std::fprintf(stderr, "no headless GL context: %s\n", made.error().c_str());
            return nullptr;
        }
        return new gltest::Context(std::move(*made));
    }();
    return context;
}

// Pixels of the bound read framebuffer, rows top first, B, G, R, A.
inline std::vector<std::uint8_t> read_bgra_top_first(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(w) * h * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_BGRA, GL_UNSIGNED_BYTE, rows.data());
    std::vector<std::uint8_t> flipped(rows.size());
    const std::size_t stride = static_cast<std::size_t>(w) * 4;
    for (std::uint32_t y = 0; y < h; ++y) {
        std::copy_n(rows.data() + (h - 1 - y) * stride, stride, flipped.data() + y * stride);
    }
    return flipped;
}

// Where tests put the PNGs of their frames for a person to look at.
inline std::string png_path(const std::string& name) {
    return std::string(NIVRA_BINARY_DIR) + "/frames/" + name + ".png";
}

}  // namespace render_test

#define REQUIRE_GL()                                                    \
    do {                                                                \
        if (render_test::gl_context() == nullptr) FAIL() << "no GL context"; \
    } while (0)
