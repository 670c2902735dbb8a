#pragma once
// Bloom makes bright parts of a frame glow. On a bloom frame the painter renders
// its scene pass into two full-size RGBA16F textures owned here (the scene colour
// and the bloom source); encode then extracts the bright parts of the source at a
// quarter of the size, blurs them horizontally and vertically, and composites
// scene plus glow into the output. Needs a current GL 3.3 core context.
// GL object names are plain `unsigned` (what GLuint is), so this header needs no GL header.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace render::timing {
class GpuTimer;
}

namespace render::bloom {

// The 32-byte parameter block of one pass (std140 layout, as the shader reads it).
struct Params {
    float texel[2];
    float direction[2];
    float threshold;
    float strength;
    std::uint32_t flags;
    std::uint32_t pad;
};
static_assert(sizeof(Params) == 32);

inline constexpr std::uint32_t kSrgbTarget = 1;
inline constexpr std::uint32_t kPremultiply = 2;

// One full-screen pass: its parameter buffer and the textures it samples.
struct Pass {
    unsigned params = 0;  // uniform buffer
    unsigned src = 0;
    unsigned glow = 0;
};

// The four textures and the framebuffers that draw into them.
struct Targets {
    unsigned scene = 0;   // "bloom scene", width x height
    unsigned source = 0;  // "bloom source", width x height
    unsigned glow_a = 0;  // "bloom glow a", glow size
    unsigned glow_b = 0;  // "bloom glow b", glow size
    unsigned scene_fbo = 0;  // scene + source as colour attachments 0 and 1
    unsigned glow_a_fbo = 0;
    unsigned glow_b_fbo = 0;
    std::uint32_t glow_width = 0;
    std::uint32_t glow_height = 0;
};

// Glow size for a frame: max(1, ceil(n / 4)).
std::uint32_t glow_extent(std::uint32_t n);

class Bloom {
public:
    // srgb_output: the output framebuffer encodes sRGB itself (the composite then
    // writes linear light with GL_FRAMEBUFFER_SRGB on). premultiply: the output
    // wants premultiplied colour. shader: the bloom shader's text, the embedded
    // one when empty. Fails with the driver's message when a program does not build.
    static std::expected<Bloom, std::string> create(bool srgb_output, bool premultiply,
                                                    std::string_view shader = {});
    ~Bloom();
    Bloom(Bloom&& other) noexcept;
    Bloom& operator=(Bloom&& other) noexcept;
    Bloom(const Bloom&) = delete;
    Bloom& operator=(const Bloom&) = delete;

    // At the start of every bloom frame: (re)creates the targets when the size
    // changed and writes the four parameter blocks from threshold and strength.
    void prepare(std::uint32_t width, std::uint32_t height);

    // The framebuffer of the scene pass: "bloom scene" at colour attachment 0 and
    // "bloom source" at 1. Stops the program when called before prepare.
    unsigned scene_view() const;

    // Records bright, blur h, blur v and composite; the composite draws into
    // output_fbo (0 for the window) and, with a timer, stamps the frame's end.
    // Stops the program when called before prepare.
    void encode(unsigned output_fbo, timing::GpuTimer* timer);

    bool has_targets() const { return has_targets_; }

    // Settings a theme writes; they take effect at the next prepare.
    float threshold = 0.3f;
    float strength = 0.9f;
    std::uint32_t flags = 0;

    Pass bright, blur_h, blur_v, composite;
    Targets targets;
    std::uint32_t size[2] = {0, 0};

private:
    Bloom() = default;
    void make_objects();
    void release();
    void release_targets();
    void fullscreen(unsigned program, const Pass& pass, unsigned fbo, std::uint32_t w, std::uint32_t h);

    unsigned vao_ = 0;
    unsigned sampler_ = 0;
    unsigned bright_program_ = 0;
    unsigned blur_program_ = 0;
    unsigned composite_program_ = 0;
    bool has_targets_ = false;
};

}  // namespace render::bloom
