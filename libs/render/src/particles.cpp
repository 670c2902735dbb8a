#include "render/particles.hpp"

#include <cmath>
#include <numbers>

namespace render::particles {

namespace {

struct Style {
    float spread;       // share of the key width used horizontally
    float travel_base;  // T0
    float travel_span;  // T1
    float travel;       // TB
    float sway;         // A
    float life;         // LF
    float radius;       // RF
    float frequency;    // H
};

constexpr Style kPlume{1.0f, 0.7f, 0.6f, 1.0f, 1.0f, 1.0f, 1.0f, 0.5f};
constexpr Style kFlame{0.5f, 0.4f, 1.2f, 1.2f, 0.2f, 1.3f, 0.5f, 2.0f};

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

}  // namespace

float Particles::next_random() {
    std::uint64_t x = rng;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    rng = x;
    const std::uint64_t out = (x * 0x2545F4914F6CDD1Dull) >> 40;
    return static_cast<float>(out) * 0x1p-24f;
}

void Particles::emit_n(const Emitter& em, std::uint64_t n) {
    const Style& st = flame ? kFlame : kPlume;
    const float e = static_cast<float>(em.velocity) / 127.0f * 0.5f + 0.5f;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (items.size() >= max) return;
        float u[7];
        for (float& v : u) v = next_random();

        Particle p;
        p.origin_x = em.x + (st.spread * (u[0] - 0.5f) + 0.5f) * em.width;
        p.origin_y = em.y;
        p.travel = (1.0f + rise_vary * (st.travel_base + st.travel_span * u[1] - 1.0f)) * st.travel *
                   rise * em.height * e;
        const float l = 2.0f * u[2] - 1.0f;
        p.sway = (1.0f + curl_vary * (std::fabs(l) - 1.0f)) * st.sway * curl * em.unit * e;
        if (l < 0.0f) p.sway = -p.sway;
        p.radius = size * em.unit * st.radius * (1.0f + size_vary * (0.6f * u[3] - 0.3f));
        p.life = life * st.life * (1.0f + life_vary * (0.6f * u[4] - 0.3f));
        p.phase = u[5] * kTwoPi;
        p.frequency = st.frequency * (1.0f + u[6]);
        p.age = 0.0f;
        p.color = em.color;
        p.flame = flame;
        items.push_back(p);
    }
}

void Particles::age(float dt) {
    std::size_t i = 0;
    while (i < items.size()) {
        items[i].age += dt;
        if (items[i].age >= items[i].life) {
            // The moved particle has not been aged yet; it is examined next in this slot.
            items[i] = items.back();
            items.pop_back();
        } else {
            ++i;
        }
    }
}

}  // namespace render::particles
