// Tells the GPU maker from an OpenGL GL_VENDOR text. "amd", or "ati" as a word of its own
// ("ATI Technologies Inc."), mean AMD; "nvidia" means NVIDIA. "ati" inside a word, as in
// "NVIDIA Corporation", does not count. Any thread.
#pragma once

#include <QString>

enum class GlVendor { Other, Amd, Nvidia };

GlVendor glVendorKind(const QString &vendor);
