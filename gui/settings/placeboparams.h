// The 62 render parameters, one row each, in the interface's declaration order:
// REAL(stem, key, default, decimals), INT(stem, key, default), SWITCH(stem, key, default) for the 49
// that are not enumerations, ENUM(stem, key, type) for the 13 stored by name. The key lies under
// "placebo_settings/" in the render store; the accessors are GetPlacebo<stem> / SetPlacebo<stem> of
// the render store and of Settings, which forwards to it (both declare them with
// VANTRO_PLACEBO_ACCESSORS below), the interface's property placebo<stem>.
#pragma once

#define VANTRO_PLACEBO_PARAMS(REAL, INT, SWITCH, ENUM)                                   \
  ENUM(Upscaler, "upscaler", PlaceboUpscaler)                                             \
  ENUM(PlaneUpscaler, "plane_upscaler", PlaceboUpscaler)                                  \
  ENUM(Downscaler, "downscaler", PlaceboDownscaler)                                       \
  ENUM(PlaneDownscaler, "plane_downscaler", PlaceboDownscaler)                            \
  ENUM(FrameMixer, "frame_mixer", PlaceboFrameMixer)                                      \
  REAL(AntiringingStrength, "antiringing_strength", 0.0, 2)                               \
  SWITCH(DebandEnabled, "deband", true)                                                   \
  ENUM(DebandPreset, "deband_preset", PlaceboDebandPreset)                                \
  INT(DebandIterations, "deband_iterations", 1)                                           \
  REAL(DebandThreshold, "deband_threshold", 3.0, 1)                                       \
  REAL(DebandRadius, "deband_radius", 16.0, 1)                                            \
  REAL(DebandGrain, "deband_grain", 4.0, 1)                                               \
  SWITCH(SigmoidEnabled, "sigmoid", true)                                                 \
  ENUM(SigmoidPreset, "sigmoid_preset", PlaceboSigmoidPreset)                             \
  REAL(SigmoidCenter, "sigmoid_center", 0.75, 2)                                          \
  REAL(SigmoidSlope, "sigmoid_slope", 6.5, 1)                                             \
  SWITCH(ColorAdjustmentEnabled, "color_adjustment", true)                                \
  ENUM(ColorAdjustmentPreset, "color_adjustment_preset", PlaceboColorAdjustmentPreset)     \
  REAL(ColorAdjustmentBrightness, "brightness", 0.0, 2)                                   \
  REAL(ColorAdjustmentContrast, "contrast", 1.0, 1)                                       \
  REAL(ColorAdjustmentSaturation, "saturation", 1.0, 2)                                   \
  REAL(ColorAdjustmentHue, "hue", 0.0, 2)                                                 \
  REAL(ColorAdjustmentGamma, "gamma", 1.0, 1)                                             \
  REAL(ColorAdjustmentTemperature, "temperature", 0.0, 3)                                 \
  SWITCH(PeakDetectionEnabled, "peak_detect", true)                                       \
  ENUM(PeakDetectionPreset, "peak_detect_preset", PlaceboPeakDetectionPreset)              \
  REAL(PeakDetectionPeakSmoothingPeriod, "peak_smoothing_period", 20.0, 1)                \
  REAL(PeakDetectionSceneThresholdLow, "scene_threshold_low", 1.0, 1)                     \
  REAL(PeakDetectionSceneThresholdHigh, "scene_threshold_high", 3.0, 1)                   \
  REAL(PeakDetectionPeakPercentile, "peak_percentile", 100.0, 3)                          \
  REAL(PeakDetectionBlackCutoff, "black_cutoff", 1.0, 1)                                  \
  SWITCH(PeakDetectionAllowDelayedPeak, "allow_delayed_peak", false)                      \
  SWITCH(ColorMappingEnabled, "color_map", true)                                          \
  ENUM(ColorMappingPreset, "color_map_preset", PlaceboColorMappingPreset)                  \
  ENUM(GamutMappingFunction, "gamut_mapping", PlaceboGamutMappingFunction)                \
  REAL(GamutMappingPerceptualDeadzone, "perceptual_deadzone", 0.3, 2)                     \
  REAL(GamutMappingPerceptualStrength, "perceptual_strength", 0.8, 2)                     \
  REAL(GamutMappingColorimetricGamma, "colorimetric_gamma", 1.8, 2)                       \
  REAL(GamutMappingSoftClipKnee, "softclip_knee", 0.7, 2)                                 \
  REAL(GamutMappingSoftClipDesat, "softclip_desat", 0.35, 2)                              \
  INT(GamutMappingLut3dSizeI, "lut3d_size_I", 48)                                         \
  INT(GamutMappingLut3dSizeC, "lut3d_size_C", 32)                                         \
  INT(GamutMappingLut3dSizeH, "lut3d_size_h", 256)                                        \
  SWITCH(GamutMappingLut3dTricubicEnabled, "lut3d_tricubic", false)                       \
  SWITCH(GamutMappingGamutExpansionEnabled, "gamut_expansion", false)                     \
  ENUM(ToneMappingFunction, "tone_mapping", PlaceboToneMappingFunction)                   \
  REAL(ToneMappingKneeAdaptation, "knee_adaptation", 0.4, 2)                              \
  REAL(ToneMappingKneeMinimum, "knee_minimum", 0.1, 2)                                    \
  REAL(ToneMappingKneeMaximum, "knee_maximum", 0.8, 2)                                    \
  REAL(ToneMappingKneeDefault, "knee_default", 0.4, 2)                                    \
  REAL(ToneMappingKneeOffset, "knee_offset", 1.0, 2)                                      \
  REAL(ToneMappingSlopeTuning, "slope_tuning", 1.5, 1)                                    \
  REAL(ToneMappingSlopeOffset, "slope_offset", 0.2, 2)                                    \
  REAL(ToneMappingSplineContrast, "spline_contrast", 0.5, 2)                              \
  REAL(ToneMappingReinhardContrast, "reinhard_contrast", 0.5, 2)                          \
  REAL(ToneMappingLinearKnee, "linear_knee", 0.3, 2)                                      \
  REAL(ToneMappingExposure, "exposure", 1.0, 1)                                           \
  SWITCH(ToneMappingInverseToneMappingEnabled, "inverse_tone_mapping", false)             \
  ENUM(ToneMappingMetadata, "tone_map_metadata", PlaceboToneMappingMetadata)              \
  INT(ToneMappingToneLutSize, "tone_lut_size", 256)                                       \
  REAL(ToneMappingContrastRecovery, "contrast_recovery", 0.0, 2)                          \
  REAL(ToneMappingContrastSmoothness, "contrast_smoothness", 3.5, 1)

// A row kind a user of the table leaves out.
#define VANTRO_PLACEBO_SKIP(...)

// The declarations of every row's accessors, inside a class: type GetPlacebo<stem>() const and
// void SetPlacebo<stem>(type value), with float, int and bool for REAL, INT and SWITCH.
#define VANTRO_PLACEBO_DECLARE(type, stem) \
  type GetPlacebo##stem() const;           \
  void SetPlacebo##stem(type value);
#define VANTRO_PLACEBO_DECLARE_REAL(stem, key, def, decimals) VANTRO_PLACEBO_DECLARE(float, stem)
#define VANTRO_PLACEBO_DECLARE_INT(stem, key, def) VANTRO_PLACEBO_DECLARE(int, stem)
#define VANTRO_PLACEBO_DECLARE_SWITCH(stem, key, def) VANTRO_PLACEBO_DECLARE(bool, stem)
#define VANTRO_PLACEBO_DECLARE_ENUM(stem, key, type) VANTRO_PLACEBO_DECLARE(type, stem)
#define VANTRO_PLACEBO_ACCESSORS                                                                                \
  VANTRO_PLACEBO_PARAMS(VANTRO_PLACEBO_DECLARE_REAL, VANTRO_PLACEBO_DECLARE_INT, VANTRO_PLACEBO_DECLARE_SWITCH, \
                        VANTRO_PLACEBO_DECLARE_ENUM)
