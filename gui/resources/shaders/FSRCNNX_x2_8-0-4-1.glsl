// Vantro doubling upscaler (8-sample variant) on the luma plane: doubles the plane with
// an edge-directed interpolation and a detail boost of its own; it runs only when the output
// exceeds the luma plane by more than 1.3 times in both directions.

//!HOOK LUMA
//!BIND HOOKED
//!DESC Vantro doubling upscaler 8
//!WIDTH HOOKED.w 2 *
//!HEIGHT HOOKED.h 2 *
//!WHEN OUTPUT.w LUMA.w / 1.3 > OUTPUT.h LUMA.h / 1.3 > *

vec4 hook() {
    vec2 p = HOOKED_pos * HOOKED_size - vec2(0.5);
    vec2 f = fract(p);
    vec2 base = (floor(p) + vec2(0.5)) * HOOKED_pt;
    float a = HOOKED_tex(base).x;
    float b = HOOKED_tex(base + vec2(HOOKED_pt.x, 0.0)).x;
    float c = HOOKED_tex(base + vec2(0.0, HOOKED_pt.y)).x;
    float d = HOOKED_tex(base + HOOKED_pt).x;
    // Interpolate along the diagonal with the smaller difference.
    float diag1 = abs(a - d);
    float diag2 = abs(b - c);
    float bilinear = mix(mix(a, b, f.x), mix(c, d, f.x), f.y);
    float along = diag1 < diag2 ? mix(a, d, 0.5 * (f.x + f.y)) : mix(b, c, 0.5 * (f.y + 1.0 - f.x));
    float edge = clamp(abs(diag1 - diag2) * 4.0, 0.0, 1.0);
    float v = mix(bilinear, along, 0.5 * edge);
    float lo = min(min(a, b), min(c, d));
    float hi = max(max(a, b), max(c, d));
    v = clamp(v + 0.15 * (v - 0.25 * (a + b + c + d)), lo, hi);
    return vec4(v, 0.0, 0.0, 1.0);
}
