// A look edit made in the settings window of the running shell reaching the
// picture: the background typed into its hex field is the clear colour of the
// next frame, outside the panel.
#include <epoxy/gl.h>
// GLFW after the GL loader.
#include <GLFW/glfw3.h>

#include <array>

#include "desktop/panel/ui.hpp"
#include "window_fixture.hpp"

using namespace window_test;
namespace panel = desktop::panel;
using desktop::Clock;

namespace {

using Pixel = std::array<int, 4>;

class LookWindowTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        auto& g = *app.gpu;
        desktop::window::show(g.window.get());  // frames are read back from a window on screen
        // A plain opaque picture: nothing but the clear colour beside the panel.
        g.settings.particles = false;
        g.settings.bloom = false;
        g.settings.hud = false;
        g.settings.transparent = false;
        g.settings_changed(Clock::now());
        g.panel.open = true;
        g.panel.probe = &probe;
    }
    void TearDown() override {
        app.gpu->panel.probe = nullptr;
        WindowTest::TearDown();
    }

    // One window frame as the frame loop draws it (the panel pass included).
    void frame() {
        for (int tries = 0; tries < 10; ++tries) {
            const auto now = Clock::now();
            if (app.render_frame(now, app.views(now))) return;
        }
        FAIL() << "no frame was presented";
    }

    // One pixel of the frame last presented, (x, y) from the top left. Mesa's
    // software swap copies the back buffer out and leaves it as it was.
    Pixel pixel(int x, int y) {
        std::array<unsigned char, 4> p{};
        glReadBuffer(GL_BACK);
        glReadPixels(x, static_cast<GLint>(app.gpu->config.height) - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p.data());
        return {p[0], p[1], p[2], p[3]};
    }

    const panel::Control* background_field() const {
        for (const auto& c : probe.controls)
            if (c.kind == "edit" && c.path.ends_with("/Colours/Background")) return &c;
        return nullptr;
    }

    void key(int code, bool pressed) {
        desktop::keys::Event e;
        e.code = code;
        e.state = pressed ? desktop::keys::State::Press : desktop::keys::State::Release;
        app.on_key(e);
        frame();  // the panel takes one change of a key per pass
    }

    panel::Probe probe;
};

}  // namespace

TEST_F(LookWindowTest, ABackgroundTypedIntoItsHexFieldIsTheNextFramesClear) {
    auto& g = *app.gpu;
    const int height = static_cast<int>(g.config.height);
    // Left of the settings window (24 points in), above the keyboard.
    const int x = 4, y = height / 4;
    frame();
    frame();
    const auto& bg = g.settings.theme.colors.background;
    const Pixel before{static_cast<int>(bg.r * 255 + 0.5f), static_cast<int>(bg.g * 255 + 0.5f),
                       static_cast<int>(bg.b * 255 + 0.5f), 255};
    ASSERT_EQ(pixel(x, y), before);

    // The Colours card is the last of the column: scroll the window until its
    // first row is well on screen.
    app.on_cursor(g.config.width / 2.0, height / 2.0);
    frame();
    frame();
    for (int i = 0; i < 200; ++i) {
        const panel::Control* field = background_field();
        ASSERT_NE(field, nullptr);
        if (field->max.y < height * 0.8f) break;
        app.on_scroll(0, -1);
        frame();
    }
    const panel::Control* field = background_field();
    ASSERT_NE(field, nullptr);
    ASSERT_LT(field->max.y, height * 0.8f);
    ASSERT_GT(field->min.x, x + 10);

    const ImVec2 at = field->center();
    click(at.x, at.y, [&] { frame(); });
    ASSERT_TRUE(g.panel.wants_keyboard());
    key(GLFW_KEY_LEFT_CONTROL, true);
    key(GLFW_KEY_A, true);
    key(GLFW_KEY_A, false);
    key(GLFW_KEY_LEFT_CONTROL, false);
    for (char c : std::string("#3366CC")) app.on_char(static_cast<char32_t>(c));

    frame();  // the pass that reads the text draws over a frame cleared before it
    const themes::rgba::Rgba typed{0x33 / 255.0f, 0x66 / 255.0f, 0xCC / 255.0f, 1.0f};
    EXPECT_EQ(g.settings.theme.colors.background, typed);
    EXPECT_EQ(pixel(x, y), before);
    frame();
    EXPECT_EQ(pixel(x, y), (Pixel{0x33, 0x66, 0xCC, 255}));
}
