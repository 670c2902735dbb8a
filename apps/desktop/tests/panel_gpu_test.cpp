// The panel drawn by the toolkit's GL renderer into a premultiplied target,
// on a headless GL context: the palette lands as the bytes it should.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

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

        // Window fill inside its padding, away from the rounded corners, and
        // between two cards of its content; card fill inside the card's margin.
        EXPECT_EQ(at(target, static_cast<int>(settings->min.x) + 6, 200), (Pixel{18, 20, 26, 235}));
        EXPECT_EQ(at(target, static_cast<int>(card->min.x) + 20, static_cast<int>(card->max.y) + 8),
                  (Pixel{18, 20, 26, 235}));
        EXPECT_EQ(at(target, static_cast<int>(card->min.x) + 4, static_cast<int>(card->max.y) - 20),
                  (Pixel{28, 31, 39, 255}));
        // Outside every window the clear stays.
        EXPECT_EQ(at(target, 5, h - 5), (Pixel{0, 0, 0, 0}));
    }
}

namespace {

// A whole target read back, RGBA, bottom row first as GL keeps it.
struct Image {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    // The largest difference of one channel between this image and `o` at
    // (x, y), y from the top.
    int differs(const Image& o, int x, int y) const {
        const std::size_t i = (static_cast<std::size_t>(height - 1 - y) * width + x) * 4;
        int d = 0;
        for (std::size_t c = 0; c < 4; ++c) d = std::max(d, std::abs(rgba[i + c] - o.rgba[i + c]));
        return d;
    }
};

// The settings window with every slider of both columns drawn and enabled:
// live input (Latency), both label sections, the ambient rows and the colour
// fade's count switched on.
struct AllSliders : panel_test::SettingsWindow {
    AllSliders() {
        panel = desktop::panel::Panel();
        panel.set_up(nullptr, 1.0f, true);
        panel.set_screen(1280.0f, 3000.0f);
        live = true;
        themes::Theme& t = settings.theme;
        t.notes.labels.show = t.keyboard.labels.show = true;
        t.ambient.in_window = t.ambient.in_export = true;
        t.colors.gradient = true;
        run(3);
    }

    // One pass drawn without the texts, the slider handles or both, rendered
    // over a transparent clear and read back.
    Image shoot(gltest::OffscreenTarget& target, bool texts, bool handles) {
        const auto whole = body;
        body = [&](desktop::panel::Ui& ui) {
            const ImVec4 none(0, 0, 0, 0);
            int pushed = 0;
            if (!texts) {
                ImGui::PushStyleColor(ImGuiCol_Text, none);
                ++pushed;
            }
            if (!handles) {
                ImGui::PushStyleColor(ImGuiCol_SliderGrab, none);
                ImGui::PushStyleColor(ImGuiCol_SliderGrabActive, none);
                pushed += 2;
            }
            whole(ui);
            ImGui::PopStyleColor(pushed);
        };
        run();
        body = whole;
        Image image{static_cast<int>(target.width()), static_cast<int>(target.height()), {}};
        image.rgba.resize(static_cast<std::size_t>(image.width) * image.height * 4);
        target.bind();
        glViewport(0, 0, image.width, image.height);
        glDisable(GL_SCISSOR_TEST);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        panel.render();
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, image.width, image.height, GL_RGBA, GL_UNSIGNED_BYTE, image.rgba.data());
        return image;
    }

    // Drags every slider past its left (or right) end, one after the other:
    // pressed near the end it goes to, so that "Highest" never passes below
    // "Lowest" on the way (which would pull "Lowest" along), moved past that
    // end in one step, and let go there. The release's pass shows where the
    // next slider lies.
    void drag_all(bool to_max) {
        for (std::size_t i = 0;; ++i) {
            const auto sliders = probe.all("slider");
            if (i >= sliders.size()) return;
            const desktop::panel::Control& s = *sliders[i];
            const float y = s.center().y;
            const ImVec2 near(to_max ? s.max.x - 3 : s.min.x + 3, y), past(to_max ? s.max.x + 60 : s.min.x - 60, y);
            move(near);
            feed(desktop::panel::ButtonChanged{0, true});
            run();
            move(past);
            feed(desktop::panel::ButtonChanged{0, false});
            run();
        }
    }
};

// Where a slider's value text lies over its handle: pixels the text covers
// well, on pixels the handle covers, read from passes drawn with and without
// each of them.
struct Overlap {
    int pixels = 0;      // text over handle
    int unreadable = 0;  // of those, the ones the text leaves (nearly) as the handle is
    float left = 1e9f, right = -1e9f;  // where the handle's pixels begin and end
};

Overlap overlap(const desktop::panel::Control& s, const Image& all, const Image& no_text, const Image& no_handle,
                const Image& neither) {
    Overlap o;
    for (int y = static_cast<int>(s.min.y); y < static_cast<int>(s.max.y); ++y) {
        for (int x = static_cast<int>(s.min.x); x < static_cast<int>(s.max.x); ++x) {
            const bool handle = no_text.differs(neither, x, y) > 24;
            if (handle) {
                o.left = std::min(o.left, static_cast<float>(x));
                o.right = std::max(o.right, static_cast<float>(x + 1));
            }
            const bool glyph = no_handle.differs(neither, x, y) > 100;
            if (!handle || !glyph) continue;
            ++o.pixels;
            if (all.differs(no_text, x, y) < 48) ++o.unreadable;
        }
    }
    return o;
}

}  // namespace

// Every slider of the session and look cards at its default, its minimum and
// its maximum: wherever the value's text lies over the handle, the text's
// pixels stand out from the handle's.
TEST(PanelGpu, SliderValuesStayReadableOverTheirHandles) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan::ScopedDisabler driver_allocations;  // as above
#endif
    auto context = gltest::Context::create();
    ASSERT_TRUE(context.has_value()) << context.error();
    gltest::OffscreenTarget target(1280, 3000);
    AllSliders h;
    int text_over_handle = 0;
    for (const std::string_view state : {"default", "minimum", "maximum"}) {
        if (state == "minimum") h.drag_all(false);
        if (state == "maximum") h.drag_all(true);
        const Image all = h.shoot(target, true, true);
        const Image no_text = h.shoot(target, false, true);
        const Image no_handle = h.shoot(target, true, false);
        const Image neither = h.shoot(target, false, false);
        for (const desktop::panel::Control* s : h.probe.all("slider")) {
            SCOPED_TRACE(fmt::format("{} at its {}: \"{}\"", s->path, state, s->label));
            ASSERT_TRUE(s->enabled);
            ASSERT_LE(s->max.y, 3000.0f);
            const Overlap o = overlap(*s, all, no_text, no_handle, neither);
            EXPECT_EQ(o.unreadable, 0) << "of " << o.pixels << " text pixels over the handle";
            // The drags took the handle to the end.
            if (state == "minimum") {
                EXPECT_LE(o.left, s->min.x + 4);
            } else if (state == "maximum") {
                EXPECT_GE(o.right, s->max.x - 4);
            }
            text_over_handle += o.pixels;
        }
    }
    // The defaults put several values under their handles (Rim light, Core,
    // Volume, ...): the check above has met the case.
    EXPECT_GT(text_over_handle, 0);
}
