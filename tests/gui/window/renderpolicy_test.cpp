// The render loop's GPU-free decisions, as tables.
#include "renderpolicy.h"

#include "window_test_support.h"

#include <QLoggingCategory>

#include <libplacebo/filters.h>
#include <libplacebo/tone_mapping.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace renderpolicy;

// Checks the decisions as tables and single calls: a case hands plain numbers, rectangles or
// stored key and value text to a function and compares what comes back. The timing, hook,
// placement and number tests look at return values. The tests of stored render options fill a
// CustomParams and look at its fields; those that go through applyCustomValues also read the log,
// which capture() collects in the global gLines. That list and the process-wide message handler
// are shared state, so a test clears the lines before a call it checks and puts the old handler
// back at its end.
TEST(RenderPolicy, UpdateIntervals) {
  struct Row {
    double hz;
    bool video, pending;
    int ms;
  };
  // With video the interval is one refresh in whole milliseconds, halved when pending: 1000 / 240
  // gives 4, then 2, and 300 Hz gives 3, then 1. It does not fall below 1 ms, as 2000 Hz shows,
  // and the rates 0 and 1 give the 60 Hz figures of 16 and 8. Without video the expected values
  // are 10 and 5.
  const Row rows[] = {{60, true, false, 16}, {0, true, false, 16}, {1, true, true, 8},   {60, true, true, 8},
                      {300, true, true, 1},  {240, true, false, 4}, {240, true, true, 2}, {60, false, false, 10},
                      {60, false, true, 5},  {2000, true, false, 1}};
  for (const Row &row : rows)
    EXPECT_EQ(updateIntervalMs(row.hz, row.video, row.pending), row.ms) << row.hz << row.video << row.pending;
}

// The four values are x0, y0, x1, y1, so with the origin at zero the width is x1 and the height
// y1.
pl_rect2df rect(float w, float h) { return {0, 0, w, h}; }

TEST(RenderPolicy, UpscalerHooks) {
  struct Row {
    int preset, upscaler;
    pl_rect2df target;
    Hook hook;
    const char *line;
  };
  // From 1280x720 the targets give factors of 1.5 (1920x1080), about 1.07 (1366x768) and 1.
  // Presets 3 and 4 take their own network at 1.5, fall back to FSR at 1.07 and use no hook at 1.
  // The upscaler number counts under preset 5 but not under preset 2, where 11 changes nothing.
  // Under preset 5 the small factor also turns 12 into FSR, but the line then names FSR without
  // the fallback note.
  const Row rows[] = {
      {3, 0, rect(1920, 1080), Hook::Fsrcnnx8, "Activating spatial upscaler: FSRCNNX x2 8-0-4-1"},
      {3, 0, rect(1366, 768), Hook::Fsr, "Activating spatial upscaler: FSR (small upscale fallback)"},
      {3, 0, rect(1280, 720), Hook::None, nullptr},
      {4, 0, rect(1920, 1080), Hook::Fsrcnnx16, "Activating spatial upscaler: FSRCNNX x2 16-0-4-1"},
      {4, 0, rect(1366, 768), Hook::Fsr, "Activating spatial upscaler: FSR (small upscale fallback)"},
      {2, 11, rect(1920, 1080), Hook::None, nullptr},
      {5, 11, rect(1920, 1080), Hook::Fsr, "Activating custom upscaler: FSR"},
      {5, 12, rect(1366, 768), Hook::Fsr, "Activating custom upscaler: FSR"},
      {5, 12, rect(1920, 1080), Hook::Fsrcnnx8, "Activating custom upscaler: FSRCNNX x2 8-0-4-1"},
      {5, 13, rect(1920, 1080), Hook::Fsrcnnx16, "Activating custom upscaler: FSRCNNX x2 16-0-4-1"},
      {5, 1, rect(1920, 1080), Hook::None, nullptr},
  };
  for (const Row &row : rows) {
    const HookChoice choice = chooseHook(row.preset, row.upscaler, upscaleFactor(rect(1280, 720), row.target));
    // The target's width goes into the message because rows of one preset differ mainly by it.
    EXPECT_EQ(choice.hook, row.hook) << row.preset << " " << row.target.x1;
    // Without a hook the line is null, and building a std::string from a null pointer is
    // undefined, so both sides turn null into empty text first. Comparing strings also checks the
    // wording and not the addresses of two literals.
    EXPECT_EQ(std::string(choice.line ? choice.line : ""), std::string(row.line ? row.line : "")) << row.preset;
  }
  // A source without width yields the factor 0 and not an infinite one from dividing by zero.
  EXPECT_EQ(upscaleFactor(rect(0, 720), rect(1920, 1080)), 0);
}

TEST(RenderPolicy, VideoPlacement) {
  const pl_rect2df source = rect(1280, 720), window = rect(1000, 1000);
  // Normal keeps the 16:9 shape inside the square: the full width of 1000 leaves a height of 1000
  // * 720 / 1280 = 562.5, so the picture reaches 281.25 to each side of the middle at 500.
  const pl_rect2df normal = placeVideo(Normal, -1, source, window);
  EXPECT_FLOAT_EQ(normal.x0, 0);
  EXPECT_FLOAT_EQ(normal.x1, 1000);
  EXPECT_FLOAT_EQ(normal.y0, 500 - 281.25f);
  EXPECT_FLOAT_EQ(normal.y1, 500 + 281.25f);
  const pl_rect2df stretch = placeVideo(Stretch, -1, source, window);
  EXPECT_FLOAT_EQ(stretch.y0, 0);
  EXPECT_FLOAT_EQ(stretch.y1, 1000);
  // Zoom with -1 covers the window: the height becomes 1000 and the width about 1777.8, so the
  // sides lie outside the window.
  const pl_rect2df fill = placeVideo(Zoom, -1, source, window);
  EXPECT_FLOAT_EQ(fill.y1 - fill.y0, 1000);
  EXPECT_FLOAT_EQ(fill.x1 - fill.x0, 1000 * 1280.0f / 720);
  // Zoom with 1 doubles the source's own size, not the size that fits the window: 1280x720 becomes
  // 2560x1440 around the centre, from x = -320 to 2240. The rectangle is not clipped to the
  // window.
  const pl_rect2df twice = placeVideo(Zoom, 1, source, rect(1920, 1080));
  EXPECT_FLOAT_EQ(twice.x0, 960 - 1280);
  EXPECT_FLOAT_EQ(twice.x1, 960 + 1280);
  EXPECT_FLOAT_EQ(twice.y1 - twice.y0, 1440);
}

TEST(RenderPolicy, DisplayTargetNumbers) {
  bool missing = false;
  // The stored numbers 0 to 10 equal libplacebo's own. From 11 on they need a translation, so the
  // expectations below are written with the enumeration's names.
  for (int stored = 0; stored <= 10; stored++) EXPECT_EQ(transferFor(stored), stored);
  EXPECT_EQ(transferFor(11, &missing), 0);
  EXPECT_TRUE(missing);
  // The flag is still true from the call with 11, so this also shows that a number with a
  // counterpart resets it.
  EXPECT_EQ(transferFor(12, &missing), PL_COLOR_TRC_PQ);
  EXPECT_FALSE(missing);
  EXPECT_EQ(transferFor(13), PL_COLOR_TRC_HLG);
  EXPECT_EQ(transferFor(16), PL_COLOR_TRC_S_LOG2);
  EXPECT_EQ(transferFor(17), 0);
  EXPECT_EQ(primariesFor(3), PL_COLOR_PRIM_BT_709);
  EXPECT_EQ(primariesFor(15), PL_COLOR_PRIM_FILM_C);
  for (int aces : {16, 17}) {
    EXPECT_EQ(primariesFor(aces, &missing), 0);
    EXPECT_TRUE(missing);
  }
  // A first argument of -1 gives the fixed floor of 1e-7, whatever the second says. With 0 the
  // second argument passes through, unless the third is 0, which makes the result 0. With 1000 the
  // fourth is divided by it: 203 / 1000 = 0.203.
  EXPECT_FLOAT_EQ(minimumLuminance(-1, 0.5f, 100, 203), 1e-7f);
  EXPECT_FLOAT_EQ(minimumLuminance(0, 0.5f, 100, 203), 0.5f);
  EXPECT_FLOAT_EQ(minimumLuminance(0, 0.5f, 0, 203), 0);
  EXPECT_FLOAT_EQ(minimumLuminance(1000, 0, 0, 203), 0.203f);
}

// A Qt message handler is a plain function pointer and cannot carry state of its own, so the
// captured lines have to live in a global.
std::vector<std::string> gLines;
// Critical messages are marked "C " and every other type "I ", so the tests can tell a refusal
// from the closing summary.
void capture(QtMsgType type, const QMessageLogContext &, const QString &text) {
  gLines.push_back(std::string(type == QtCriticalMsg ? "C " : "I ") + text.toStdString());
}

TEST(RenderPolicy, CustomValues) {
  testApplication();
  // The handler applies to the whole process. The checks up to the restoring call are EXPECT and
  // not ASSERT, because an early return would leave capture() installed for the tests that follow.
  const QtMessageHandler previous = qInstallMessageHandler(capture);
  CustomParams custom;
  gLines.clear();
  // Two of the five entries are bad, an unknown key and a number that does not parse. They must
  // not keep the other three from taking effect.
  applyCustomValues(custom, {{"deband_iterations", "3"}, {"upscaler", "ewa_lanczos"}, {"no_such_key", "1"},
                             {"sigmoid", "no"}, {"saturation", "x"}});
  EXPECT_EQ(custom.deband.iterations, 3);
  EXPECT_EQ(custom.params.upscaler, pl_find_filter_preset("ewa_lanczos")->filter);
  // In libplacebo a null parameter pointer switches the step off, so "no" has to clear the pointer
  // and not just change values behind it.
  EXPECT_EQ(custom.params.sigmoid_params, nullptr);
  // params points at blocks inside the same CustomParams. The object must therefore outlive any
  // use of params, and a plain memberwise copy would still point into the original.
  EXPECT_EQ(custom.params.deband_params, &custom.deband);
  const std::vector<std::string> expected = {
      "C Failed to load custom render param: no_such_key with value: 1",
      "C Failed to load custom render param: saturation with value: x",
      "I Updated custom render parameters with one or more invalid parameters."};
  // Comparing the whole list fixes the order too: one line per refused entry, then a single
  // summary.
  EXPECT_EQ(gLines, expected);

  // A shader upscaler keeps libplacebo's own filters.
  gLines.clear();
  // The same object is used again, with ewa_lanczos still set from the first call. The shader name
  // must bring back the default filter and not leave the old one standing. The unknown
  // plane_upscaler name causes no refusal line here.
  applyCustomValues(custom, {{"upscaler", "fsrcnnx_x2_16_0_4_1"}, {"plane_upscaler", "bogus"}});
  EXPECT_EQ(custom.params.upscaler, pl_render_default_params.upscaler);
  EXPECT_EQ(gLines, std::vector<std::string>{"I Updated custom render parameters successfully."});
  qInstallMessageHandler(previous);
}

// Every key the renderer dialogs store, at its dialog default (and the render store's seeds),
// reaches the 4.208 field that carries it; only the names 4.208 has no field for are refused.
TEST(RenderPolicy, EveryStoredDefaultReachesTheRenderParameters) {
  using Check = std::function<bool(const CustomParams &)>;
  // One stored key with its value and the test for the field it must end up in.
  struct Row {
    const char *key, *value;
    Check reached;  // null: 4.208 has no field, refused
    const char *curve = nullptr;  // the tone-mapping curve a curve constant needs
  };
  // The written-out return type keeps this a reference; a deduced one would copy the whole
  // structure on each call.
  const auto params = [](const CustomParams &c) -> const pl_render_params & { return c.params; };
  const auto map = [](const CustomParams &c) -> const pl_color_map_params & { return c.colorMap; };
  // The checks capture the two helpers above by reference, so the table must not outlive this
  // test. A nullptr in the third column makes an empty std::function, which converts to false.
  const Row rows[] = {
      {"upscaler", "lanczos", [&](auto &c) { return params(c).upscaler == &pl_filter_lanczos; }},
      {"upscaler", "ewa_lanczossharp",
       [&](auto &c) { return params(c).upscaler && params(c).upscaler->polar && params(c).upscaler->blur < 1; }},
      {"plane_upscaler", "none", [&](auto &c) { return params(c).plane_upscaler == nullptr; }},
      {"downscaler", "hermite",
       [&](auto &c) {
         // Hermite is the cubic spline family with both parameters at 0, so the filter is
         // recognised by its weight function and those two values and not by the address of a
         // named configuration.
         const pl_filter_config *f = params(c).downscaler;
         return f && f->kernel->weight == pl_filter_function_bcspline.weight && f->kernel->params[0] == 0 &&
                f->kernel->params[1] == 0;
       }},
      {"plane_downscaler", "none", [&](auto &c) { return params(c).plane_downscaler == nullptr; }},
      {"frame_mixer", "oversample", [&](auto &c) { return params(c).frame_mixer == &pl_filter_oversample; }},
      {"antiringing_strength", "0.25", [&](auto &c) { return params(c).antiringing_strength == 0.25f; }},
      {"deband", "yes", [&](auto &c) { return params(c).deband_params == &c.deband; }},
      {"deband_preset", "default", [](auto &c) { return c.deband.grain == pl_deband_default_params.grain; }},
      {"deband_iterations", "1", [](auto &c) { return c.deband.iterations == 1; }},
      {"deband_threshold", "3.0", [](auto &c) { return c.deband.threshold == 3.0f; }},
      {"deband_radius", "16.0", [](auto &c) { return c.deband.radius == 16.0f; }},
      {"deband_grain", "4.0", [](auto &c) { return c.deband.grain == 4.0f; }},
      {"sigmoid", "yes", [&](auto &c) { return params(c).sigmoid_params == &c.sigmoid; }},
      {"sigmoid_preset", "default", [](auto &c) { return c.sigmoid.slope == pl_sigmoid_default_params.slope; }},
      {"sigmoid_center", "0.75", [](auto &c) { return c.sigmoid.center == 0.75f; }},
      {"sigmoid_slope", "6.5", [](auto &c) { return c.sigmoid.slope == 6.5f; }},
      {"color_adjustment", "yes", [&](auto &c) { return params(c).color_adjustment == &c.color; }},
      {"color_adjustment_preset", "neutral", [](auto &c) { return c.color.contrast == 1.0f; }},
      {"brightness", "0.10", [](auto &c) { return c.color.brightness == 0.1f; }},
      {"contrast", "1.0", [](auto &c) { return c.color.contrast == 1.0f; }},
      {"saturation", "1.00", [](auto &c) { return c.color.saturation == 1.0f; }},
      {"hue", "0.00", [](auto &c) { return c.color.hue == 0.0f; }},
      {"gamma", "1.0", [](auto &c) { return c.color.gamma == 1.0f; }},
      {"temperature", "0.000", [](auto &c) { return c.color.temperature == 0.0f; }},
      {"peak_detect", "yes", [&](auto &c) { return params(c).peak_detect_params == &c.peak; }},
      {"peak_detect_preset", "high_quality",
       [](auto &c) { return c.peak.smoothing_period == pl_peak_detect_default_params.smoothing_period; }},
      {"peak_smoothing_period", "20.0", [](auto &c) { return c.peak.smoothing_period == 20.0f; }},
      {"scene_threshold_low", "1.0", [](auto &c) { return c.peak.scene_threshold_low == 1.0f; }},
      {"scene_threshold_high", "3.0", [](auto &c) { return c.peak.scene_threshold_high == 3.0f; }},
      {"peak_percentile", "99.995", nullptr},
      {"black_cutoff", "1.0", nullptr},
      {"allow_delayed_peak", "yes", [&](auto &c) { return params(c).allow_delayed_peak_detect; }},
      {"color_map", "yes", [&](auto &c) { return params(c).color_map_params == &c.colorMap; }},
      {"color_map_preset", "high_quality", [&](auto &c) { return map(c).lut_size == 256; }},
      {"gamut_mapping", "perceptual", [&](auto &c) { return map(c).intent == PL_INTENT_PERCEPTUAL; }},
      {"perceptual_deadzone", "0.30", nullptr},
      {"perceptual_strength", "0.80", nullptr},
      {"colorimetric_gamma", "1.80", nullptr},
      {"softclip_knee", "0.70", nullptr},
      {"softclip_desat", "0.35", nullptr},
      {"lut3d_size_I", "48", nullptr},
      {"lut3d_size_C", "32", nullptr},
      {"lut3d_size_h", "256", nullptr},
      {"lut3d_tricubic", "no", nullptr},
      {"gamut_expansion", "no", nullptr},
      {"tone_mapping", "spline", [&](auto &c) { return map(c).tone_mapping_function == &pl_tone_map_spline; }},
      {"knee_adaptation", "0.40", nullptr},
      {"knee_minimum", "0.10", nullptr},
      {"knee_maximum", "0.80", nullptr},
      {"knee_default", "0.40", nullptr},
      {"knee_offset", "1.50", [&](auto &c) { return map(c).tone_mapping_param == 1.5f; }, "bt2390"},
      {"slope_tuning", "1.5", nullptr},
      {"slope_offset", "0.20", nullptr},
      {"spline_contrast", "0.50", nullptr},
      {"reinhard_contrast", "0.70", [&](auto &c) { return map(c).tone_mapping_param == 0.7f; }, "reinhard"},
      {"linear_knee", "0.40", [&](auto &c) { return map(c).tone_mapping_param == 0.4f; }, "mobius"},
      {"exposure", "2.0", [&](auto &c) { return map(c).tone_mapping_param == 2.0f; }, "linear"},
      {"inverse_tone_mapping", "yes", [&](auto &c) { return map(c).inverse_tone_mapping; }},
      {"tone_map_metadata", "any", [](auto &) { return true; }},
      {"tone_lut_size", "128", [&](auto &c) { return map(c).lut_size == 128; }},
      {"contrast_recovery", "0.30", nullptr},
      {"contrast_smoothness", "3.5", nullptr},
  };
  testApplication();
  const QtMessageHandler previous = qInstallMessageHandler(capture);
  for (const Row &row : rows) {
    // A new object per row, so a field set by an earlier row cannot satisfy a later one.
    CustomParams custom;
    QMap<QString, QString> values{{row.key, row.value}};
    // A curve constant reaches tone_mapping_param only when its own curve is chosen: knee_offset
    // needs bt2390, linear_knee needs mobius.
    if (row.curve) values.insert("tone_mapping", row.curve);
    gLines.clear();
    applyCustomValues(custom, values);
    // The summary is an "I " line even after a refusal, so the prefix alone is not enough. A
    // refused key such as peak_percentile leaves two lines, the "C " one and the summary, while an
    // accepted key leaves just one.
    const bool taken = gLines.size() == 1 && gLines[0].rfind("I ", 0) == 0;
    // This works in both directions: a key marked nullptr that is suddenly accepted fails as well,
    // which shows that the table needs a check for it.
    EXPECT_EQ(taken, bool(row.reached)) << row.key << " = " << row.value;
    // Calling an empty std::function throws, so a row without a check must not get past this
    // point.
    if (taken && row.reached) {
      EXPECT_TRUE(row.reached(custom)) << row.key << " = " << row.value;
    }
  }
  qInstallMessageHandler(previous);
}

// Each choice of the dialogs' filter, curve and gamut lists is taken; names 4.208 lacks go to
// the nearest filter or curve it has.
TEST(RenderPolicy, EveryStoredChoiceIsTaken) {
  const char *scalers[] = {"none",     "nearest", "bilinear",    "oversample", "bicubic", "gaussian",
                           "catmull_rom", "lanczos", "ewa_lanczos", "ewa_lanczossharp", "ewa_lanczos4sharpest",
                           "box",      "hermite", "mitchell"};
  for (const char *name : scalers) {
    CustomParams custom;
    EXPECT_TRUE(custom.set("upscaler", name)) << name;
    EXPECT_TRUE(custom.set("downscaler", name)) << name;
    // Null is the right result for "none" and for no other name; a name that was accepted but left
    // the field null would show up here.
    EXPECT_EQ(custom.params.upscaler == nullptr, std::string(name) == "none") << name;
  }
  struct Mixer {
    const char *name;
    const pl_filter_config *filter;  // null: checked separately
  };
  // For hermite there is no address to compare with, so only the checks for a filter that exists
  // and is not polar apply to it.
  for (const Mixer &mixer : {Mixer{"oversample", &pl_filter_oversample}, Mixer{"linear", &pl_filter_bilinear},
                             Mixer{"cubic", &pl_filter_bicubic}, Mixer{"hermite", nullptr}}) {
    CustomParams custom;
    EXPECT_TRUE(custom.set("frame_mixer", mixer.name)) << mixer.name;
    // ASSERT ends the test here, because the polar check below dereferences the pointer.
    ASSERT_NE(custom.params.frame_mixer, nullptr) << mixer.name;
    if (mixer.filter) {
      EXPECT_EQ(custom.params.frame_mixer, mixer.filter) << mixer.name;
    }
    // Frames are mixed along time alone, a single dimension, whereas a polar filter is defined
    // over a radius in two.
    EXPECT_FALSE(custom.params.frame_mixer->polar) << mixer.name;
  }
  CustomParams noMixer;
  EXPECT_TRUE(noMixer.set("frame_mixer", "none"));
  EXPECT_EQ(noMixer.params.frame_mixer, nullptr);
  // The same name is accepted as an upscaler above; only its use as a mixer is refused.
  EXPECT_FALSE(noMixer.set("frame_mixer", "ewa_lanczos"));  // two-dimensional

  struct Curve {
    const char *name;
    const pl_tone_map_function *curve;
  };
  // Both st2094 names go to the automatic choice, and linearlight shares the curve of linear.
  for (const Curve &entry : {Curve{"clip", &pl_tone_map_clip}, Curve{"spline", &pl_tone_map_spline},
                             Curve{"st2094-40", &pl_tone_map_auto}, Curve{"st2094-10", &pl_tone_map_auto},
                             Curve{"bt2390", &pl_tone_map_bt2390}, Curve{"bt2446a", &pl_tone_map_bt2446a},
                             Curve{"reinhard", &pl_tone_map_reinhard}, Curve{"mobius", &pl_tone_map_mobius},
                             Curve{"hable", &pl_tone_map_hable}, Curve{"gamma", &pl_tone_map_gamma},
                             Curve{"linear", &pl_tone_map_linear}, Curve{"linearlight", &pl_tone_map_linear}}) {
    CustomParams custom;
    EXPECT_TRUE(custom.set("tone_mapping", entry.name)) << entry.name;
    EXPECT_EQ(custom.colorMap.tone_mapping_function, entry.curve) << entry.name;
  }
  struct Gamut {
    const char *name;
    bool taken;
  };
  // Only the return value is compared: softclip and linear are refused, and the other eight are
  // taken.
  for (const Gamut &gamut : {Gamut{"clip", true}, Gamut{"perceptual", true}, Gamut{"relative", true},
                             Gamut{"saturation", true}, Gamut{"absolute", true}, Gamut{"desaturate", true},
                             Gamut{"darken", true}, Gamut{"highlight", true}, Gamut{"softclip", false},
                             Gamut{"linear", false}}) {
    CustomParams custom;
    EXPECT_EQ(custom.set("gamut_mapping", gamut.name), gamut.taken) << gamut.name;
  }
}

// The chosen curve's own constant becomes 4.208's one curve parameter, whatever the key order;
// a preset sets up its block before the block's own values.
TEST(RenderPolicy, CurveConstantAndPresetOrder) {
  testApplication();
  const QtMessageHandler previous = qInstallMessageHandler(capture);
  CustomParams custom;
  gLines.clear();
  // QMap walks its keys in sorted order, which is the wrong order here: deband_grain comes before
  // deband_preset, so a plain walk would set 9.0 and then overwrite it with the preset's value.
  // Likewise both curve constants come before tone_mapping, which decides which of them counts.
  applyCustomValues(custom, {{"knee_offset", "1.50"}, {"reinhard_contrast", "0.70"}, {"tone_mapping", "bt2390"},
                             {"deband_grain", "9.0"}, {"deband_preset", "default"}});
  EXPECT_EQ(custom.colorMap.tone_mapping_function, &pl_tone_map_bt2390);
  // bt2390 takes knee_offset. The constant of the reinhard curve, which was not chosen, is passed
  // over without a refusal, as the single success line below shows.
  EXPECT_FLOAT_EQ(custom.colorMap.tone_mapping_param, 1.5f);
  EXPECT_FLOAT_EQ(custom.deband.grain, 9.0f);
  EXPECT_EQ(gLines, std::vector<std::string>{"I Updated custom render parameters successfully."});
  qInstallMessageHandler(previous);
}

}  // namespace
