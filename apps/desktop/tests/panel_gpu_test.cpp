// The panel drawn by the toolkit's GL renderer into a premultiplied target,
// on a headless GL context: the palette lands as the bytes it should.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include <epoxy/gl.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "gltest/context.hpp"
#include "panel_harness.hpp"

namespace {

using Pixel = std::array<int, 4>;

// R, G, B, A of the pixel at (x, y), y from the top.
Pixel at(const gltest::OffscreenTarget& target, int x, int y) {
    std::array<std::uint8_t, 4> p{};
    target.bind();
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(x, static_cast<GLint>(target.height()) - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p.data());
    return {p[0], p[1], p[2], p[3]};
}

}  // namespace

TEST(PanelGpu, PaletteOverATransparentClear) {
#if defined(__SANITIZE_ADDRESS__)
    // The GUI toolkit's GL back end on Mesa's software driver keeps two small
    // blocks past the end of the context, in code the leak checker cannot even
    // name; the panel's own allocations are checked by the tests without GL.
    __lsan::ScopedDisabler driver_allocations;
#endif
    auto context = gltest::Context::create();
    ASSERT_TRUE(context.has_value()) << context.error();
    constexpr int w = 640, h = 400;
    gltest::OffscreenTarget target(w, h);
    {
        panel_test::PanelHarness harness(w, h);
        harness.panel = desktop::panel::Panel();
        harness.panel.set_up(nullptr, 1.0f, true);
        harness.panel.set_screen(w, h);
        harness.open = true;
        harness.run(3);
        const auto* settings = harness.probe.find("area", "settings");
        const auto* card = harness.probe.find("card", "File");
        ASSERT_TRUE(settings && card);

        target.bind();
        glViewport(0, 0, w, h);
        glDisable(GL_SCISSOR_TEST);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        harness.panel.render();
        ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

        // Window fill inside its padding, away from the rounded corners; card
        // fill inside the card's margin.
        EXPECT_EQ(at(target, static_cast<int>(settings->min.x) + 6, 200), (Pixel{18, 20, 26, 235}));
        EXPECT_EQ(at(target, static_cast<int>(card->min.x) + 4, static_cast<int>(card->max.y) - 20),
                  (Pixel{28, 31, 39, 255}));
        // Outside every window the clear stays.
        EXPECT_EQ(at(target, 5, h - 5), (Pixel{0, 0, 0, 0}));
    }
}
