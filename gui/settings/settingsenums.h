// The enumerations whose values the settings stores keep by name (the tables are in
// settingsenums.cpp). Values are fixed: the interface and the main window use the numbers.
#pragma once

// The numbers double as the keys of render_backend_values, which gives the text that is stored, so
// both must change together.
enum class RenderBackend { Vulkan = 0, OpenGL = 1 };
enum class RumbleHapticsIntensity { Off = 0, VeryWeak = 1, Weak = 2, Normal = 3, Strong = 4, VeryStrong = 5 };
enum class Decoder { Ffmpeg = 0, Pi = 1 };
enum class PlaceboPreset { Fast = 0, Default = 1, HighQuality = 2, HighQualitySpatial = 3, HighQualityAdvancedSpatial = 4, Custom = 5 };
enum class WindowType { SelectedResolution = 0, CustomResolution = 1, AdjustManually = 2, Fullscreen = 3, Zoom = 4, Stretch = 5 };
enum class DisconnectAction { Nothing = 0, Sleep = 1, Ask = 2 };
enum class SuspendAction { Nothing = 0, Sleep = 1 };
// Only None has a written number and the others count up from it, which makes Fsr 11 and
// FsrcnnxX2_16_0_4_1 13. A name inserted in the middle would shift the later ones away from their
// rows in placebo_upscaler_values.
enum class PlaceboUpscaler {
  None = 0, Nearest, Bilinear, Oversample, Bicubic, Gaussian, CatmullRom, Lanczos, EwaLanczos,
  EwaLanczosSharp, EwaLanczos4Sharpest, Fsr, FsrcnnxX2_8_0_4_1, FsrcnnxX2_16_0_4_1
};
enum class PlaceboDownscaler { None = 0, Box, Hermite, Bilinear, Bicubic, Gaussian, CatmullRom, Mitchell, Lanczos };
enum class PlaceboFrameMixer { None = 0, Oversample, Hermite, Linear, Cubic };
enum class PlaceboDebandPreset { None = 0, Default = 1 };
enum class PlaceboSigmoidPreset { None = 0, Default = 1 };
enum class PlaceboColorAdjustmentPreset { None = 0, Neutral = 1 };
enum class PlaceboPeakDetectionPreset { None = 0, Default = 1, HighQuality = 2 };
enum class PlaceboColorMappingPreset { None = 0, Default = 1, HighQuality = 2 };
enum class PlaceboGamutMappingFunction {
  Clip = 0, Perceptual, SoftClip, Relative, Saturation, Absolute, Desaturate, Darken, Highlight, Linear
};
// Equal names do not mean equal numbers: Linear is 10 here but 9 in PlaceboGamutMappingFunction.
enum class PlaceboToneMappingFunction {
  Clip = 0, Spline, St2094_40, St2094_10, Bt2390, Bt2446a, Reinhard, Mobius, Hable, Gamma, Linear, LinearLight
};
// None is 1 here, whereas in the other enumerations that have a None it is 0.
enum class PlaceboToneMappingMetadata { Any = 0, None, Hdr10, Hdr10Plus, CieY };
