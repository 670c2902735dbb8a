/*
 * Reproduces the quad shader on the CPU. TEXT quads take their own path that draws bitmap glyphs,
 * while every other kind starts from its instance colour and applies each kind bit in a fixed
 * order, ending with coverage. finish then performs the optional linear decode and premultiply.
 * composite clamps each quad's output, blends it, and rounds the result to 8 bits after every
 * quad, like the render target does.
 */
#pragma once
// A processor evaluation of the quad shader's formulas, in 32-bit floats, used to
// check rendered pixels: shade one quad at a pixel, and composite every quad of a
// frame over the clear colour with the premultiplied "over" blend.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>

#include "render/quads.hpp"

namespace render_test {

using render::quads::Instance;
using render::quads::Uniforms;
using V4 = std::array<float, 4>;

namespace cpu {

// glyph_on reads seven entries per glyph, 19 glyphs in all. Each entry is one row, and bit 4 holds
// the leftmost of five columns.
inline constexpr std::uint32_t kFont[133] = {
    14, 17, 17, 31, 17, 17, 17, 30, 17, 17, 30, 17, 17, 30, 14, 17, 16, 16, 16, 17, 14,
    30, 17, 17, 17, 17, 17, 30, 31, 16, 16, 30, 16, 16, 31, 31, 16, 16, 30, 16, 16, 16,
    14, 17, 16, 19, 17, 17, 14, 10, 10, 31, 10, 31, 10, 10, 1,  1,  15, 17, 17, 17, 15,
    14, 17, 17, 17, 17, 17, 14, 30, 17, 16, 16, 16, 16, 16, 15, 16, 16, 30, 16, 16, 15,
    17, 27, 21, 17, 17, 17, 17, 4,  0,  4,  4,  4,  4,  4,  30, 16, 16, 28, 16, 16, 16,
    0,  0,  14, 1,  15, 17, 15, 15, 16, 16, 14, 1,  1,  30, 4,  4,  4,  4,  4,  4,  4,
    4,  4,  31, 4,  4,  4,  4};

inline float mixf(float a, float b, float t) { return a + (b - a) * t; }
inline float clampf(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }
// Clamped smoothstep: x a quarter of the way from e0 to e1 gives 0.15625, and halfway gives 0.5.
inline float smooth(float e0, float e1, float x) {
    const float t = clampf((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}
inline float fractf(float x) { return x - std::floor(x); }

// Deterministic per point. fractf keeps the result in [0, 1).
inline float hash2(float px, float py) {
    const float qx = fractf(px * 0.1031f), qy = fractf(py * 0.1030f);
    const float k = qx * (qy + 33.33f) + qy * (qx + 33.33f);
    const float rx = qx + k, ry = qy + k;
    return fractf((rx + ry) * rx);
}

// Blends the hashes at the four surrounding integer corners with smoothed weights, so the noise is
// continuous across cells.
inline float value_noise(float px, float py) {
    const float ix = std::floor(px), iy = std::floor(py);
    const float fx = px - ix, fy = py - iy;
    const float sx = fx * fx * (3.0f - 2.0f * fx), sy = fy * fy * (3.0f - 2.0f * fy);
    const float a = hash2(ix, iy), b = hash2(ix + 1.0f, iy), c = hash2(ix, iy + 1.0f), d = hash2(ix + 1.0f, iy + 1.0f);
    return mixf(mixf(a, b, sx), mixf(c, d, sx), sy);
}

// Scales to noise space by 0.02, warps the point with a low-frequency layer, then sums three
// octaves weighted 0.5, 0.32 and 0.18, each scrolled by t at its own speed. smooth maps sums up to
// 0.42 to zero and sums from 0.78 up to one.
inline float wisps(float x, float up, float t) {
    float px = x * 0.02f, py = up * 0.02f;
    const float warp = value_noise(px * 0.45f, py * 0.45f + -0.08f * t);
    px = px + (warp - 0.5f) * 1.6f;
    py = py + (warp - 0.5f) * 1.1f;
    const float a = value_noise(px, py + -0.12f * t);
    const float b = value_noise(px * 2.1f + 5.2f, py * 2.1f + -0.22f * t);
    const float c = value_noise(px * 4.3f + 11.0f, py * 4.3f + -0.37f * t);
    return smooth(0.42f, 0.78f, 0.5f * a + 0.32f * b + 0.18f * c);
}

inline bool glyph_on(std::uint32_t glyph, float column, float row) {
    // Columns 0 to 4 and rows 0 to 6 are inside; a glyph of 19 or more never lights.
    if (column < 0.0f || column > 4.0f || row < 0.0f || row > 6.0f || glyph >= 19) return false;
    const std::uint32_t bits = kFont[glyph * 7 + static_cast<std::uint32_t>(row)];
    return ((bits >> (4 - static_cast<std::uint32_t>(column))) & 1u) != 0;
}

inline V4 finish(float r, float g, float b, float a, std::uint32_t kind, std::uint32_t flags) {
    float rgb[3] = {r, g, b};
    if (flags & render::quads::LINEAR_OUTPUT) {
        for (float& c : rgb) c = c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
    }
    if (flags & render::quads::PREMULTIPLY) {
        for (float& c : rgb) c = c * a;
        if ((kind & render::quads::SPRITE) && (flags & render::quads::ADDITIVE_SPRITES)) a = 0.0f;
    }
    return {rgb[0], rgb[1], rgb[2], a};
}

}  // namespace cpu

// The shader's output for one quad at local position (lx, ly); wx is the window x.
inline V4 shade(const Instance& q, const Uniforms& u, float lx, float ly, float wx) {
    using namespace render::quads;
    using namespace cpu;
    const std::uint32_t kind = q.kind;
    const float sx = q.size[0], sy = q.size[1];
    if (kind & TEXT) {
        // Adding 0.5 rounds to the nearest index, and negative values become 0.
        const auto glyph = static_cast<std::uint32_t>(std::max(q.shape[2] + 0.5f, 0.0f));
        const auto ink = static_cast<std::uint32_t>(std::max(q.shape[0] + 0.5f, 0.0f));
        // The quad is split into a 7 by 9 grid with a one-cell border, so glyph cells start at
        // grid cell 1. With sx 14 and lx 3, floor(1.5 - 1) gives column 0.
        const float cx = sx / 7.0f, cy = sy / 9.0f;
        const float column = std::floor(lx / std::max(cx, 0.0001f) - 1.0f);
        const float row = std::floor(ly / std::max(cy, 0.0001f) - 1.0f);
        const bool on = glyph_on(glyph, column, row);
        V4 c{0, 0, 0, 0};
        // Ink 1 draws white glyphs, ink 2 draws black ones, and any other ink draws white with a
        // black outline on pixels next to the glyph in one of four directions.
        if (ink == 1) c = on ? V4{1, 1, 1, 1} : V4{0, 0, 0, 0};
        else if (ink == 2) c = on ? V4{0, 0, 0, 1} : V4{0, 0, 0, 0};
        else if (on) c = {1, 1, 1, 1};
        else if (glyph_on(glyph, column - 1, row) || glyph_on(glyph, column + 1, row) ||
                 glyph_on(glyph, column, row - 1) || glyph_on(glyph, column, row + 1))
            c = {0, 0, 0, 1};
        return finish(c[0], c[1], c[2], c[3], kind, u.flags);
    }
    float rgb[3] = {q.color[0], q.color[1], q.color[2]};
    float alpha = q.color[3];
    float coverage = 1.0f;
    // Without ROUNDED, the distance stays far inside, so SOFT coverage and the glow core are 1 and
    // the rim is 0.
    float dist = -1000000.0f;
    auto towards_white = [&](float t) {
        for (float& c : rgb) c = mixf(c, 1.0f, t);
    };
    if (kind & ROUNDED) {
        const float hx = sx / 2.0f, hy = sy / 2.0f;
        float r = std::min(q.shape[0], std::min(hx, hy));
        // The flat flags zero the corner radius on their half of the quad.
        if ((kind & FLAT_TOP) && ly < hy) r = 0.0f;
        if ((kind & FLAT_BOTTOM) && ly > hy) r = 0.0f;
        const float qx = std::fabs(lx - hx) - hx + r, qy = std::fabs(ly - hy) - hy + r;
        const float mx = std::max(qx, 0.0f), my = std::max(qy, 0.0f);
        // Signed distance to the rounded box, negative inside: a 10 by 10 quad with r 2 gives -5
        // at its centre.
        dist = std::sqrt(mx * mx + my * my) + std::min(std::max(qx, qy), 0.0f) - r;
        // Coverage ramps across one pixel, from 0.5 inside the edge to 0.5 outside.
        coverage = clampf(0.5f - dist, 0.0f, 1.0f);
    }
    // SOFT replaces coverage with a ramp shape[1] pixels wide (at least 1) running inward from the
    // edge.
    if (kind & SOFT) coverage = clampf(-dist / std::max(q.shape[1], 1.0f), 0.0f, 1.0f);
    if (kind & GRADIENT) {
        // Darkens linearly down the quad, by u.note[0] at the bottom.
        const float k = 1.0f - u.note[0] * ly / std::max(sy, 1.0f);
        for (float& c : rgb) c = c * k;
    }
    if ((kind & LIP) && ly >= (1.0f - u.key[0]) * sy) {
        for (float& c : rgb) c = c * (1.0f - u.key[1]);
    }
    if ((kind & EDGE) && ly < q.shape[1]) towards_white(u.key[2]);
    if (kind & FADE) alpha = alpha * (1.0f - ly / std::max(sy, 1.0f));
    if (kind & FALLOFF) alpha = alpha * smooth(0.0f, 1.0f, std::min(lx, sx - lx) / std::max(q.shape[1], 1.0f));
    if (kind & SPRITE) {
        const float head = 0.3f * sy;
        const float dx = (lx - sx / 2.0f) / std::max(sx / 2.0f, 0.5f);
        // The sprite is an ellipse whose peak sits 30% down the quad, with the parts above and
        // below the peak normalised separately.
        const float dy = ly < head ? (ly - head) / std::max(head, 0.5f) : (ly - head) / std::max(sy - head, 0.5f);
        const float kernel = clampf(1.0f - dx * dx - dy * dy, 0.0f, 1.0f);
        const float halo = kernel * kernel;
        const float spark = halo * halo * halo * halo;
        // The brighter of a faint wide halo and a sharp spark wins, and only the spark is
        // whitened, by shape[0].
        alpha = alpha * std::max(0.35f * halo, spark);
        towards_white(0.85f * q.shape[0] * spark);
    }
    if (kind & SABER) {
        const float band = std::max(u.key[3], 1.0f);
        const float up = sy - ly;
        // The bottom band is whitened. Above it, alpha falls off quadratically toward the top,
        // textured by wisps to the degree set by u.note[3].
        if (up <= band) {
            towards_white(0.55f);
        } else {
            const float h = clampf((up - band) / std::max(sy - band, 1.0f), 0.0f, 1.0f);
            const float fall = (1.0f - h) * (1.0f - h);
            const float texture = mixf(1.0f, wisps(wx, up, u.time), clampf(u.note[3], 0.0f, 1.0f));
            alpha = alpha * fall * texture;
        }
    }
    if (kind & VIGNETTE) {
        const float dx = (lx / std::max(sx, 1.0f) - 0.5f) * 2.0f, dy = (ly / std::max(sy, 1.0f) - 0.5f) * 2.0f;
        // Alpha is 0 at the centre, 0.5 at an edge midpoint and 1 at the corners.
        alpha = alpha * clampf(0.5f * (dx * dx + dy * dy), 0.0f, 1.0f);
    }
    const float g = clampf(q.shape[2], 0.0f, 1.0f);
    // A glow in shape[2] pulls alpha toward opaque and whitens the quad most deep inside it.
    if (g > 0.0f) {
        const float reach = 0.5f * std::min(sx, sy);
        const float core = clampf(-dist / std::max(reach, 1.0f), 0.0f, 1.0f);
        towards_white(u.note[2] * g * core);
        alpha = mixf(alpha, 1.0f, g);
    }
    if (kind & OUTLINE) alpha = alpha * 0.25f;
    if (kind & RIM) {
        // The rim is the band shape[1] wide just inside the edge, and it takes the instance colour
        // lightened by u.note[1].
        const float inner = clampf(0.5f - (dist + q.shape[1]), 0.0f, 1.0f);
        const float rim = coverage * (1.0f - inner);
        for (int c = 0; c < 3; ++c) rgb[c] = mixf(rgb[c], mixf(q.color[c], 1.0f, u.note[1]), rim);
        alpha = mixf(alpha, 1.0f, rim);
    }
    // Applied last, so every effect fades out at the antialiased edge.
    alpha = alpha * coverage;
    return finish(rgb[0], rgb[1], rgb[2], alpha, kind, u.flags);
}

// An 8-bit target stores every intermediate result: clamp and round like it does.
inline V4 stored(V4 c) {
    // 0.5 becomes round(127.5) / 255 = 128 / 255.
    for (float& v : c) v = std::round(cpu::clampf(v, 0.0f, 1.0f) * 255.0f) / 255.0f;
    return c;
}

// The frame's colour at pixel (x, y) (top-left origin): every quad whose rectangle
// holds the pixel centre, blended in order over the clear colour.
inline V4 composite(std::span<const Instance> quads, const Uniforms& u, V4 clear, int x, int y) {
    const float cx = static_cast<float>(x) + 0.5f, cy = static_cast<float>(y) + 0.5f;
    V4 dst = stored(clear);
    for (const Instance& q : quads) {
        // Half-open bounds on the pixel centre, so quads that meet edge to edge never cover the
        // same pixel twice.
        if (cx < q.pos[0] || cx >= q.pos[0] + q.size[0] || cy < q.pos[1] || cy >= q.pos[1] + q.size[1]) continue;
        V4 src = shade(q, u, cx - q.pos[0], cy - q.pos[1], cx);
        for (float& v : src) v = cpu::clampf(v, 0.0f, 1.0f);
        // Premultiplied over. An additive sprite's zero alpha makes this a plain sum.
        for (int c = 0; c < 4; ++c) dst[c] = src[c] + dst[c] * (1.0f - src[3]);
        dst = stored(dst);
    }
    return dst;
}

}  // namespace render_test
