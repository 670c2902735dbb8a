// Bloom: bright extraction at a quarter of the frame size, a separable Gaussian
// blur, and the composite of scene plus glow into the output.
//
// Each program defines one of FS_BRIGHT, FS_BLUR or FS_COMPOSITE; the vertex stage
// also gets VERTEX_SHADER. Every pass draws one triangle that covers the viewport; texture
// coordinates follow GL's bottom-up rows, matching how the scene was rendered.

#ifdef VERTEX_SHADER
out vec2 uv;
void main() {
    float x = float((gl_VertexID & 1) * 4 - 1);
    float y = float((gl_VertexID >> 1) * 4 - 1);
    uv = vec2((x + 1.0) * 0.5, (y + 1.0) * 0.5);
    gl_Position = vec4(x, y, 0.0, 1.0);
}
#else
layout(std140) uniform Params {
    vec2 texel;      // one texel of the sampled texture
    vec2 direction;  // blur direction, (0, 0) for the other passes
    float threshold;
    float strength;
    uint flags;      // composite only: 1 the target encodes sRGB, 2 premultiply
    uint pad;
};
uniform sampler2D src;
uniform sampler2D glow;
in vec2 uv;
out vec4 out_color;

const uint SRGB_TARGET = 1u;
const uint PREMULTIPLY = 2u;

#ifdef FS_BRIGHT
void main() {
    // Four bilinear taps, one full-resolution texel off the centre, average the
    // 4 x 4 block of the source under this glow pixel.
    vec2 o = texel;
    vec4 c = (texture(src, uv + vec2(-o.x, -o.y)) + texture(src, uv + vec2(o.x, -o.y)) +
              texture(src, uv + vec2(-o.x, o.y)) + texture(src, uv + vec2(o.x, o.y))) * 0.25;
    float lum = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
    float keep = max(lum - threshold, 0.0) / max(lum, 0.0001);
    out_color = c * keep;
}
#endif

#ifdef FS_BLUR
void main() {
    // A 9-tap Gaussian folded into five bilinear taps; the weights sum to 1.
    vec2 step = direction * texel;
    out_color = 0.2270270270 * texture(src, uv) +
                0.3162162162 * (texture(src, uv + 1.3846153846 * step) +
                                texture(src, uv - 1.3846153846 * step)) +
                0.0702702703 * (texture(src, uv + 3.2307692308 * step) +
                                texture(src, uv - 3.2307692308 * step));
}
#endif

#ifdef FS_COMPOSITE
float encode_srgb(float v) {
    return v <= 0.0031308 ? v * 12.92 : 1.055 * pow(v, 1.0 / 2.4) - 0.055;
}

void main() {
    vec4 c = texture(src, uv) + texture(glow, uv) * strength;
    float a = clamp(c.a, 0.0, 1.0);
    // Premultiplied input: colour can never exceed its coverage.
    vec3 rgb = clamp(c.rgb, vec3(0.0), vec3(a));
    if ((flags & SRGB_TARGET) == 0u) {
        vec3 straight = a > 0.0 ? clamp(rgb / a, 0.0, 1.0) : vec3(0.0);
        rgb = vec3(encode_srgb(straight.r), encode_srgb(straight.g), encode_srgb(straight.b));
        if ((flags & PREMULTIPLY) != 0u) rgb *= a;
    } else if ((flags & PREMULTIPLY) == 0u) {
        rgb = a > 0.0 ? rgb / a : vec3(0.0);
    }
    out_color = vec4(rgb, a);
}
#endif
#endif
