/*
 * Renders bloom with GL in four fullscreen passes. The caller draws the scene into scene_view,
 * whose framebuffer writes both the scene and source textures. encode then runs the bright pass
 * from source into glow_a, a horizontal blur from glow_a into glow_b, and a vertical blur back
 * into glow_a, all at quarter size. Last, the composite pass combines scene with glow_a into the
 * caller's framebuffer. create builds the three programs from one shader text, prepare rebuilds
 * the targets when the size changes and rewrites every pass's Params, and scene_view and encode
 * abort unless prepare has run.
 */
#include "render/bloom.hpp"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <epoxy/gl.h>
#include <spdlog/spdlog.h>

#include "base/log.hpp"
#include "gl_util.hpp"
#include "render/timing.hpp"

namespace render::shaders {
extern const char bloom_glsl[];
}

namespace render::bloom {

namespace {

// Built on first use as a function-local static, so every later call returns the same logger.
spdlog::logger& log() {
    static const auto logger = base::log::named("render::bloom");
    return *logger;
}

// Used for calls in the wrong order: it logs at critical level and ends the process instead of
// returning an error.
[[noreturn]] void stop(const char* message) {
    log().critical("{}", message);
    std::abort();
}

// Compiles one stage of the shared text by prepending a define. For example "FS_BLUR" gives
// "#define FS_BLUR 1\n". A build error is passed back unchanged.
std::expected<GLuint, std::string> program(std::string_view text, const char* fragment) {
    const std::string defines = std::string("#define ") + fragment + " 1\n";
    auto made = gl::build_program("bloom.glsl", text, defines);
    if (!made) return made;
    const GLuint prog = *made;
    // Params is bound to binding 0 only if this stage declares it; fullscreen binds each pass's
    // uniform buffer to that same binding.
    if (const GLuint block = glGetUniformBlockIndex(prog, "Params"); block != GL_INVALID_INDEX)
        glUniformBlockBinding(prog, block, 0);
    // glUniform1i writes to the program in use, so the program is made current for the two sampler
    // assignments and then unbound. Units 0 and 1 match the textures that fullscreen binds.
    glUseProgram(prog);
    glUniform1i(glGetUniformLocation(prog, "src"), 0);
    glUniform1i(glGetUniformLocation(prog, "glow"), 1);
    glUseProgram(0);
    return prog;
}

// Half-float RGBA storage with no initial data; the caller deletes the returned name.
GLuint float_texture(std::uint32_t w, std::uint32_t h) {
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    // One level only: a mipmapped default filter would sample black.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, static_cast<GLsizei>(w), static_cast<GLsizei>(h), 0, GL_RGBA,
                 GL_HALF_FLOAT, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    return tex;
}

// colour1 of 0 attaches only colour0; the framebuffer is left unbound on return.
GLuint framebuffer(GLuint colour0, GLuint colour1) {
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour0, 0);
    if (colour1) glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, colour1, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return fbo;
}

}  // namespace

// Rounds n / 4 up and never returns 0. For example, 1920 gives 480, 1081 gives 271, 3 gives 1 and
// 0 gives 1, so a glow texture always has at least one texel.
std::uint32_t glow_extent(std::uint32_t n) { return n / 4 + (n % 4 != 0 ? 1 : 0) + (n == 0 ? 1 : 0); }

std::expected<Bloom, std::string> Bloom::create(bool srgb_output, bool premultiply, std::string_view shader) {
    log();  // the logger exists from the start, so its sinks can be configured
    // An empty shader argument selects the embedded shader text.
    if (shader.empty()) shader = shaders::bloom_glsl;
    // What is made before a failure is released with `b`.
    Bloom b;
    b.flags = (srgb_output ? kSrgbTarget : 0u) | (premultiply ? kPremultiply : 0u);
    // Each built name is written through the member pointer, so a failure leaves the earlier
    // programs in b for its destructor.
    for (auto [made, fragment] : {std::pair{&b.bright_program_, "FS_BRIGHT"}, std::pair{&b.blur_program_, "FS_BLUR"},
                                  std::pair{&b.composite_program_, "FS_COMPOSITE"}}) {
        auto prog = program(shader, fragment);
        if (!prog) return std::unexpected(prog.error());
        *made = *prog;
    }
    // Runs only after all three programs built, so a failed create makes no VAO, sampler or
    // buffers.
    b.make_objects();
    return b;
}

void Bloom::make_objects() {
    glGenVertexArrays(1, &vao_);  // attribute-less draws still need a bound VAO

    // One sampler serves both texture units. With linear filtering and clamp to edge, samples at
    // the glow border repeat the edge texels instead of wrapping to the far side.
    glGenSamplers(1, &sampler_);
    glSamplerParameteri(sampler_, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glSamplerParameteri(sampler_, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glSamplerParameteri(sampler_, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(sampler_, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glSamplerParameterf(sampler_, GL_TEXTURE_MIN_LOD, 0.0f);
    glSamplerParameterf(sampler_, GL_TEXTURE_MAX_LOD, 32.0f);

    // Each pass gets its own uniform buffer, which holds its texel size and direction. encode then
    // only rebinds buffers between draws and never rewrites them.
    for (Pass* p : {&bright, &blur_h, &blur_v, &composite}) p->params = gl::make_uniform_buffer(sizeof(Params));
}

Bloom::~Bloom() { release(); }

Bloom::Bloom(Bloom&& other) noexcept { *this = std::move(other); }

// First releases this object's GL names, then takes every name from other and leaves 0 or false
// there, so other's destructor deletes nothing.
Bloom& Bloom::operator=(Bloom&& other) noexcept {
    if (this == &other) return *this;
    release();
    threshold = other.threshold;
    strength = other.strength;
    flags = other.flags;
    bright = std::exchange(other.bright, {});
    blur_h = std::exchange(other.blur_h, {});
    blur_v = std::exchange(other.blur_v, {});
    composite = std::exchange(other.composite, {});
    targets = std::exchange(other.targets, {});
    // size is copied, not cleared, but other's has_targets_ becomes false, so its next prepare
    // rebuilds the targets.
    size[0] = other.size[0];
    size[1] = other.size[1];
    vao_ = std::exchange(other.vao_, 0);
    sampler_ = std::exchange(other.sampler_, 0);
    bright_program_ = std::exchange(other.bright_program_, 0);
    blur_program_ = std::exchange(other.blur_program_, 0);
    composite_program_ = std::exchange(other.composite_program_, 0);
    has_targets_ = std::exchange(other.has_targets_, false);
    return *this;
}

// All names are zeroed afterwards, so a second release, such as a destructor after a move, deletes
// only name 0.
void Bloom::release() {
    release_targets();
    // Deleting name 0 is a no-op, so a moved-from bloom releases nothing.
    for (Pass* p : {&bright, &blur_h, &blur_v, &composite}) glDeleteBuffers(1, &p->params);
    glDeleteSamplers(1, &sampler_);
    glDeleteVertexArrays(1, &vao_);
    glDeleteProgram(bright_program_);
    glDeleteProgram(blur_program_);
    glDeleteProgram(composite_program_);
    bright = blur_h = blur_v = composite = {};
    sampler_ = vao_ = bright_program_ = blur_program_ = composite_program_ = 0;
}

void Bloom::release_targets() {
    // Without this guard, a bloom that was never prepared would try to delete default targets.
    if (!has_targets_) return;
    GLuint fbos[] = {targets.scene_fbo, targets.glow_a_fbo, targets.glow_b_fbo};
    glDeleteFramebuffers(3, fbos);
    GLuint textures[] = {targets.scene, targets.source, targets.glow_a, targets.glow_b};
    glDeleteTextures(4, textures);
    targets = {};
    has_targets_ = false;
}

void Bloom::prepare(std::uint32_t w, std::uint32_t h) {
    // Targets are rebuilt only when missing or when the size differs. The old ones are deleted
    // first.
    if (!has_targets_ || size[0] != w || size[1] != h) {
        const std::uint32_t gw = glow_extent(w);
        const std::uint32_t gh = glow_extent(h);
        log().info("bloom: scene {}x{}, glow {}x{}", w, h, gw, gh);
        release_targets();
        targets.scene = float_texture(w, h);
        targets.source = float_texture(w, h);
        targets.glow_a = float_texture(gw, gh);
        targets.glow_b = float_texture(gw, gh);
        // Two attachments on the scene framebuffer let one scene render fill both scene, which
        // composite reads, and source, which the bright pass reads.
        targets.scene_fbo = framebuffer(targets.scene, targets.source);
        targets.glow_a_fbo = framebuffer(targets.glow_a, 0);
        targets.glow_b_fbo = framebuffer(targets.glow_b, 0);
        targets.glow_width = gw;
        targets.glow_height = gh;
        size[0] = w;
        size[1] = h;
        has_targets_ = true;

        // A pass with one input gets the same texture on both units, so its unused glow unit still
        // samples a valid texture.
        bright.src = bright.glow = targets.source;
        blur_h.src = blur_h.glow = targets.glow_a;
        blur_v.src = blur_v.glow = targets.glow_b;
        composite.src = targets.scene;
        composite.glow = targets.glow_a;
    }

    // Texel sizes of each pass's source texture. For 1920x1080: full is 1/1920 x 1/1080, and the
    // quarter glow of 480x270 gives 1/480 x 1/270.
    const float full[2] = {1.0f / static_cast<float>(w), 1.0f / static_cast<float>(h)};
    const float quarter[2] = {1.0f / static_cast<float>(targets.glow_width),
                              1.0f / static_cast<float>(targets.glow_height)};
    struct Block {
        const Pass* pass;
        const float* texel;
        float dx, dy;
        std::uint32_t flags;
    };
    // Params are rewritten on every call, even without a resize, so changes to threshold or
    // strength take effect on the next encode. Direction (1,0) makes blur_h horizontal and (0,1)
    // makes blur_v vertical. Only composite receives the sRGB and premultiply flags.
    for (const Block& b : {Block{&bright, full, 0, 0, 0}, Block{&blur_h, quarter, 1, 0, 0},
                           Block{&blur_v, quarter, 0, 1, 0}, Block{&composite, full, 0, 0, flags}}) {
        const Params params{{b.texel[0], b.texel[1]}, {b.dx, b.dy}, threshold, strength, b.flags, 0};
        glBindBuffer(GL_UNIFORM_BUFFER, b.pass->params);
        glBufferSubData(GL_UNIFORM_BUFFER, 0, sizeof params, &params);
    }
    glBindBuffer(GL_UNIFORM_BUFFER, 0);
}

// The framebuffer the caller draws the scene into before encode.
GLuint Bloom::scene_view() const {
    if (!has_targets_) stop("prepare before scene_view");
    return targets.scene_fbo;
}

// Draws 3 vertices with no vertex attributes through the empty VAO. src goes on unit 0 and glow on
// unit 1, matching the sampler uniforms set in program.
void Bloom::fullscreen(GLuint prog, const Pass& pass, GLuint fbo, std::uint32_t w, std::uint32_t h) {
    // A pass starts from transparent black.
    gl::bind_output(fbo, 1, w, h);
    const GLfloat clear[4] = {0, 0, 0, 0};
    glClearBufferfv(GL_COLOR, 0, clear);

    // Each pass replaces its target: no blending, and the one triangle is never culled.
    gl::set_pipeline_state(gl::Blend::Off, false);
    glUseProgram(prog);
    glBindVertexArray(vao_);
    glBindBufferBase(GL_UNIFORM_BUFFER, 0, pass.params);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, pass.src);
    glBindSampler(0, sampler_);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, pass.glow);
    glBindSampler(1, sampler_);
    glDrawArrays(GL_TRIANGLES, 0, 3);
}

// The three glow passes run at glow size and leave the blurred result in glow_a, which composite
// reads at full size. Pass order matters because blur_v overwrites the bright pass's output in
// glow_a.
void Bloom::encode(GLuint output_fbo, timing::GpuTimer* timer) {
    if (!has_targets_) stop("prepare before encode");
    const std::uint32_t gw = targets.glow_width, gh = targets.glow_height;
    fullscreen(bright_program_, bright, targets.glow_a_fbo, gw, gh);
    fullscreen(blur_program_, blur_h, targets.glow_b_fbo, gw, gh);
    fullscreen(blur_program_, blur_v, targets.glow_a_fbo, gw, gh);
    // An sRGB output encodes in the framebuffer; only around this draw, so nothing
    // else is encoded twice.
    if (flags & kSrgbTarget) glEnable(GL_FRAMEBUFFER_SRGB);
    fullscreen(composite_program_, composite, output_fbo, size[0], size[1]);
    if (flags & kSrgbTarget) glDisable(GL_FRAMEBUFFER_SRGB);
    // Only the end stamp is made here, after the composite draw.
    if (timer) timer->stamp_end();

    // A bound sampler overrides the parameters of any texture on its unit. Unbinding both keeps
    // later drawing on units 0 and 1 from inheriting linear clamp sampling.
    glBindSampler(0, 0);
    glBindSampler(1, 0);
    glActiveTexture(GL_TEXTURE0);
    glBindVertexArray(0);
    glUseProgram(0);
}

}  // namespace render::bloom
