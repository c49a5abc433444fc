// The loading scene's background with its soft glow around the centre, evaluated at the corners
// of a coarse grid over the whole item: the gradient is smooth enough that the rasteriser's
// interpolation between the corners draws it, and the pass costs no more than a plain fill.
#version 440
layout(location = 0) in vec4 qt_Vertex;
layout(location = 1) in vec2 qt_MultiTexCoord0;
layout(location = 0) out vec3 color;
layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    vec2 size;
    vec4 background;
};

void main() {
    vec2 p = qt_MultiTexCoord0 * size;
    float d = length(p - 0.5 * size) / (0.55 * max(size.x, size.y));
    // Premultiplied stops: 0.0 rgba(240, 245, 255, 0.08), 0.4 rgba(200, 220, 255, 0.02), 0.8 clear.
    vec4 s0 = vec4(vec3(240.0, 245.0, 255.0) / 255.0, 1.0) * 0.08;
    vec4 s1 = vec4(vec3(200.0, 220.0, 255.0) / 255.0, 1.0) * 0.02;
    vec4 glow = d < 0.4 ? mix(s0, s1, d / 0.4) : mix(s1, vec4(0.0), clamp((d - 0.4) / 0.4, 0.0, 1.0));
    color = glow.rgb + background.rgb * (1.0 - glow.a);
    gl_Position = qt_Matrix * vec4(p, 0.0, 1.0);
}
