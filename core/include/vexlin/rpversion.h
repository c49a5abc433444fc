// Console targets (the protocol generation a console speaks) and their version texts.
#pragma once
#include <cstdint>

typedef enum : int32_t {
  VEXLIN_TARGET_GEN4_UNKNOWN = 0,
  VEXLIN_TARGET_GEN4_8 = 800,
  VEXLIN_TARGET_GEN4_9 = 900,
  VEXLIN_TARGET_GEN4_10 = 1000,
  VEXLIN_TARGET_GEN5_UNKNOWN = 1000000,
  VEXLIN_TARGET_GEN5_1 = 1000100,
} VexlinTarget;

static inline bool vexlin_target_is_gen5(VexlinTarget target) { return target >= VEXLIN_TARGET_GEN5_UNKNOWN; }

// "8.0", "9.0", "10.0", "1.0", or null for a target without a version text.
const char *vexlin_rp_version_string(VexlinTarget target);
// Gen5: 1000100 for "1.0", else 1000000. Gen4: 800, 900, 1000 for "8.0", "9.0", "10.0", else 0.
VexlinTarget vexlin_rp_version_parse(const char *text, bool is_gen5);
