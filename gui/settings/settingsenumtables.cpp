/*
 * Maps the numbers of the enumerated settings to the texts kept in a settings store, and turns a
 * stored text back into its number. Read walks a table in ascending key order and falls back on
 * the caller's default when no row matches. The tables are filled during static initialization, so
 * a static object in another source must not rely on them in its constructor. A new enumeration
 * value also needs its row here, or its stored name would be read as the default.
 */
#include "settingsenumtables.h"

namespace settingsenums {

// A const at namespace scope is normally private to its source; the extern declarations in the
// included header are what make these tables visible to others.
const Table render_backend_values = {{0, "vulkan"}, {1, "opengl"}};
const Table intensities = {{0, "Off"}, {1, "Very weak"}, {2, "Weak"}, {3, "Normal"}, {4, "Strong"}, {5, "Very Strong"}};
// The keys start at 1, so 0 is no valid default for this table.
const Table resolutions = {{1, "360p"}, {2, "540p"}, {3, "720p"}, {4, "1080p"}};
const QMap<int, int> fps_values = {{30, 30}, {60, 60}};
const Table codecs = {{0, "h264"}, {1, "h265"}, {2, "h265_hdr"}};
const Table decoder_values = {{0, "ffmpeg"}, {1, "pi"}};
const Table placebo_preset_values = {{0, "fast"},         {1, "default"},
                                     {2, "high_quality"}, {3, "high_quality_spatial"},
                                     {4, "high_quality_advanced_spatial"}, {5, "custom"}};
const Table window_type_values = {{0, "Selected Resolution"}, {1, "Custom Resolution"}, {2, "Adjust Manually"},
                                  {3, "Fullscreen"},          {4, "Zoom"},              {5, "Stretch"}};
const Table disconnect_action_values = {{0, "nothing"}, {1, "sleep"}, {2, "ask"}};
const Table suspend_action_values = {{0, "nothing"}, {1, "sleep"}};
const Table placebo_upscaler_values = {
    {0, "none"},        {1, "nearest"}, {2, "bilinear"},     {3, "oversample"},
    {4, "bicubic"},     {5, "gaussian"}, {6, "catmull_rom"}, {7, "lanczos"},
    {8, "ewa_lanczos"}, {9, "ewa_lanczossharp"}, {10, "ewa_lanczos4sharpest"},
    {11, "fsr"},        {12, "fsrcnnx_x2_8_0_4_1"}, {13, "fsrcnnx_x2_16_0_4_1"}};
const Table placebo_downscaler_values = {{0, "none"},     {1, "box"},      {2, "hermite"},
                                         {3, "bilinear"}, {4, "bicubic"},  {5, "gaussian"},
                                         {6, "catmull_rom"}, {7, "mitchell"}, {8, "lanczos"}};
const Table placebo_frame_mixer_values = {{0, "none"}, {1, "oversample"}, {2, "hermite"}, {3, "linear"}, {4, "cubic"}};
const Table placebo_deband_preset_values = {{0, ""}, {1, "default"}};
const Table placebo_sigmoid_preset_values = {{0, ""}, {1, "default"}};
const Table placebo_color_adjustment_preset_values = {{0, ""}, {1, "neutral"}};
const Table placebo_peak_detection_preset_values = {{0, ""}, {1, "default"}, {2, "high_quality"}};
const Table placebo_color_mapping_preset_values = {{0, ""}, {1, "default"}, {2, "high_quality"}};
const Table placebo_gamut_mapping_function_values = {
    {0, "clip"},     {1, "perceptual"}, {2, "softclip"}, {3, "relative"},  {4, "saturation"},
    {5, "absolute"}, {6, "desaturate"}, {7, "darken"},   {8, "highlight"}, {9, "linear"}};
const Table placebo_tone_mapping_function_values = {
    {0, "clip"},    {1, "spline"},   {2, "st2094-40"}, {3, "st2094-10"}, {4, "bt2390"}, {5, "bt2446a"},
    {6, "reinhard"}, {7, "mobius"},  {8, "hable"},     {9, "gamma"},     {10, "linear"}, {11, "linearlight"}};
const Table placebo_tone_mapping_metadata_values = {
    {0, "any"}, {1, "none"}, {2, "hdr10"}, {3, "hdr10plus"}, {4, "cie_y"}};

// With render_backend_values and a default of 0, the text "opengl" gives 1, while "OpenGL" matches
// no row and gives 0.
int Read(const QSettings &store, const QString &key, const Table &table, int def) {
  const QString text = store.value(key, table.value(def)).toString();
  for (auto it = table.constBegin(); it != table.constEnd(); ++it)
    if (it.value() == text) return it.key();
  // The store is left as it is, so an unknown text stays there until something writes the key.
  return def;
}

}  // namespace settingsenums
