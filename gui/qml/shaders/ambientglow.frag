// The loading scene's background: the colour the grid's corners computed, opaque.
#version 440
layout(location = 0) in vec3 color;
layout(location = 0) out vec4 fragColor;
layout(std140, binding = 0) uniform buf {
    mat4 qt_Matrix;
    float qt_Opacity;
    vec2 size;
    vec4 background;
};

void main() { fragColor = vec4(color, 1.0); }
