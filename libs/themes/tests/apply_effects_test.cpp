// Copying a theme's particle and bloom settings into a painter made in a
// headless GL context.
#include <gtest/gtest.h>

#include <cstdio>

#include "gltest/context.hpp"
#include "render/painter.hpp"
#include "render/particles.hpp"
#include "themes/pack.hpp"
#include "themes/theme.hpp"

namespace {

// Returns one GL context shared by every test in the process, made on the first call and never
// deleted. If creation fails, it prints the reason to stderr and returns null. Each test asserts
// non-null, so a machine without headless GL fails the test instead of crashing.
gltest::Context* gl() {
    // A function-local static runs this lambda only once. A failed creation is cached as null too,
    // so later calls never retry.
    static gltest::Context* const context = []() -> gltest::Context* {
        auto made = gltest::Context::create();
        if (!made) {
            std::fprintf(stderr, "no headless GL context: %s\n", made.error().c_str());
            return nullptr;
        }
        return new gltest::Context(std::move(*made));  // kept: see render's GPU tests
    }();
    return context;
}

}  // namespace

TEST(ApplyEffects, WritesParticleAndBloomSettingsOnly) {
    // The context must exist before the painter is created. This assertion stops the test before
    // it touches any GL state.
    ASSERT_NE(gl(), nullptr);
    auto painter = render::painter::Painter::create(false, false);
    ASSERT_TRUE(painter) << painter.error();

    // A live particle and the generator state must survive the copy.
    render::particles::Particle alive;
    alive.age = 0.25f;
    alive.flame = false;
    painter->particles.items.push_back(alive);
    const std::uint64_t rng = painter->particles.rng;
    const std::size_t split = painter->split();
    const float clock = painter->clock();

    // The result of find is dereferenced unchecked, so the built-in "flame" preset must exist. The
    // count, rate, rise, curl, size and life checked below are not set here, so they come through
    // from that preset.
    themes::Theme t = themes::pack::find("flame")->theme;
    t.particles.style = themes::ParticleStyle::Flame;
    t.particles.rise_vary = 0.25f;
    t.particles.curl_vary = 0.5f;
    t.particles.size_vary = 0.75f;
    // Zero is a legal variation. The check below expects it to be copied as 0, not replaced by a
    // default.
    t.particles.life_vary = 0.0f;
    t.bloom = {0.28f, 1.2f};
    t.apply_effects(*painter);

    const auto& p = painter->particles;
    // The Flame style reaches the painter as the flame flag; the default style (plume) gives false
    // further down.
    EXPECT_TRUE(p.flame);
    EXPECT_EQ(p.count, 40u);
    EXPECT_EQ(p.rate, 100.0f);
    EXPECT_EQ(p.rise, 0.85f);
    EXPECT_EQ(p.curl, 1.3f);
    EXPECT_EQ(p.size, 0.3f);
    EXPECT_EQ(p.life, 1.5f);
    EXPECT_EQ(p.rise_vary, 0.25f);
    EXPECT_EQ(p.curl_vary, 0.5f);
    EXPECT_EQ(p.size_vary, 0.75f);
    EXPECT_EQ(p.life_vary, 0.0f);
    EXPECT_EQ(painter->bloom.threshold, 0.28f);
    EXPECT_EQ(painter->bloom.strength, 1.2f);

    // The particle pushed earlier still has its own flame flag false and its age of 0.25. Changing
    // the style therefore affects new particles only.
    ASSERT_EQ(p.items.size(), 1u);
    EXPECT_FALSE(p.items[0].flame);
    EXPECT_EQ(p.items[0].age, 0.25f);
    EXPECT_EQ(p.rng, rng);
    EXPECT_EQ(painter->split(), split);
    EXPECT_EQ(painter->clock(), clock);

    // Back to the defaults: the plume style and the creation values.
    themes::Theme{}.apply_effects(*painter);
    EXPECT_FALSE(painter->particles.flame);
    EXPECT_EQ(painter->particles.count, 30u);
    EXPECT_EQ(painter->bloom.threshold, 0.3f);
    EXPECT_EQ(painter->bloom.strength, 0.9f);
}
