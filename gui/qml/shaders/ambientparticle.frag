// One particle of the loading scene: a soft disc from the primary colour at its alpha in the middle
// through the secondary colour at 0.3 of it to clear at the rim, added to what lies below.
#version 440
layout(location = 0) in vec2 qt_TexCoord0;
layout(location = 0) out vec4 fragColor;
layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    float alpha;
    vec4 primary;
    vec4 secondary;
};

void main() {
    float d = length(qt_TexCoord0 * 2.0 - 1.0);
    vec3 c0 = primary.rgb * alpha, c1 = secondary.rgb * (0.3 * alpha);
    vec3 c = d < 0.5 ? mix(c0, c1, d / 0.5) : mix(c1, vec3(0.0), clamp((d - 0.5) / 0.5, 0.0, 1.0));
    fragColor = vec4(c * qt_Opacity, 0.0);
}
