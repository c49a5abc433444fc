/*
 * Turns plain numbers into the render loop's choices, keeping no state between calls. In a pass
 * with video, placeVideo() sets the picture's rectangle, upscaleFactor() measures it against the
 * source, and chooseHook() decides from that scale.
 */
#include "renderpolicy.h"

#include <algorithm>
#include <cmath>

namespace renderpolicy {

double effectiveRefreshRate(double screenHz) { return screenHz <= 1.0 ? 60.0 : screenHz; }

// At 60 Hz with video the period is 16 ms, or 8 with a frame waiting; at 360 Hz it is 2, and 1
// with a frame waiting. The result is at least 1.
int updateIntervalMs(double screenHz, bool hasVideo, bool pendingFrame) {
  if (!hasVideo) return pendingFrame ? 5 : 10;
  const int period = std::max(1, int(1000.0 / effectiveRefreshRate(screenHz)));
  if (!pendingFrame) return period;
  if (period <= 3) return 1;
  return period / 2;
}

HookChoice chooseHook(int preset, int upscaler, double scale) {
  // No hook unless the picture grows. 1920x1080 shown at 2560x1440 has a scale of 1.33, so preset
  // 3 takes FSRCNNX; at 1.1 it takes FSR.
  if (scale <= 1.0) return {};
  const bool small = scale < 1.2;
  switch (preset) {
    case 3:
      return small ? HookChoice{Hook::Fsr, "Activating spatial upscaler: FSR (small upscale fallback)"}
                   : HookChoice{Hook::Fsrcnnx8, "Activating spatial upscaler: FSRCNNX x2 8-0-4-1"};
    case 4:
      return small ? HookChoice{Hook::Fsr, "Activating spatial upscaler: FSR (small upscale fallback)"}
                   : HookChoice{Hook::Fsrcnnx16, "Activating spatial upscaler: FSRCNNX x2 16-0-4-1"};
    case 5:
      if (upscaler == 11 || ((upscaler == 12 || upscaler == 13) && small))
        return {Hook::Fsr, "Activating custom upscaler: FSR"};
      if (upscaler == 12) return {Hook::Fsrcnnx8, "Activating custom upscaler: FSRCNNX x2 8-0-4-1"};
      if (upscaler == 13) return {Hook::Fsrcnnx16, "Activating custom upscaler: FSRCNNX x2 16-0-4-1"};
      return {};
    default:
      return {};
  }
}

double upscaleFactor(const pl_rect2df &source, const pl_rect2df &target) {
  const double sw = std::fabs(source.x1 - source.x0), sh = std::fabs(source.y1 - source.y0);
  if (sw <= 0 || sh <= 0) return 0;
  return std::min(std::fabs(target.x1 - target.x0) / sw, std::fabs(target.y1 - target.y0) / sh);
}

// A 1920x1080 source in a 1600x1200 target becomes 1600x900 in Normal, with bars of 150 above and
// below. A zoom factor of -1 fills the target instead, at about 2133x1200, running over both
// sides. Other factors scale the source's own size by powers of two: 0 keeps it, 1 doubles it.
pl_rect2df placeVideo(int mode, float zoomFactor, const pl_rect2df &source, const pl_rect2df &target) {
  pl_rect2df crop = target;
  const float sw = std::fabs(source.x1 - source.x0), sh = std::fabs(source.y1 - source.y0);
  if (mode == Stretch || sw <= 0 || sh <= 0) return crop;
  const float aspect = sw / sh;
  const float cx = (target.x0 + target.x1) / 2, cy = (target.y0 + target.y1) / 2;
  const float tw = target.x1 - target.x0, th = target.y1 - target.y0;
  float w, h;
  if (mode == Normal) {
    w = std::min(tw, th * aspect);
    h = w / aspect;
  } else if (zoomFactor == -1.0f) {
    w = std::max(tw, th * aspect);
    h = w / aspect;
  } else {
    const float scale = std::pow(2.0f, zoomFactor);
    w = sw * scale;
    h = sh * scale;
  }
  return {cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2};
}

int transferFor(int stored, bool *missing) {
  if (missing) *missing = false;
  if (stored <= 0 || stored > 16) return 0;
  if (stored <= 10) return stored;  // BT.1886 .. ProPhoto in both orders
  if (stored == 11) {               // DCDM
    if (missing) *missing = true;
    return 0;
  }
  // The entry for DCDM has no counterpart, so those after it move down by one: 12 becomes 11.
  return stored - 1;  // PQ, HLG, V-Log, S-Log1, S-Log2
}

int primariesFor(int stored, bool *missing) {
  if (missing) *missing = false;
  if (stored <= 0 || stored > 17) return 0;
  if (stored >= 16) {  // ACES #0 and #1
    if (missing) *missing = true;
    return 0;
  }
  return stored;
}

float minimumLuminance(int contrast, float reportedMin, float reportedMax, float nominalPeak) {
  if (contrast == -1) return 1e-7f;
  // A peak of 0 means the display reported nothing, so its minimum isn't used either.
  if (contrast == 0) return reportedMax > 0 ? reportedMin : 0.0f;
  return nominalPeak / float(contrast);
}

}  // namespace renderpolicy
