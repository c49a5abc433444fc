// The loading scene's busy indicator: an arc of the given start and span (radians, clockwise from
// three o'clock) with square ends, antialiased, in the given colour.
#version 440
layout(location = 0) in vec2 qt_TexCoord0;
layout(location = 0) out vec4 fragColor;
layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    vec2 size;
    float startAngle;
    float spanAngle;
    float penWidth;
    vec4 color;
};

const float TAU = 6.28318531;

void main() {
    vec2 p = (qt_TexCoord0 - 0.5) * size;
    float radius = 0.5 * min(size.x, size.y) - 0.5 * penWidth;
    float r = length(p);
    // Distance along the arc from its middle, in pixels; past either end the square cap goes on.
    float a = mod(atan(p.y, p.x) - startAngle - 0.5 * spanAngle + 0.5 * TAU, TAU) - 0.5 * TAU;
    float along = abs(a) * r - 0.5 * spanAngle * r;
    float ring = clamp(0.5 * penWidth + 0.5 - abs(r - radius), 0.0, 1.0);
    float ends = clamp(0.5 * penWidth + 0.5 - along, 0.0, 1.0);
    float cov = ring * ends * color.a * qt_Opacity;
    fragColor = vec4(color.rgb * cov, cov);
}
