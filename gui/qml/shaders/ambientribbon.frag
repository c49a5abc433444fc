// One ribbon of the loading scene: the soft body between its edges and three thin filaments,
// antialiased by the pixel's coverage, added to what lies below (alpha 0 with premultiplied
// blending adds the colour).
#version 440
layout(location = 0) in vec4 across;
layout(location = 1) in vec3 bodyColor;
layout(location = 2) in vec3 filamentColor0;
layout(location = 3) in vec3 filamentColor1;
layout(location = 4) in vec3 filamentColor2;
layout(location = 0) out vec4 fragColor;
layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    vec2 size;
    float timeSec;
    float ribbon;
    float breath;
    float frequency;
    float amplitude;
    float bodyAlpha;
    vec4 filamentAlpha;
    vec4 primary;
    vec4 secondary;
};

// The part of a pixel, at the distance d from a line's centre, that a line of width w covers.
float coverage(float d, float w) { return max(0.0, min(d + 0.5, 0.5 * w) - max(d - 0.5, -0.5 * w)); }

void main() {
    float offset = across.x, spread = across.y, filament = across.z, cosine = across.w;
    vec3 sum = bodyColor * clamp((spread - abs(offset)) * cosine + 0.5, 0.0, 1.0);
    sum += filamentColor0 * coverage(abs(offset + filament) * cosine, 0.75);
    sum += filamentColor1 * coverage(abs(offset) * cosine, 1.3);
    sum += filamentColor2 * coverage(abs(offset - filament) * cosine, 0.75);
    fragColor = vec4(sum * qt_Opacity, 0.0);
}
