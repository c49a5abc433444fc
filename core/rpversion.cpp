// Version texts of the console targets. Any thread.
#include "vexlin/rpversion.h"

#include <cstring>

// Maps console targets to version texts and back by exact comparison; a target without a text
// gives null, and an unmatched text gives an unknown target.
const char *vexlin_rp_version_string(VexlinTarget target) {
  switch (target) {
    case VEXLIN_TARGET_GEN4_8: return "8.0";
    case VEXLIN_TARGET_GEN4_9: return "9.0";
    case VEXLIN_TARGET_GEN4_10: return "10.0";
    case VEXLIN_TARGET_GEN5_1: return "1.0";
    default: return nullptr;
  }
}

VexlinTarget vexlin_rp_version_parse(const char *text, bool is_gen5) {
  // The generation is needed beside the text: "1.0" without is_gen5 parses as Gen4 unknown.
  if (is_gen5) return text && strcmp(text, "1.0") == 0 ? VEXLIN_TARGET_GEN5_1 : VEXLIN_TARGET_GEN5_UNKNOWN;
  if (!text) return VEXLIN_TARGET_GEN4_UNKNOWN;
  if (strcmp(text, "8.0") == 0) return VEXLIN_TARGET_GEN4_8;
  if (strcmp(text, "9.0") == 0) return VEXLIN_TARGET_GEN4_9;
  if (strcmp(text, "10.0") == 0) return VEXLIN_TARGET_GEN4_10;
  return VEXLIN_TARGET_GEN4_UNKNOWN;
}
