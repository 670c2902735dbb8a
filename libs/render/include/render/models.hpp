#pragma once
// The key meshes of the modelled keyboard: a reader for glTF 2.0 binary files
// (GLB) and the five models embedded in the program.
//
// Model space, in millimetres: x across the keyboard (towards higher keys), y up
// from the underside of the key (a white key's top is at 20), z along the key from
// its back end (0) towards the player (a white key's front is at 151). The origin
// is the back bottom edge at the centre of the key's back part, the pivot about
// which a sounding key tilts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace render::models {

using Vec3 = std::array<float, 3>;

struct Error {
    std::string message;

    bool operator==(const Error&) const = default;
};

struct Mesh {
    std::vector<Vec3> positions;         // millimetres
    std::vector<Vec3> normals;           // one per position, as stored (not renormalised)
    std::vector<std::uint16_t> indices;  // triangle list, every entry below positions.size()

    // Reads the first mesh primitive of a GLB file. Malformed input of any kind
    // yields an error text, never a crash.
    static std::expected<Mesh, Error> from_glb(std::span<const std::uint8_t> bytes);

    bool operator==(const Mesh&) const = default;
};

// The embedded models, in this fixed order (the order is the model index used by
// the key instances): a white key with no black neighbour, with one on its left
// only, on its right only, on both sides, and the black key.
inline constexpr std::size_t kModelCount = 5;
inline constexpr std::uint32_t kWhiteNone = 0;
inline constexpr std::uint32_t kWhiteLeft = 1;
inline constexpr std::uint32_t kWhiteRight = 2;
inline constexpr std::uint32_t kWhiteBoth = 3;
inline constexpr std::uint32_t kBlack = 4;

// "white-none", "white-left", "white-right", "white-both", "black".
std::string_view model_name(std::size_t model);

// The embedded GLB bytes of a model (read-only data of the program).
std::span<const std::uint8_t> model_glb(std::size_t model);

// Reads an embedded model. The embedded files are part of the program, so a
// failure here is an internal fault: it stops the program with a message.
Mesh embedded_mesh(std::size_t model);

// Horizontal centre of a mesh's front end: the middle of the x range of the
// positions within 1 mm of the largest z, in 32-bit floats; NaN coordinates are
// skipped and a mesh without positions gives 0.
float front_centre(const Mesh& mesh);

}  // namespace render::models

namespace render::scene {

// The x centre of a key model's front end in model millimetres; the keyboard
// layout uses it to put each model under its key. Computed once, on first use.
float model_head_centre(std::uint32_t model);

}  // namespace render::scene
