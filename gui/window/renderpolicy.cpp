#include "renderpolicy.h"

#include "settingslog.h"

#include <algorithm>
#include <cmath>

namespace renderpolicy {

double effectiveRefreshRate(double screenHz) { return screenHz <= 1.0 ? 60.0 : screenHz; }

int updateIntervalMs(double screenHz, bool hasVideo, bool pendingFrame) {
  if (!hasVideo) return pendingFrame ? 5 : 10;
  const int period = std::max(1, int(1000.0 / effectiveRefreshRate(screenHz)));
  if (!pendingFrame) return period;
  if (period <= 3) return 1;
  return period / 2;
}

HookChoice chooseHook(int preset, int upscaler, double scale) {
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
  if (contrast == 0) return reportedMax > 0 ? reportedMin : 0.0f;
  return nominalPeak / float(contrast);
}

CustomParams::CustomParams() { reset(); }

void CustomParams::reset() {
  params = pl_render_default_params;
  deband = pl_deband_default_params;
  sigmoid = pl_sigmoid_default_params;
  color = pl_color_adjustment_neutral;
  peak = pl_peak_detect_default_params;
  colorMap = pl_color_map_default_params;
  dither = pl_dither_default_params;
  params.deband_params = &deband;
  params.sigmoid_params = &sigmoid;
  params.color_adjustment = &color;
  params.peak_detect_params = &peak;
  params.color_map_params = &colorMap;
  params.dither_params = &dither;
}

namespace {

bool parseBool(const QString &value, bool *out) {
  const QString v = value.trimmed().toLower();
  if (v == "yes" || v == "true" || v == "1") return *out = true, true;
  if (v == "no" || v == "false" || v == "0") return *out = false, true;
  return false;
}

template <typename T>
bool parseNumber(const QString &value, T *out) {
  bool ok = false;
  const double v = value.trimmed().toDouble(&ok);
  if (!ok || !std::isfinite(v)) return false;
  *out = T(v);
  return true;
}

const pl_filter_config *filterNamed(const QString &value, bool *ok) {
  *ok = true;
  const QByteArray name = value.trimmed().toUtf8();
  if (name == "none") return nullptr;
  const pl_filter_preset *preset = pl_find_filter_preset(name.constData());
  if (!preset) *ok = false;
  return preset ? preset->filter : nullptr;
}

}  // namespace

bool CustomParams::set(const QString &key, const QString &value) {
  bool ok = true, on = false;
  if (key == "upscaler" || key == "downscaler" || key == "plane_upscaler" || key == "plane_downscaler" ||
      key == "frame_mixer") {
    const pl_filter_config *filter = filterNamed(value, &ok);
    if (!ok) return false;
    if (key == "upscaler") params.upscaler = filter;
    if (key == "downscaler") params.downscaler = filter;
    if (key == "plane_upscaler") params.plane_upscaler = filter;
    if (key == "plane_downscaler") params.plane_downscaler = filter;
    if (key == "frame_mixer") params.frame_mixer = filter;
    return true;
  }
  if (key == "deband" || key == "sigmoid" || key == "color_adjustment" || key == "peak_detect" || key == "color_map" ||
      key == "dither") {
    if (!parseBool(value, &on)) return false;
    if (key == "deband") params.deband_params = on ? &deband : nullptr;
    if (key == "sigmoid") params.sigmoid_params = on ? &sigmoid : nullptr;
    if (key == "color_adjustment") params.color_adjustment = on ? &color : nullptr;
    if (key == "peak_detect") params.peak_detect_params = on ? &peak : nullptr;
    if (key == "color_map") params.color_map_params = on ? &colorMap : nullptr;
    if (key == "dither") params.dither_params = on ? &dither : nullptr;
    return true;
  }
  // Our own option names over the fields libplacebo 4.208 has; every other name is refused.
  struct Real {
    const char *name;
    float *field;
  };
  const Real reals[] = {{"antiringing_strength", &params.antiringing_strength},
                        {"deband_threshold", &deband.threshold},
                        {"deband_radius", &deband.radius},
                        {"deband_grain", &deband.grain},
                        {"sigmoid_center", &sigmoid.center},
                        {"sigmoid_slope", &sigmoid.slope},
                        {"brightness", &color.brightness},
                        {"contrast", &color.contrast},
                        {"saturation", &color.saturation},
                        {"hue", &color.hue},
                        {"gamma", &color.gamma},
                        {"temperature", &color.temperature},
                        {"peak_smoothing_period", &peak.smoothing_period},
                        {"scene_threshold_low", &peak.scene_threshold_low},
                        {"scene_threshold_high", &peak.scene_threshold_high},
                        {"polar_cutoff", &params.polar_cutoff}};
  for (const Real &real : reals)
    if (key == QLatin1String(real.name)) return parseNumber(value, real.field);
  if (key == "deband_iterations") return parseNumber(value, &deband.iterations);
  if (key == "lut_entries") return parseNumber(value, &params.lut_entries);
  struct Switch {
    const char *name;
    bool *field;
  };
  const Switch switches[] = {{"skip_anti_aliasing", &params.skip_anti_aliasing},
                             {"allow_delayed_peak", &params.allow_delayed_peak_detect},
                             {"disable_linear_scaling", &params.disable_linear_scaling},
                             {"disable_builtin_scalers", &params.disable_builtin_scalers},
                             {"force_dither", &params.force_dither},
                             {"disable_fbos", &params.disable_fbos},
                             {"dynamic_constants", &params.dynamic_constants}};
  for (const Switch &entry : switches)
    if (key == QLatin1String(entry.name)) return parseBool(value, entry.field);
  return false;
}

void applyCustomValues(CustomParams &custom, const QMap<QString, QString> &values) {
  custom.reset();
  const QString upscaler = values.value(QStringLiteral("upscaler"));
  const bool shaderUpscaler =
      upscaler == "fsr" || upscaler == "fsrcnnx_x2_8_0_4_1" || upscaler == "fsrcnnx_x2_16_0_4_1";
  bool refused = false;
  for (auto it = values.cbegin(); it != values.cend(); ++it) {
    if (shaderUpscaler && (it.key() == "upscaler" || it.key() == "plane_upscaler")) continue;
    if (custom.set(it.key(), it.value())) continue;
    refused = true;
    qCCritical(vexlinGui).noquote() << "Failed to load custom render param: " + it.key() + " with value: " + it.value();
  }
  qCInfo(vexlinGui) << (refused ? "Updated custom render parameters with one or more invalid parameters."
                                : "Updated custom render parameters successfully.");
}

}  // namespace renderpolicy
