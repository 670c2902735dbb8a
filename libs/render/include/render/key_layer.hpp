#pragma once
// The modelled keyboard of a frame: one 3-D key instance per key of the range,
// grouped by key model.

#include <array>
#include <cstdint>
#include <vector>

#include "render/scene.hpp"

namespace render::scene {

// A key's lit state for the frame: whether it sounds, and in which colour.
struct KeyLight {
    bool on = false;
    Color color{};
};

// Tilt of a sounding key, radians (2.5 degrees).
inline constexpr float kLitAngle = 0.043633234f;

// The key model for key p: 4 for a black key; for a white key 0..3 by whether a
// black key of the drawn range stands on its left (1), right (2) or both (3).
std::uint32_t key_model(const Scene& scene, unsigned key);

// Appends the instances of every key of key_low..key_high: all keys of model 0
// in ascending order, then model 1, ..., then the black keys (model 4).
void append_modelled_keys(const Scene& scene, const Layout& layout, const std::array<KeyLight, 128>& lit,
                          std::vector<KeyInstance>& out);

}  // namespace render::scene
