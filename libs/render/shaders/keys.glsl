// 3-D key shader: one instance per key, each a key model tilted about its back
// bottom edge, placed and scaled into the frame by an oblique projection (model z
// runs down the frame, model y up it), and lit by one directional light per
// vertex. Compiled twice from this text: once with one output (the final frame)
// and once with SCENE_OUTPUT for the scene colour plus the bloom source.

const uint LINEAR_OUTPUT = 1u;
const uint PREMULTIPLY = 2u;

const float AMBIENT = 0.55;
const float DIFFUSE = 0.5;
const float WHITE_HEIGHT_MM = 20.0;

layout(std140) uniform Uniforms {
    vec2 viewport;
    uint flags;
    uint pad;
    vec4 light;  // direction towards the light in model space; w unused
} u;

#ifdef VERTEX_SHADER

layout(location = 0) in vec3 a_position;
layout(location = 1) in vec3 a_normal;
layout(location = 2) in vec2 a_origin;
layout(location = 3) in vec3 a_scale;
layout(location = 4) in float a_angle;
layout(location = 5) in vec4 a_color;

out vec4 v_color;

void main() {
    float c = cos(a_angle);
    float s = sin(a_angle);
    // A positive angle lowers the key's front end about its back bottom edge.
    float y = a_position.y * c - a_position.z * s;
    float z = a_position.z * c + a_position.y * s;
    float px = a_origin.x + a_position.x * a_scale.x;
    float py = a_origin.y + z * a_scale.y + (WHITE_HEIGHT_MM - y) * a_scale.z;
    vec3 n = normalize(vec3(a_normal.x, a_normal.y * c - a_normal.z * s, a_normal.z * c + a_normal.y * s));
    float lit = AMBIENT + DIFFUSE * max(dot(n, normalize(u.light.xyz)), 0.0);
    gl_Position = vec4(px / u.viewport.x * 2.0 - 1.0, 1.0 - py / u.viewport.y * 2.0, 0.0, 1.0);
    v_color = vec4(min(a_color.rgb * lit, vec3(1.0)), a_color.a);
}

#else

in vec4 v_color;

#ifdef SCENE_OUTPUT
layout(location = 0) out vec4 out_scene;
layout(location = 1) out vec4 out_bloom;
#else
layout(location = 0) out vec4 out_color;
#endif

vec4 finish(vec4 c) {
    vec3 rgb = c.rgb;
    if ((u.flags & LINEAR_OUTPUT) != 0u) {
        bvec3 low = lessThanEqual(rgb, vec3(0.04045));
        rgb = mix(pow((rgb + 0.055) / 1.055, vec3(2.4)), rgb / 12.92, vec3(low));
    }
    if ((u.flags & PREMULTIPLY) != 0u) rgb = rgb * c.a;
    return vec4(rgb, c.a);
}

void main() {
    vec4 c = finish(v_color);
#ifdef SCENE_OUTPUT
    // A key adds no glow of its own and hides, by its alpha, the glow behind it.
    out_scene = c;
    out_bloom = vec4(0.0, 0.0, 0.0, c.a);
#else
    out_color = c;
#endif
}

#endif
