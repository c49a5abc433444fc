// The render loop's decisions that need no GPU: the update interval, the upscaling hook for a
// preset and a scale, the video placement of the three video modes, the display-target numbers as
// stored by the display settings, and the Custom preset's option names over libplacebo's render
// parameters (customparams.cpp).
#pragma once

#include <QMap>
#include <QString>

#include <libplacebo/renderer.h>

namespace renderpolicy {

// A screen at 1 Hz or less (or none) counts as 60 Hz.
double effectiveRefreshRate(double screenHz);
// Milliseconds until the next frame cycle.
int updateIntervalMs(double screenHz, bool hasVideo, bool pendingFrame);

enum class Hook { None, Fsr, Fsrcnnx8, Fsrcnnx16 };
struct HookChoice {
  Hook hook = Hook::None;
  const char *line = nullptr;  // the debug line for the frame
};
// preset: the window's videoPreset; upscaler: the stored upscaler number (11 fsr, 12/13 FSRCNNX).
HookChoice chooseHook(int preset, int upscaler, double scale);
// The smaller of the two crop ratios; 0 when a source side is not positive.
double upscaleFactor(const pl_rect2df &source, const pl_rect2df &target);

enum VideoMode { Normal = 0, Stretch = 1, Zoom = 2 };
// The target crop for a source crop in a target area.
pl_rect2df placeVideo(int mode, float zoomFactor, const pl_rect2df &source, const pl_rect2df &target);

// Stored display-target numbers to libplacebo's; 0 (no override) for the entries this libplacebo
// lacks (DCDM transfer, the ACES primaries), with missing set.
int transferFor(int stored, bool *missing = nullptr);
int primariesFor(int stored, bool *missing = nullptr);
// Minimum luminance for a contrast setting: -1 infinite (1e-7), 0 the display's own, else peak / contrast.
float minimumLuminance(int contrast, float reportedMin, float reportedMax, float nominalPeak);

// The Custom preset's parameters, with the blocks the parameters point at.
struct CustomParams {
  pl_render_params params = pl_render_default_params;
  pl_deband_params deband = pl_deband_default_params;
  pl_sigmoid_params sigmoid = pl_sigmoid_default_params;
  pl_color_adjustment color = pl_color_adjustment_neutral;
  pl_peak_detect_params peak = pl_peak_detect_default_params;
  pl_color_map_params colorMap = pl_color_map_default_params;
  pl_dither_params dither = pl_dither_default_params;
  // The stored tone-mapping constants; libplacebo 4.208 has one parameter per curve, filled from
  // the constant of the chosen curve once all values are in (applyCustomValues).
  QMap<QString, float> toneConstants;
  CustomParams();
  CustomParams(const CustomParams &) = delete;
  CustomParams &operator=(const CustomParams &) = delete;
  // Back to libplacebo's default preset.
  void reset();
  // One stored option; false for a name without a field here or a value it does not take.
  bool set(const QString &key, const QString &value);
};

// Applies the stored values: the "*_preset" blocks first, then the rest in key order (the shader
// upscalers skip "upscaler" and "plane_upscaler"), logging each refused pair and the summary line.
void applyCustomValues(CustomParams &custom, const QMap<QString, QString> &values);

}  // namespace renderpolicy
