// Quad shader: every two-dimensional element of a frame is one instance of six
// vertices generated here. The kind bits select the shading effects, applied in a
// fixed order in shade(). Compiled twice from this text: once with one output
// (the final frame) and once with SCENE_OUTPUT for the scene colour plus the
// bloom source.

const uint ROUNDED = 1u;
const uint RIM = 2u;
const uint GRADIENT = 4u;
const uint OUTLINE = 8u;
const uint NO_BLOOM = 16u;
const uint LIP = 32u;
const uint EDGE = 64u;
const uint FADE = 128u;
const uint SOFT = 256u;
const uint FALLOFF = 512u;
const uint SPRITE = 1024u;
const uint VIGNETTE = 2048u;
const uint SABER = 4096u;
const uint FLAT_TOP = 8192u;
const uint FLAT_BOTTOM = 16384u;
const uint TEXT = 32768u;

const uint LINEAR_OUTPUT = 1u;
const uint PREMULTIPLY = 2u;
const uint ADDITIVE_SPRITES = 4u;

const float OUTLINE_FILL = 0.25;
const float SPRITE_HEAD_AT = 0.3;
const float SPRITE_CORE_WHITE = 0.85;
const float SPRITE_HALO = 0.35;
const float SABER_BAND_WHITE = 0.55;

layout(std140) uniform Uniforms {
    vec2 viewport;
    uint flags;
    float time;
    vec4 note;  // gradient, rim_lighten, core, saber_wisps
    vec4 key;   // lip_height, lip_darken, edge_lighten, strip width in pixels
} u;

#ifdef VERTEX_SHADER

layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec2 a_size;
layout(location = 2) in vec4 a_color;
layout(location = 3) in uint a_kind;
layout(location = 4) in vec3 a_shape;

flat out vec4 v_color;
out vec2 v_local;
flat out vec2 v_size;
flat out uint v_kind;
flat out vec3 v_shape;

const vec2 CORNERS[6] = vec2[](vec2(0.0, 0.0), vec2(1.0, 0.0), vec2(0.0, 1.0),
                               vec2(0.0, 1.0), vec2(1.0, 0.0), vec2(1.0, 1.0));

void main() {
    vec2 local = CORNERS[gl_VertexID] * a_size;
    vec2 px = a_pos + local;
    gl_Position = vec4(px.x / u.viewport.x * 2.0 - 1.0, 1.0 - px.y / u.viewport.y * 2.0, 0.0, 1.0);
    v_color = a_color;
    v_local = local;
    v_size = a_size;
    v_kind = a_kind;
    v_shape = a_shape;
}

#else

flat in vec4 v_color;
in vec2 v_local;
flat in vec2 v_size;
flat in uint v_kind;
flat in vec3 v_shape;

#ifdef SCENE_OUTPUT
layout(location = 0) out vec4 out_scene;
layout(location = 1) out vec4 out_bloom;
#else
layout(location = 0) out vec4 out_color;
#endif

// 5 x 7 glyphs, seven rows each, bit 4 is the leftmost column.
const uint FONT[133] = uint[](
    14u, 17u, 17u, 31u, 17u, 17u, 17u,  // 0 A
    30u, 17u, 17u, 30u, 17u, 17u, 30u,  // 1 B
    14u, 17u, 16u, 16u, 16u, 17u, 14u,  // 2 C
    30u, 17u, 17u, 17u, 17u, 17u, 30u,  // 3 D
    31u, 16u, 16u, 30u, 16u, 16u, 31u,  // 4 E
    31u, 16u, 16u, 30u, 16u, 16u, 16u,  // 5 F
    14u, 17u, 16u, 19u, 17u, 17u, 14u,  // 6 G
    10u, 10u, 31u, 10u, 31u, 10u, 10u,  // 7 #
    1u, 1u, 15u, 17u, 17u, 17u, 15u,    // 8 d (of Do)
    14u, 17u, 17u, 17u, 17u, 17u, 14u,  // 9 o
    30u, 17u, 16u, 16u, 16u, 16u, 16u,  // 10 r (of Re)
    15u, 16u, 16u, 30u, 16u, 16u, 15u,  // 11 e
    17u, 27u, 21u, 17u, 17u, 17u, 17u,  // 12 M
    4u, 0u, 4u, 4u, 4u, 4u, 4u,         // 13 i
    30u, 16u, 16u, 28u, 16u, 16u, 16u,  // 14 f (of Fa)
    0u, 0u, 14u, 1u, 15u, 17u, 15u,     // 15 a
    15u, 16u, 16u, 14u, 1u, 1u, 30u,    // 16 S
    4u, 4u, 4u, 4u, 4u, 4u, 4u,         // 17 l
    4u, 4u, 31u, 4u, 4u, 4u, 4u);       // 18 t

bool has(uint kind, uint bit) { return (kind & bit) != 0u; }

uint round_up(float v) { return uint(max(v + 0.5, 0.0)); }

bool glyph_on(uint glyph, float column, float row) {
    if (column < 0.0 || column > 4.0 || row < 0.0 || row > 6.0 || glyph >= 19u) return false;
    uint bits = FONT[glyph * 7u + uint(row)];
    return ((bits >> (4u - uint(column))) & 1u) != 0u;
}

vec4 finish(vec3 rgb, float alpha, uint kind) {
    if (has(u.flags, LINEAR_OUTPUT)) {
        bvec3 low = lessThanEqual(rgb, vec3(0.04045));
        rgb = mix(pow((rgb + 0.055) / 1.055, vec3(2.4)), rgb / 12.92, vec3(low));
    }
    if (has(u.flags, PREMULTIPLY)) {
        rgb = rgb * alpha;
        if (has(kind, SPRITE) && has(u.flags, ADDITIVE_SPRITES)) alpha = 0.0;
    }
    return vec4(rgb, alpha);
}

vec4 text_sample(vec2 local, vec2 size, vec3 shape) {
    uint glyph = round_up(shape.z);
    uint ink = round_up(shape.x);
    vec2 cell = size / vec2(7.0, 9.0);
    float column = floor(local.x / max(cell.x, 0.0001) - 1.0);
    float row = floor(local.y / max(cell.y, 0.0001) - 1.0);
    bool on = glyph_on(glyph, column, row);
    if (ink == 1u) return on ? vec4(1.0) : vec4(0.0);
    if (ink == 2u) return on ? vec4(0.0, 0.0, 0.0, 1.0) : vec4(0.0);
    if (on) return vec4(1.0);
    bool beside = glyph_on(glyph, column - 1.0, row) || glyph_on(glyph, column + 1.0, row) ||
                glyph_on(glyph, column, row - 1.0) || glyph_on(glyph, column, row + 1.0);
    return beside ? vec4(0.0, 0.0, 0.0, 1.0) : vec4(0.0);
}

float rounded_distance(vec2 local, vec2 size, float radius, uint kind) {
    vec2 half_size = size / 2.0;
    float r = min(radius, min(half_size.x, half_size.y));
    if (has(kind, FLAT_TOP) && local.y < half_size.y) r = 0.0;
    if (has(kind, FLAT_BOTTOM) && local.y > half_size.y) r = 0.0;
    vec2 q = abs(local - half_size) - half_size + r;
    return length(max(q, vec2(0.0))) + min(max(q.x, q.y), 0.0) - r;
}

float step_smooth(float e0, float e1, float x) {
    float t = clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3.0 - 2.0 * t);
}

float hash2(vec2 p) {
    vec2 q = fract(p * vec2(0.1031, 0.1030));
    float k = q.x * (q.y + 33.33) + q.y * (q.x + 33.33);
    vec2 r = q + k;
    return fract((r.x + r.y) * r.x);
}

float value_noise(vec2 p) {
    vec2 i = floor(p);
    vec2 f = p - i;
    vec2 s = f * f * (3.0 - 2.0 * f);
    float a = hash2(i);
    float b = hash2(i + vec2(1.0, 0.0));
    float c = hash2(i + vec2(0.0, 1.0));
    float d = hash2(i + vec2(1.0, 1.0));
    return mix(mix(a, b, s.x), mix(c, d, s.x), s.y);
}

float wisps(float x, float up, float t) {
    vec2 p = vec2(x, up) * 0.02;
    float warp = value_noise(p * 0.45 + vec2(0.0, -0.08 * t));
    p = p + (warp - 0.5) * vec2(1.6, 1.1);
    float a = value_noise(p + vec2(0.0, -0.12 * t));
    float b = value_noise(p * 2.1 + vec2(5.2, -0.22 * t));
    float c = value_noise(p * 4.3 + vec2(11.0, -0.37 * t));
    float n = 0.5 * a + 0.32 * b + 0.18 * c;
    return step_smooth(0.42, 0.78, n);
}

vec4 shade(vec4 color, vec2 local, vec2 size, uint kind, vec3 shape, float window_x) {
    if (has(kind, TEXT)) {
        vec4 t = text_sample(local, size, shape);
        return finish(t.rgb, t.a, kind);
    }
    vec3 white = vec3(1.0);
    vec3 rgb = color.rgb;
    float alpha = color.a;
    float coverage = 1.0;
    float dist = -1000000.0;
    if (has(kind, ROUNDED)) {
        dist = rounded_distance(local, size, shape.x, kind);
        coverage = clamp(0.5 - dist, 0.0, 1.0);
    }
    if (has(kind, SOFT)) coverage = clamp(-dist / max(shape.y, 1.0), 0.0, 1.0);
    if (has(kind, GRADIENT)) rgb = rgb * (1.0 - u.note.x * local.y / max(size.y, 1.0));
    if (has(kind, LIP) && local.y >= (1.0 - u.key.x) * size.y) rgb = rgb * (1.0 - u.key.y);
    if (has(kind, EDGE) && local.y < shape.y) rgb = mix(rgb, white, u.key.z);
    if (has(kind, FADE)) alpha = alpha * (1.0 - local.y / max(size.y, 1.0));
    if (has(kind, FALLOFF)) {
        float inset = min(local.x, size.x - local.x) / max(shape.y, 1.0);
        alpha = alpha * step_smooth(0.0, 1.0, inset);
    }
    if (has(kind, SPRITE)) {
        float head = SPRITE_HEAD_AT * size.y;
        float dx = (local.x - size.x / 2.0) / max(size.x / 2.0, 0.5);
        float dy = local.y < head ? (local.y - head) / max(head, 0.5)
                                  : (local.y - head) / max(size.y - head, 0.5);
        float kernel = clamp(1.0 - dx * dx - dy * dy, 0.0, 1.0);
        float halo = kernel * kernel;
        float spark = halo * halo * halo * halo;
        alpha = alpha * max(SPRITE_HALO * halo, spark);
        rgb = mix(rgb, white, SPRITE_CORE_WHITE * shape.x * spark);
    }
    if (has(kind, SABER)) {
        float band = max(u.key.w, 1.0);
        float up = size.y - local.y;
        if (up <= band) {
            rgb = mix(rgb, white, SABER_BAND_WHITE);
        } else {
            float h = clamp((up - band) / max(size.y - band, 1.0), 0.0, 1.0);
            float fall = (1.0 - h) * (1.0 - h);
            float texture_ = mix(1.0, wisps(window_x, up, u.time), clamp(u.note.w, 0.0, 1.0));
            alpha = alpha * fall * texture_;
        }
    }
    if (has(kind, VIGNETTE)) {
        vec2 d = (local / max(size, vec2(1.0)) - 0.5) * 2.0;
        alpha = alpha * clamp(0.5 * (d.x * d.x + d.y * d.y), 0.0, 1.0);
    }
    float g = clamp(shape.z, 0.0, 1.0);
    if (g > 0.0) {
        float reach = 0.5 * min(size.x, size.y);
        float core = clamp(-dist / max(reach, 1.0), 0.0, 1.0);
        rgb = mix(rgb, white, u.note.z * g * core);
        alpha = mix(alpha, 1.0, g);
    }
    if (has(kind, OUTLINE)) alpha = alpha * OUTLINE_FILL;
    if (has(kind, RIM)) {
        float inner = clamp(0.5 - (dist + shape.y), 0.0, 1.0);
        float rim = coverage * (1.0 - inner);
        rgb = mix(rgb, mix(color.rgb, white, u.note.y), rim);
        alpha = mix(alpha, 1.0, rim);
    }
    alpha = alpha * coverage;
    return finish(rgb, alpha, kind);
}

void main() {
    vec4 c = shade(v_color, v_local, v_size, v_kind, v_shape, gl_FragCoord.x);
#ifdef SCENE_OUTPUT
    out_scene = c;
    out_bloom = has(v_kind, NO_BLOOM) ? vec4(0.0, 0.0, 0.0, c.a) : c;
#else
    out_color = c;
#endif
}

#endif
