// The CPU side of the 3-D keys: the packed models, the instance ranges by model,
// and the modelled keyboard's instances (order, models, scales, origins, colours).

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "render/key_layer.hpp"
#include "render/keyboard.hpp"
#include "render/keys.hpp"
#include "render/models.hpp"
#include "render/quads.hpp"

namespace {

using render::keys::Part;
using render::keys::Range;
using render::scene::KeyInstance;
using render::scene::KeyLight;

TEST(KeyModelsPacked, SharedBuffersHoldAllModelsInOrder) {
    const auto packed = render::keys::pack_models();
    EXPECT_EQ(packed.vertices.size(), 921u);
    EXPECT_EQ(packed.vertices.size() * sizeof(render::keys::Vertex), 22104u);
    EXPECT_EQ(packed.indices.size() * 2, 2772u);
    const std::array<Part, 5> parts{Part{0, 60, 0}, Part{60, 144, 36}, Part{144, 228, 84}, Part{228, 336, 132},
                                    Part{336, 1386, 192}};
    EXPECT_EQ(packed.parts, parts);
    // Indices stay relative to their model: the black key's last index is below its own count.
    const auto black_max = *std::max_element(packed.indices.begin() + 336, packed.indices.end());
    EXPECT_EQ(black_max, 728);
    EXPECT_EQ(packed.vertices[192].position, render::models::embedded_mesh(4).positions[0]);
}

std::vector<KeyInstance> with_models(std::initializer_list<std::uint32_t> models) {
    std::vector<KeyInstance> out;
    for (auto m : models) out.push_back(KeyInstance{{}, {}, 0.0f, {}, m});
    return out;
}

TEST(KeyRanges, FromFirstToLastInstanceOfEachModel) {
    const Range none{0, 0};
    const std::vector<std::pair<std::vector<KeyInstance>, std::array<Range, 5>>> cases = {
        {{}, {none, none, none, none, none}},
        {with_models({0, 0, 1, 3, 3, 3}), {Range{0, 2}, Range{2, 3}, none, Range{3, 6}, none}},
        {with_models({0, 1, 2, 3, 4, 4}), {Range{0, 1}, Range{1, 2}, Range{2, 3}, Range{3, 4}, Range{4, 6}}},
        // Not grouped: the middle instance lies in both ranges.
        {with_models({1, 2, 1}), {none, Range{0, 3}, Range{1, 2}, none, none}},
        // A model index beyond the five belongs to no range.
        {with_models({4, 9}), {none, none, none, none, Range{0, 1}}},
    };
    for (const auto& [instances, expected] : cases) EXPECT_EQ(render::keys::model_ranges(instances), expected);
}

TEST(KeyUniforms, CarryViewportFlagsAndLight) {
    const auto u = render::keys::frame_uniforms(1920, 1080, 3);
    EXPECT_EQ(u.viewport, (std::array<float, 2>{1920.0f, 1080.0f}));
    EXPECT_EQ(u.flags, 3u);
    EXPECT_EQ(u.pad, 0u);
    EXPECT_EQ(u.light, (std::array<float, 4>{-0.3f, 1.0f, 0.6f, 0.0f}));
}

struct ModelledFrame {
    render::scene::Scene scene;
    render::scene::Layout layout;
    std::array<KeyLight, 128> lit{};
    std::vector<KeyInstance> keys;

    explicit ModelledFrame(std::uint32_t w = 1920, std::uint32_t h = 1080) {
        scene.modelled = true;
        layout = scene.layout(w, h, 0.0f);
    }
    void build() {
        keys.clear();
        render::scene::append_modelled_keys(scene, layout, lit, keys);
    }
    const KeyInstance& of_key(unsigned key) const {
        // Instances follow model order; find the key through its x.
        for (const auto& k : keys) {
            const auto shape = render::keyboard::key_shape(scene.key_low, key);
            const float centre = shape.x + (shape.black ? render::keyboard::kBlackHalf : 0.5f);
            const float x = centre * layout.key_width -
                            render::scene::model_head_centre(k.model) * k.scale[0];
            if (k.origin[0] == x && k.model == render::scene::key_model(scene, key)) return k;
        }
        ADD_FAILURE() << "no instance for key " << key;
        return keys.front();
    }
};

TEST(ModelledKeyboard, DefaultRangeOrderAndModels) {
    ModelledFrame f;
    f.build();
    ASSERT_EQ(f.keys.size(), 88u);
    std::array<int, 5> count{};
    for (std::size_t i = 0; i < f.keys.size(); ++i) {
        ++count[f.keys[i].model];
        if (i > 0) {
            EXPECT_LE(f.keys[i - 1].model, f.keys[i].model) << "grouped by model";
        }
    }
    EXPECT_EQ(count, (std::array<int, 5>{1, 15, 15, 21, 36}));
    // Key 108 (C at the top, no C# above it in range) and key 21 (A at the bottom,
    // no G# below it in range) lose their outer notches.
    const std::vector<std::pair<unsigned, std::uint32_t>> models = {
        {108, 0}, {21, 2}, {22, 4}, {23, 1}, {24, 2}, {26, 3}, {28, 1}, {29, 2}, {31, 3}, {33, 3}, {35, 1}, {107, 1}};
    for (auto [key, model] : models) EXPECT_EQ(render::scene::key_model(f.scene, key), model) << key;
    // Within a model the keys ascend.
    for (std::size_t i = 1; i < f.keys.size(); ++i) {
        if (f.keys[i - 1].model == f.keys[i].model) {
            EXPECT_LT(f.keys[i - 1].origin[0], f.keys[i].origin[0]);
        }
    }
}

TEST(ModelledKeyboard, NotchesFollowTheDrawnRange) {
    ModelledFrame f;
    f.scene.key_low = 60;  // C4..E4: C#4 and D#4 inside
    f.scene.key_high = 64;
    f.build();
    std::vector<std::uint32_t> models;
    for (const auto& k : f.keys) models.push_back(k.model);
    EXPECT_EQ(models, (std::vector<std::uint32_t>{1, 2, 3, 4, 4}));  // E, C, D, C#, D#
    f.scene.key_low = f.scene.key_high = 60;  // a lone C has no neighbours in range
    f.build();
    ASSERT_EQ(f.keys.size(), 1u);
    EXPECT_EQ(f.keys[0].model, 0u);
}

TEST(ModelledKeyboard, ScalesOriginsAngleAndColours) {
    ModelledFrame f;
    const render::scene::Color blue{0.38f, 0.65f, 1.0f, 0.85f};
    f.lit[60] = {true, blue};  // a white key
    f.lit[61] = {true, blue};  // a black key
    f.build();
    const float kw = f.layout.key_width, kbh = f.layout.keyboard_height;
    const std::array<float, 3> scale{kw / 23.5f, 0.85f * kbh / 151.0f, 0.15f * kbh / 20.0f};
    for (const auto& k : f.keys) {
        EXPECT_EQ(k.scale, scale);
        EXPECT_EQ(k.origin[1], f.layout.keyboard_top);
    }

    // White key 60 (C, model 2: C# beside it on the right): origin x puts the
    // middle of the model's front end on the key's centre.
    const KeyInstance& c = f.of_key(60);
    EXPECT_EQ(c.model, 2u);
    const float c_x = render::keyboard::key_shape(21, 60).x;
    EXPECT_EQ(c.origin[0], (c_x + 0.5f) * kw - render::scene::model_head_centre(2) * scale[0]);
    EXPECT_EQ(c.angle, 0.043633234f);
    const auto& w = f.scene.white_key;
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(c.color[i], w[i] + (blue[i] - w[i]) * 0.55f);
    EXPECT_EQ(c.color[3], w[3]);

    // Black key 61: the lit colour is darkened first; origin is the black key's centre.
    const KeyInstance& cs = f.of_key(61);
    EXPECT_EQ(cs.model, 4u);
    EXPECT_EQ(cs.origin[0], (render::keyboard::key_shape(21, 61).x + 0.29148936f) * kw);
    const auto& b = f.scene.black_key;
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(cs.color[i], b[i] + (blue[i] * 0.75f - b[i]) * 0.55f);
    EXPECT_EQ(cs.color[3], b[3]);

    // Unlit keys keep the plain key colours and lie flat.
    const KeyInstance& d = f.of_key(62);
    EXPECT_EQ(d.angle, 0.0f);
    EXPECT_EQ(d.color, w);
    EXPECT_EQ(f.of_key(63).color, b);
}

}  // namespace

namespace {

// In the modelled skin the keyboard is 3-D instances only, and the key names
// follow the glow strip (the opaque keys are drawn over everything before it).
TEST(ModelledKeyboard, FrameHasNoFlatKeysAndNamesAfterTheStrip) {
    for (bool modelled : {false, true}) {
        SCOPED_TRACE(modelled ? "modelled" : "flat");
        render::scene::Scene scene;
        scene.modelled = modelled;
        scene.key_labels.show = true;
        std::vector<render::quads::Instance> quads;
        std::vector<KeyInstance> keys{KeyInstance{}};  // emptied by the layout
        const auto layout = scene.build_with_keys({}, 1920, 1080, {}, quads, keys);
        std::size_t first_glyph = quads.size(), glyphs = 0, lip_keys = 0;
        for (std::size_t i = 0; i < quads.size(); ++i) {
            if (quads[i].kind & render::quads::TEXT) {
                first_glyph = std::min(first_glyph, i);
                ++glyphs;
            }
            if (quads[i].kind & render::quads::LIP) ++lip_keys;
        }
        EXPECT_GT(glyphs, 88u);  // every key named
        ASSERT_LT(layout.split, quads.size());
        EXPECT_EQ(quads[layout.split].kind, render::quads::SABER);
        if (modelled) {
            EXPECT_EQ(keys.size(), 88u);
            EXPECT_EQ(lip_keys, 0u);
            EXPECT_EQ(layout.split, 0u);
            EXPECT_EQ(first_glyph, layout.split + 1);  // right after the strip
        } else {
            EXPECT_TRUE(keys.empty());
            EXPECT_EQ(lip_keys, 52u);
            EXPECT_LT(first_glyph, layout.split);
        }
    }
}

}  // namespace
