#include "render/particles.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "render/quads.hpp"

using render::particles::Emitter;
using render::particles::Particle;
using render::particles::Particles;

namespace {

Emitter white_key_emitter(std::uint8_t velocity = 127) {
    Emitter e;
    e.color = {0.5f, 0.25f, 1.0f, 0.8f};
    e.x = 100.0f;
    e.y = 500.0f;
    e.width = 20.0f;
    e.unit = 20.0f;
    e.height = 500.0f;
    e.velocity = velocity;
    return e;
}

}  // namespace

TEST(Particles, GeneratorFollowsXorshiftStarFromTheFixedSeed) {
    // Reference values from an independent 64-bit evaluation of the generator.
    Particles p;
    const float expected[] = {0.052790820598602295f, 0.33112025260925293f, 0.6573173403739929f,
                              0.48996037244796753f, 0.5658086538314819f, 0.6168031096458435f,
                              0.8335914611816406f};
    for (float v : expected) EXPECT_EQ(p.next_random(), v);
    for (int i = 0; i < 7; ++i) p.next_random();
    EXPECT_EQ(p.rng, 0xf10ddc821b9ed161ull);
}

TEST(Particles, PlumeParticleFromTheFirstSevenNumbers) {
    Particles p;
    p.emit_n(white_key_emitter(), 1);
    ASSERT_EQ(p.items.size(), 1u);
    const Particle& q = p.items[0];
    EXPECT_FLOAT_EQ(q.origin_x, 101.05581641f);
    EXPECT_EQ(q.origin_y, 500.0f);
    EXPECT_FLOAT_EQ(q.travel, 224.66803789f);
    EXPECT_FLOAT_EQ(q.sway, 2.51707745f);
    EXPECT_FLOAT_EQ(q.radius, 3.18072392f);
    EXPECT_FLOAT_EQ(q.life, 0.83158815f);
    EXPECT_FLOAT_EQ(q.phase, 3.87548824f);
    EXPECT_FLOAT_EQ(q.frequency, 0.91679573f);
    EXPECT_EQ(q.age, 0.0f);
    EXPECT_EQ(q.color, white_key_emitter().color);
    EXPECT_FALSE(q.flame);
    Particles seven_steps;
    for (int i = 0; i < 7; ++i) seven_steps.next_random();
    EXPECT_EQ(p.rng, seven_steps.rng);
}

TEST(Particles, FlameStyleNarrowsSpreadAndKeepsItsStyle) {
    Particles p;
    p.flame = true;
    p.emit_n(white_key_emitter(0), 200);
    p.flame = false;  // a theme switching style leaves existing particles alone
    for (const Particle& q : p.items) {
        EXPECT_TRUE(q.flame);
        // Half the key width, centred: 105..115.
        EXPECT_GE(q.origin_x, 105.0f);
        EXPECT_LT(q.origin_x, 115.0f);
        // Velocity 0 halves the energy; flame travel is (1 + 0.4 + 1.2u - 1) * 1.2 * 0.5 * 500 * 0.5.
        EXPECT_GE(q.travel, 0.4f * 1.2f * 0.5f * 500.0f * 0.5f - 1e-3f);
        EXPECT_LE(q.travel, 1.6f * 1.2f * 0.5f * 500.0f * 0.5f + 1e-3f);
        EXPECT_LE(std::abs(q.sway), 0.2f * 0.4f * 20.0f * 0.5f + 1e-4f);
        EXPECT_GE(q.frequency, 2.0f);
        EXPECT_LT(q.frequency, 4.0f);
    }
    // Both signs of sway appear.
    bool left = false, right = false;
    for (const Particle& q : p.items) (q.sway < 0 ? left : right) = true;
    EXPECT_TRUE(left && right);
}

TEST(Particles, CapStopsEmissionWithoutDrawingNumbers) {
    Particles p;
    p.max = 3;
    p.emit_n(white_key_emitter(), 2);
    const auto state = p.rng;
    p.emit_n(white_key_emitter(), 5);
    EXPECT_EQ(p.items.size(), 3u);
    Particles ref;
    for (int i = 0; i < 21; ++i) ref.next_random();
    EXPECT_EQ(p.rng, ref.rng);
    EXPECT_NE(p.rng, state);
    p.emit_n(white_key_emitter(), 1);
    EXPECT_EQ(p.items.size(), 3u);
    EXPECT_EQ(p.rng, ref.rng);
}

TEST(Particles, AgeingRemovesBySwappingWithTheLast) {
    Particles p;
    for (float life : {0.5f, 2.0f, 3.0f, 0.25f, 4.0f}) {
        Particle q;
        q.life = life;
        q.radius = life;  // tag
        p.items.push_back(q);
    }
    p.age(0.5f);
    // Slot 0 (life 0.5) dies and takes the last (4.0); slot 3 (0.25) dies and is the end.
    ASSERT_EQ(p.items.size(), 3u);
    EXPECT_EQ(p.items[0].radius, 4.0f);
    EXPECT_EQ(p.items[1].radius, 2.0f);
    EXPECT_EQ(p.items[2].radius, 3.0f);
    for (const Particle& q : p.items) EXPECT_EQ(q.age, 0.5f);  // the moved one aged exactly once

    // A negative dt ages backwards; nothing dies.
    p.age(-1.0f);
    EXPECT_EQ(p.items.size(), 3u);
    EXPECT_EQ(p.items[0].age, -0.5f);

    // Age equal to life removes.
    p.age(2.5f);
    ASSERT_EQ(p.items.size(), 2u);
}

TEST(Particles, SpritesFollowTheStyleCurves) {
    using render::quads::Instance;
    struct Case {
        bool flame;
        float age;
        std::array<float, 2> pos, size;
        float alpha, whiten;
    };
    // One particle: origin (100, 500), travel 200, sway 10, phase 0, frequency 1,
    // life 1.6, radius 5, colour alpha 0.5.
    const Case cases[] = {
        // Plume at birth: a 6 x 6 wisp 0.3 of its height above the origin, x unswayed.
        {false, 0.0f, {97.0f, 498.2f}, {6.0f, 6.0f}, 0.5f, 1.0f},
        // Plume at t = 1.5: progress 1.8, stretch 2.6, w = 15; a = 0.25 fades alpha.
        {false, 1.2f, {100.0f + std::sin(3.0f * std::numbers::pi_v<float>) * 10.0f - 7.5f,
                       500.0f - 360.0f - 0.3f * 39.0f}, {15.0f, 39.0f},
         (0.25f / 0.4f) * (0.25f / 0.4f) * 0.5f, 0.25f},
        // Flame at birth: 10 x 10 spark, flicker sin(0) = 0 gives 0.8 of the alpha.
        {true, 0.0f, {95.0f, 497.0f}, {10.0f, 10.0f}, 0.8f * 0.5f, 1.0f},
        // Flame at t = 1.5: h = 1.6; wob = sin(3 pi); flicker sin(30).
        {true, 1.2f, {100.0f + 10.0f * std::sin(1.5f * 2.0f * std::numbers::pi_v<float>) - 5.0f,
                      500.0f - 320.0f - 3.0f}, {10.0f, 10.0f},
         (0.25f / 0.4f) * (0.25f / 0.4f) * (1.0f - 0.4f * (0.5f + 0.5f * std::sin(30.0f))) * 0.5f, 1.0f},
    };
    for (const Case& c : cases) {
        Particles p;
        Particle q;
        q.origin_x = 100.0f;
        q.origin_y = 500.0f;
        q.travel = 200.0f;
        q.sway = 10.0f;
        q.frequency = 1.0f;
        q.life = 1.6f;
        q.radius = 5.0f;
        q.age = c.age;
        q.color = {0.1f, 0.2f, 0.3f, 0.5f};
        q.flame = c.flame;
        p.items.push_back(q);
        std::vector<Instance> out;
        p.build(out);
        ASSERT_EQ(out.size(), 1u);
        const Instance& s = out[0];
        SCOPED_TRACE(testing::Message() << "flame " << c.flame << " age " << c.age);
        EXPECT_EQ(s.kind, render::quads::SPRITE);
        EXPECT_NEAR(s.pos[0], c.pos[0], 1e-3f);
        EXPECT_NEAR(s.pos[1], c.pos[1], 1e-3f);
        EXPECT_NEAR(s.size[0], c.size[0], 1e-3f);
        EXPECT_NEAR(s.size[1], c.size[1], 1e-3f);
        EXPECT_NEAR(s.color[3], c.alpha, 1e-5f);
        EXPECT_EQ(s.color[0], 0.1f);
        EXPECT_NEAR(s.shape[0], c.whiten, 1e-6f);
    }
}

TEST(Particles, LifeOfZeroDrawsTransparent) {
    Particles p;
    Particle q;
    q.life = 0.0f;
    q.color = {1, 1, 1, 1};
    for (bool flame : {false, true}) {
        q.flame = flame;
        p.items = {q};
        std::vector<render::quads::Instance> out;
        p.build(out);
        EXPECT_EQ(out.at(0).color[3], 0.0f) << flame;
    }
}
