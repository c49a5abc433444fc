// The Custom preset: the render store's option names and values over the fields and filters of
// libplacebo 4.208's render parameters. The render store speaks libplacebo's later option
// vocabulary; each stored name goes to the 4.208 field that carries it, each filter or curve this
// libplacebo lacks to the nearest one it has. Names without any 4.208 field are refused (and
// logged by the caller). Runs where the render loop runs, under the queue lock.
#include "renderpolicy.h"

#include "settings/settingslog.h"

#include <libplacebo/filters.h>
#include <libplacebo/tone_mapping.h>

#include <cmath>

namespace renderpolicy {

namespace {

// Filters of the render store that 4.208 has under no name of its own.
struct OwnFilters {
  // This and jinc4 are copies of libplacebo's functions, so the constructor can change their
  // parameters without touching the library's own.
  pl_filter_function hermite = pl_filter_function_bcspline;  // B = 0, C = 0
  pl_filter_function jinc4 = pl_filter_function_jinc;        // four lobes
  pl_filter_config hermiteConfig{};
  pl_filter_config ewaLanczosSharp = pl_filter_ewa_lanczos;
  pl_filter_config ewaLanczos4Sharpest{};

  // The configurations point at sibling members of this object. A copy would still point into the
  // original, so the object has to stay where it was built.
  OwnFilters() {
    hermite.params[0] = 0;
    hermite.params[1] = 0;
    hermiteConfig.kernel = &hermite;
    hermiteConfig.name = "hermite";
    // Kernel and window stay those of ewa_lanczos; a blur below 1 narrows the kernel, which
    // sharpens the result.
    ewaLanczosSharp.blur = 0.9812505644269356f;
    ewaLanczosSharp.name = "ewa_lanczossharp";
    // The fourth zero of the jinc function, so the kernel ends exactly where its fourth lobe does.
    jinc4.radius = 4.2410628637960699f;
    ewaLanczos4Sharpest.kernel = &jinc4;
    ewaLanczos4Sharpest.window = &pl_filter_function_jinc;
    ewaLanczos4Sharpest.blur = 0.88549061701764f;
    // Marks the filter as two-dimensional, which also makes setFilter refuse it as a frame mixer.
    ewaLanczos4Sharpest.polar = true;
    ewaLanczos4Sharpest.name = "ewa_lanczos4sharpest";
  }
};

// Built on the first call and kept until the program ends, so the filter pointers placed in render
// parameters stay valid.
const OwnFilters &ownFilters() {
  static const OwnFilters filters;
  return filters;
}

// Ignores case and outer spaces, so " Yes " is true, while "on" is refused. A refused text leaves
// *out as it was.
bool parseBool(const QString &value, bool *out) {
  const QString v = value.trimmed().toLower();
  if (v == "yes" || v == "true" || v == "1") return *out = true, true;
  if (v == "no" || v == "false" || v == "0") return *out = false, true;
  return false;
}

// Parses as double whatever the target type: for an int, "16.9" becomes 16. Text such as "nan" or
// "inf" is refused, and on refusal *out keeps its value.
template <typename T>
bool parseNumber(const QString &value, T *out) {
  bool ok = false;
  const double v = value.trimmed().toDouble(&ok);
  if (!ok || !std::isfinite(v)) return false;
  *out = T(v);
  return true;
}

// A stored scaler or mixer name; "none" is no filter (ok with null).
const pl_filter_config *filterNamed(const QString &value, bool *ok) {
  *ok = true;
  // Unlike parseBool this keeps the case, so "Bilinear" does not match the names below.
  const QByteArray name = value.trimmed().toUtf8();
  // Null is a valid answer here, so callers must tell "none" from an unknown name by ok and not by
  // the pointer.
  if (name == "none") return nullptr;
  const OwnFilters &own = ownFilters();
  // The store's aliases and the filters built above are tried before libplacebo's own preset
  // table, which gets whatever name is left.
  if (name == "nearest" || name == "box") return &pl_filter_nearest;
  if (name == "bilinear" || name == "linear" || name == "triangle") return &pl_filter_bilinear;
  if (name == "cubic") return &pl_filter_bicubic;
  if (name == "oversample") return &pl_filter_oversample;
  if (name == "hermite") return &own.hermiteConfig;
  if (name == "ewa_lanczossharp") return &own.ewaLanczosSharp;
  if (name == "ewa_lanczos4sharpest") return &own.ewaLanczos4Sharpest;
  const pl_filter_preset *preset = pl_find_filter_preset(name.constData());
  if (!preset) *ok = false;
  return preset ? preset->filter : nullptr;
}

// The name is resolved before anything is written, so an unknown filter leaves the parameters
// untouched. The key is expected to be one of the five that CustomParams::set routes here.
bool setFilter(const QString &key, const QString &value, pl_render_params &params) {
  bool ok = false;
  const pl_filter_config *filter = filterNamed(value, &ok);
  if (!ok) return false;
  if (key == "upscaler") params.upscaler = filter;
  if (key == "downscaler") params.downscaler = filter;
  if (key == "plane_upscaler") params.plane_upscaler = filter;
  if (key == "plane_downscaler") params.plane_downscaler = filter;
  if (key == "frame_mixer") {
    // For example "ewa_lanczossharp" is accepted as an upscaler and refused here. "none" passes
    // the test as null and clears the mixer.
    if (filter && filter->polar) return false;  // mixing is one-dimensional
    params.frame_mixer = filter;
  }
  return true;
}

// The curve of a stored tone-mapping name; the standard curves 4.208 lacks fall back to its
// automatic choice, the linear-light stretch to its linear stretch.
const pl_tone_map_function *toneCurveNamed(const QString &name) {
  struct Curve {
    const char *name;
    const pl_tone_map_function *curve;
  };
  // The entries hold the addresses of libplacebo's own curves, and toneConstantOf compares those
  // addresses. An alias therefore shares its target's constant: "linearlight" takes "exposure"
  // just as "linear" does.
  static const Curve curves[] = {{"auto", &pl_tone_map_auto},         {"clip", &pl_tone_map_clip},
                                 {"spline", &pl_tone_map_spline},     {"st2094-40", &pl_tone_map_auto},
                                 {"st2094-10", &pl_tone_map_auto},    {"bt2390", &pl_tone_map_bt2390},
                                 {"bt2446a", &pl_tone_map_bt2446a},   {"reinhard", &pl_tone_map_reinhard},
                                 {"mobius", &pl_tone_map_mobius},     {"hable", &pl_tone_map_hable},
                                 {"gamma", &pl_tone_map_gamma},       {"linear", &pl_tone_map_linear},
                                 {"linearlight", &pl_tone_map_linear}};
  for (const Curve &entry : curves)
    if (name == QLatin1String(entry.name)) return entry.curve;
  // Null means an unknown name, which CustomParams::set turns into a refusal without changing the
  // current curve.
  return nullptr;
}

// Stored gamut-mapping names: 4.208 splits them into a rendering intent and a gamut mode.
bool setGamutMapping(const QString &name, pl_color_map_params &map) {
  struct Intent {
    const char *name;
    pl_rendering_intent intent;
  };
  static const Intent intents[] = {{"perceptual", PL_INTENT_PERCEPTUAL},
                                   {"relative", PL_INTENT_RELATIVE_COLORIMETRIC},
                                   {"saturation", PL_INTENT_SATURATION},
                                   {"absolute", PL_INTENT_ABSOLUTE_COLORIMETRIC}};
  // Each name sets one of the two fields and leaves the other alone: after a reset, "clip" changes
  // the gamut mode and the rendering intent stays at libplacebo's default.
  for (const Intent &entry : intents)
    if (name == QLatin1String(entry.name)) return map.intent = entry.intent, true;
  struct Mode {
    const char *name;
    pl_gamut_mode mode;
  };
  static const Mode modes[] = {{"clip", PL_GAMUT_CLIP},
                               {"desaturate", PL_GAMUT_DESATURATE},
                               {"darken", PL_GAMUT_DARKEN},
                               {"highlight", PL_GAMUT_WARN}};
  for (const Mode &entry : modes)
    if (name == QLatin1String(entry.name)) return map.gamut_mode = entry.mode, true;
  return false;
}

// The stored constant that 4.208's single parameter of each curve stands for.
const char *toneConstantOf(const pl_tone_map_function *curve) {
  // A constant meant for another curve is left unused: with "reinhard" selected, a stored
  // knee_offset has no effect. For curves not listed the result is null and the parameter keeps
  // its default.
  if (curve == &pl_tone_map_bt2390) return "knee_offset";
  if (curve == &pl_tone_map_reinhard) return "reinhard_contrast";
  if (curve == &pl_tone_map_mobius || curve == &pl_tone_map_gamma) return "linear_knee";
  if (curve == &pl_tone_map_linear) return "exposure";
  return nullptr;
}

// Must accept every name that toneConstantOf can return; one left out would be refused as an
// unknown key in CustomParams::set.
bool isToneConstant(const QString &key) {
  return key == "knee_offset" || key == "reinhard_contrast" || key == "linear_knee" || key == "exposure";
}

// A "*_preset" key: the whole block takes libplacebo's preset (4.208 has one of each); the empty
// text is no preset.
bool setPreset(const QString &key, const QString &value, CustomParams &custom) {
  if (value.isEmpty()) return true;
  // Presets are copied by value into the block, so the pointers in params stay valid. They do not
  // touch the on/off state: "deband" set to "no" stays off whatever deband_preset says.
  if (key == "deband_preset" && value == "default") return custom.deband = pl_deband_default_params, true;
  if (key == "sigmoid_preset" && value == "default") return custom.sigmoid = pl_sigmoid_default_params, true;
  if (key == "color_adjustment_preset" && value == "neutral") return custom.color = pl_color_adjustment_neutral, true;
  if (key == "peak_detect_preset" && (value == "default" || value == "high_quality"))
    return custom.peak = pl_peak_detect_default_params, true;
  if (key == "color_map_preset" && (value == "default" || value == "high_quality")) {
    custom.colorMap = pl_color_map_default_params;
    return true;
  }
  return false;
}

bool isPresetKey(const QString &key) { return key.endsWith(QLatin1String("_preset")); }

}  // namespace

CustomParams::CustomParams() { reset(); }

// params points at the blocks of this same object, so a plain copy of a CustomParams would still
// refer to the original's blocks. After a reset all six blocks are switched on.
void CustomParams::reset() {
  params = pl_render_default_params;
  deband = pl_deband_default_params;
  sigmoid = pl_sigmoid_default_params;
  color = pl_color_adjustment_neutral;
  peak = pl_peak_detect_default_params;
  colorMap = pl_color_map_default_params;
  dither = pl_dither_default_params;
  // Without this, a constant from the previous set of values would still reach the curve chosen
  // next.
  toneConstants.clear();
  params.deband_params = &deband;
  params.sigmoid_params = &sigmoid;
  params.color_adjustment = &color;
  params.peak_detect_params = &peak;
  params.color_map_params = &colorMap;
  params.dither_params = &dither;
}

// Sorts the key by kind and hands the value to the matching parser. False means an unknown key or
// an unusable value, and the parameters are then as they were before the call.
bool CustomParams::set(const QString &key, const QString &value) {
  bool on = false;
  if (key == "upscaler" || key == "downscaler" || key == "plane_upscaler" || key == "plane_downscaler" ||
      key == "frame_mixer")
    return setFilter(key, value, params);
  if (isPresetKey(key)) return setPreset(key, value.trimmed(), *this);
  if (key == "deband" || key == "sigmoid" || key == "color_adjustment" || key == "peak_detect" || key == "color_map" ||
      key == "dither") {
    if (!parseBool(value, &on)) return false;
    // Switching a block off only clears its pointer. The values inside are kept, so "deband" and
    // "deband_radius" may arrive in either order.
    if (key == "deband") params.deband_params = on ? &deband : nullptr;
    if (key == "sigmoid") params.sigmoid_params = on ? &sigmoid : nullptr;
    if (key == "color_adjustment") params.color_adjustment = on ? &color : nullptr;
    if (key == "peak_detect") params.peak_detect_params = on ? &peak : nullptr;
    if (key == "color_map") params.color_map_params = on ? &colorMap : nullptr;
    if (key == "dither") params.dither_params = on ? &dither : nullptr;
    return true;
  }
  if (key == "tone_mapping") {
    const pl_tone_map_function *curve = toneCurveNamed(value.trimmed());
    if (!curve) return false;
    colorMap.tone_mapping_function = curve;
    return true;
  }
  if (key == "gamut_mapping") return setGamutMapping(value.trimmed(), colorMap);
  // 4.208 always uses whatever metadata a frame carries, which is "any".
  if (key == "tone_map_metadata") return value.trimmed() == "any";
  // Only kept aside here, because the curve decides which constant counts and may come later:
  // "exposure" sorts before "tone_mapping". applyCustomValues makes the choice at the end.
  if (isToneConstant(key)) {
    float constant = 0;
    if (!parseNumber(value, &constant)) return false;
    toneConstants.insert(key, constant);
    return true;
  }
  struct Real {
    const char *name;
    float *field;
  };
  // Not static, unlike the name tables above: the addresses belong to this object and have to be
  // taken anew for each call. No range is checked, only that the number is finite.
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
  struct Integer {
    const char *name;
    int *field;
  };
  // These pass through the same double parser, so a stored "64.7" is cut to 64.
  const Integer integers[] = {{"deband_iterations", &deband.iterations},
                              {"lut_entries", &params.lut_entries},
                              {"tone_lut_size", &colorMap.lut_size}};
  for (const Integer &entry : integers)
    if (key == QLatin1String(entry.name)) return parseNumber(value, entry.field);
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
                             {"dynamic_constants", &params.dynamic_constants},
                             {"inverse_tone_mapping", &colorMap.inverse_tone_mapping}};
  for (const Switch &entry : switches)
    if (key == QLatin1String(entry.name)) return parseBool(value, entry.field);
  return false;
}

// Starts from a reset, so an option no longer among the values returns to its default. A refused
// value is logged and the rest are still applied.
void applyCustomValues(CustomParams &custom, const QMap<QString, QString> &values) {
  custom.reset();
  const QString upscaler = values.value(QStringLiteral("upscaler"));
  // These names stand for no filter in filterNamed. While one is selected, both upscaler keys are
  // skipped without counting as refused, and the filters from the reset stay in place.
  const bool shaderUpscaler =
      upscaler == "fsr" || upscaler == "fsrcnnx_x2_8_0_4_1" || upscaler == "fsrcnnx_x2_16_0_4_1";
  bool refused = false;
  auto apply = [&](const QString &key, const QString &value) {
    if (shaderUpscaler && (key == "upscaler" || key == "plane_upscaler")) return;
    if (custom.set(key, value)) return;
    refused = true;
    qCCritical(vexlinGui).noquote() << "Failed to load custom render param: " + key + " with value: " + value;
  };
  // A preset is where a block starts; the block's own values, which sort after or before its
  // preset key by accident of spelling, refine it.
  for (auto it = values.cbegin(); it != values.cend(); ++it)
    if (isPresetKey(it.key())) apply(it.key(), it.value());
  for (auto it = values.cbegin(); it != values.cend(); ++it)
    if (!isPresetKey(it.key())) apply(it.key(), it.value());
  // The curve is final only after both passes. With "mobius", linear_knee 0.3 and exposure 1, the
  // parameter becomes 0.3; if the curve's own constant is not stored, the default stays.
  if (const char *constant = toneConstantOf(custom.colorMap.tone_mapping_function))
    if (custom.toneConstants.contains(QLatin1String(constant)))
      custom.colorMap.tone_mapping_param = custom.toneConstants.value(QLatin1String(constant));
  qCInfo(vexlinGui) << (refused ? "Updated custom render parameters with one or more invalid parameters."
                                : "Updated custom render parameters successfully.");
}

}  // namespace renderpolicy
