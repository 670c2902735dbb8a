// Copying a theme's particle and bloom settings into a painter.
#include "render/painter.hpp"
#include "themes/theme.hpp"

namespace themes {

void Theme::apply_effects(render::painter::Painter& painter) const {
    painter.bloom.threshold = bloom.threshold;
    painter.bloom.strength = bloom.strength;

    // Particles alive keep their own style; the settings apply to new ones.
    render::particles::Particles& p = painter.particles;
    p.flame = particles.style == ParticleStyle::Flame;
    p.count = particles.count;
    p.rate = particles.rate;
    p.rise = particles.rise;
    p.curl = particles.curl;
    p.size = particles.size;
    p.life = particles.life;
    p.rise_vary = particles.rise_vary;
    p.curl_vary = particles.curl_vary;
    p.size_vary = particles.size_vary;
    p.life_vary = particles.life_vary;
}

}  // namespace themes
