// Pictures of the settings window's look column for each built-in preset, for
// a person to look at: the six cards as the panel draws them at the width of
// one column in a two-column window, each drawn whole into an offscreen target
// on a headless GL context and written as "<preset id>.png".
//
//   look_shots [OUT_DIR]   (default: look-shots in the build folder)

#include <epoxy/gl.h>
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "desktop/panel.hpp"
#include "desktop/panel/columns.hpp"
#include "desktop/panel/ui.hpp"
#include "gltest/context.hpp"
#include "gltest/png.hpp"
#include "themes/pack.hpp"

namespace {

namespace panel = desktop::panel;

constexpr int kWidth = 500;    // about one column of a two-column settings window
constexpr int kHeight = 4000;  // room for every card of the column
constexpr int kMargin = 12;

// Draws the column for one preset and returns its pixels (BGRA, top row
// first), cut just below the last card.
std::vector<std::uint8_t> shoot(const themes::pack::Preset& preset, int& height) {
    panel::Panel p;
    p.set_up(nullptr, 1.0f, true);
    p.set_screen(kWidth, kHeight);
    desktop::settings::Settings settings;
    settings.preset = std::string(preset.id);
    settings.theme = preset.theme;
    desktop::export_::Form form;
    themes::library::Library library;
    panel::Probe probe;
    const auto body = [&](panel::Ui& ui) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("look", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        panel::View view{.settings = settings, .form = form, .library = library};
        (void)panel::look(ui, view);
        ImGui::End();
    };
    for (int i = 0; i < 3; ++i) p.frame(body, &probe);  // the toolkit settles its layout in a pass or two

    float bottom = 0;
    for (const auto* card : probe.all("card")) bottom = std::max(bottom, card->max.y);
    height = std::clamp(static_cast<int>(bottom) + kMargin, 1, kHeight);

    gltest::OffscreenTarget target(kWidth, kHeight);
    target.bind();
    glViewport(0, 0, kWidth, kHeight);
    glDisable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glClearColor(0, 0, 0, 1);  // the scene's default background under the window
    glClear(GL_COLOR_BUFFER_BIT);
    p.render();
    // Row 0 of the target is the bottom of the picture.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(kWidth) * height * 4);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(kWidth) * 4);
    for (int y = 0; y < height; ++y) {
        glReadPixels(0, kHeight - 1 - y, kWidth, 1, GL_BGRA, GL_UNSIGNED_BYTE, row.data());
        std::copy(row.begin(), row.end(), out.begin() + static_cast<std::ptrdiff_t>(y) * kWidth * 4);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path dir = argc > 1 ? argv[1] : NIVRA_LOOK_SHOTS_DIR;
    auto context = gltest::Context::create();
    if (!context) {
        fmt::print(stderr, "look_shots: no headless GL context: {}\n", context.error());
        return 1;
    }
    int failed = 0;
    for (const auto& preset : themes::pack::presets()) {
        int height = 0;
        const auto pixels = shoot(preset, height);
        const auto path = dir / (std::string(preset.id) + ".png");
        if (gltest::write_png_bgra(path, kWidth, static_cast<std::uint32_t>(height), pixels)) {
            fmt::print("{}\n", path.string());
        } else {
            fmt::print(stderr, "look_shots: could not write {}\n", path.string());
            ++failed;
        }
    }
    return failed == 0 ? 0 : 1;
}
