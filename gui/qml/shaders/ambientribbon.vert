// One ribbon of the loading scene: a strip along the ribbon's wave, one column of the grid per
// step. The wave, the spread, the filaments' places and every colour are computed per column; the
// fragment shader only measures the distances across the strip.
#version 440
layout(location = 0) in vec4 qt_Vertex;
layout(location = 1) in vec2 qt_MultiTexCoord0;
layout(location = 0) out vec4 across;      // offset from the centre line, spread, filament offset, slope factor
layout(location = 1) out vec3 bodyColor;
layout(location = 2) out vec3 filamentColor0;
layout(location = 3) out vec3 filamentColor1;
layout(location = 4) out vec3 filamentColor2;
layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    vec2 size;
    float timeSec;
    float ribbon;        // r
    float breath;
    float frequency;
    float amplitude;
    float bodyAlpha;
    vec4 filamentAlpha;  // k = 0, 1, 2
    vec4 primary;
    vec4 secondary;
};

const float PI = 3.14159265;

float waveOffset(float n) {
    float e = 0.28 * ribbon + 0.12 * ribbon;
    float y1 = sin(2.8 * frequency * n + 0.9 * timeSec + e) * 0.18;
    float y2 = sin(5.2 * frequency * n - 1.3 * timeSec + 1.5 * e) * 0.09;
    float y3 = cos(8.4 * frequency * n + 0.6 * timeSec + 0.8 * e) * 0.04;
    float envelope = pow(max(0.0, sin(PI * n)), 0.45);
    return (y1 + y2 + y3) * amplitude * envelope;
}

// Premultiplied colour of a five-stop gradient: clear, s at a1, p at a2, s at a3, clear.
vec3 stops(float g, vec4 at, float a1, float a2, float a3) {
    vec3 c1 = secondary.rgb * a1, c2 = primary.rgb * a2, c3 = secondary.rgb * a3;
    if (g < at.x) return c1 * clamp(g / at.x, 0.0, 1.0);
    if (g < at.y) return mix(c1, c2, (g - at.x) / (at.y - at.x));
    if (g < at.z) return mix(c2, c3, (g - at.y) / (at.z - at.y));
    return c3 * clamp((1.0 - g) / (1.0 - at.z), 0.0, 1.0);
}

void main() {
    float n = qt_MultiTexCoord0.x;
    float side = qt_MultiTexCoord0.y * 2.0 - 1.0;
    float h = size.y;
    float y = 0.5 * h + waveOffset(n) * 0.38 * h;
    float dn = 0.5 / max(size.x, 1.0);
    float slope = (waveOffset(n + dn) - waveOffset(n - dn)) * 0.38 * h / (2.0 * dn * size.x);
    float cosine = inversesqrt(1.0 + slope * slope);
    float bend = sin(PI * n);
    float spread = breath * bend * (1.0 + 0.3 * cos(4.0 * n + timeSec));
    float filament = 0.8 * breath * bend;
    float halfHeight = max(spread + 1.0, filament + 1.5) / cosine;
    float offset = side * halfHeight;
    across = vec4(offset, spread, filament, cosine);

    // The body's gradient runs from (0, c - 100) to (w, c + 100); across the strip it barely changes.
    vec2 dir = vec2(size.x, 200.0);
    float g = dot(vec2(n * size.x, y - 0.5 * h + 100.0), dir) / dot(dir, dir);
    bodyColor = stops(g, vec4(0.2, 0.5, 0.8, 0.0), 0.55 * bodyAlpha, bodyAlpha, 0.45 * bodyAlpha);
    vec4 at = vec4(0.15, 0.5, 0.85, 0.0);
    filamentColor0 = stops(n, at, 0.45 * filamentAlpha.x, filamentAlpha.x, 0.35 * filamentAlpha.x);
    filamentColor1 = stops(n, at, 0.45 * filamentAlpha.y, filamentAlpha.y, 0.35 * filamentAlpha.y);
    filamentColor2 = stops(n, at, 0.45 * filamentAlpha.z, filamentAlpha.z, 0.35 * filamentAlpha.z);
    gl_Position = qt_Matrix * vec4(n * size.x, y + offset, 0.0, 1.0);
}
