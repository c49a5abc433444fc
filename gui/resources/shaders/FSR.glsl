// Vantro spatial upscaler, two passes on the luma plane: an edge-aware resample to the output
// size (only when the output is larger than the luma plane), then a contrast-limited sharpening.

//!HOOK LUMA
//!BIND HOOKED
//!DESC Vantro spatial upscaler (edge-aware resample)
//!WIDTH OUTPUT.w
//!HEIGHT OUTPUT.h
//!WHEN OUTPUT.w OUTPUT.h * LUMA.w LUMA.h * >

vec4 hook() {
    vec2 p = HOOKED_pos * HOOKED_size - vec2(0.5);
    vec2 f = fract(p);
    vec2 base = (floor(p) + vec2(0.5)) * HOOKED_pt;
    float a = HOOKED_tex(base).x;
    float b = HOOKED_tex(base + vec2(HOOKED_pt.x, 0.0)).x;
    float c = HOOKED_tex(base + vec2(0.0, HOOKED_pt.y)).x;
    float d = HOOKED_tex(base + HOOKED_pt).x;
    // Across the stronger gradient the weights are steepened, so that edges stay crisp.
    float gx = abs((b + d) - (a + c));
    float gy = abs((c + d) - (a + b));
    vec2 w = f;
    if (gx > gy)
        w.x = smoothstep(0.0, 1.0, f.x);
    else
        w.y = smoothstep(0.0, 1.0, f.y);
    float v = mix(mix(a, b, w.x), mix(c, d, w.x), w.y);
    return vec4(v, 0.0, 0.0, 1.0);
}

//!HOOK LUMA
//!BIND HOOKED
//!DESC Vantro spatial upscaler (contrast-limited sharpening)

vec4 hook() {
    float c = HOOKED_tex(HOOKED_pos).x;
    float n = HOOKED_texOff(vec2(0.0, -1.0)).x;
    float s = HOOKED_texOff(vec2(0.0, 1.0)).x;
    float e = HOOKED_texOff(vec2(1.0, 0.0)).x;
    float w = HOOKED_texOff(vec2(-1.0, 0.0)).x;
    float lo = min(c, min(min(n, s), min(e, w)));
    float hi = max(c, max(max(n, s), max(e, w)));
    float v = c + 0.2 * (4.0 * c - n - s - e - w);
    return vec4(clamp(v, lo, hi), 0.0, 0.0, 1.0);
}
