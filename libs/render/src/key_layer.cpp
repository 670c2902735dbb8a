#include "render/key_layer.hpp"

#include "render/keyboard.hpp"
#include "render/models.hpp"

namespace render::scene {

namespace kb = render::keyboard;

std::uint32_t key_model(const Scene& scene, unsigned key) {
    if (kb::is_black(key)) return models::kBlack;
    // A notch only where a black key of the drawn range actually stands beside it.
    const bool left = key > 0 && kb::is_black(key - 1) && key - 1 >= scene.key_low;
    const bool right = key <= 126 && kb::is_black(key + 1) && key + 1 <= scene.key_high;
    return (left ? 1u : 0u) | (right ? 2u : 0u);
}

void append_modelled_keys(const Scene& scene, const Layout& layout, const std::array<KeyLight, 128>& lit,
                          std::vector<KeyInstance>& out) {
    const float kw = layout.key_width;
    const float kbh = layout.keyboard_height;
    // The models measure 23.5 mm across a white key (its pitch), 151 mm along it
    // and 20 mm up; black keys shrink by the same factors.
    const float sx = kw / 23.5f;
    const float sy = 0.85f * kbh / 151.0f;
    const float sz = 0.15f * kbh / 20.0f;
    if (scene.key_low > scene.key_high) return;

    std::array<std::uint8_t, 128> model{};
    for (unsigned p = scene.key_low; p <= scene.key_high; ++p) model[p] = static_cast<std::uint8_t>(key_model(scene, p));

    for (std::uint32_t m = 0; m < models::kModelCount; ++m) {
        const float head = model_head_centre(m);
        for (unsigned p = scene.key_low; p <= scene.key_high; ++p) {
            if (model[p] != m) continue;
            const kb::KeyShape shape = kb::key_shape(scene.key_low, p);
            const float centre = shape.x + (shape.black ? kb::kBlackHalf : 0.5f);
            const Color& base = shape.black ? scene.black_key : scene.white_key;
            Color color = base;
            float angle = 0.0f;
            if (lit[p].on) {
                angle = kLitAngle;
                Color c = lit[p].color;
                if (shape.black) {
                    for (int i = 0; i < 3; ++i) c[i] = c[i] * (1.0f - scene.black_flood_darken);
                }
                // The key moves 55 % of the way towards the note colour; alpha stays.
                for (int i = 0; i < 3; ++i) color[i] = base[i] + (c[i] - base[i]) * 0.55f;
            }
            out.push_back(KeyInstance{{centre * kw - head * sx, layout.keyboard_top}, {sx, sy, sz}, angle, color, m});
        }
    }
}

}  // namespace render::scene
