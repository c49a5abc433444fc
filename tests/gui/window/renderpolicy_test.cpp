// The render loop's GPU-free decisions, as tables.
#include "renderpolicy.h"

#include "window_test_support.h"

#include <QLoggingCategory>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace renderpolicy;

TEST(RenderPolicy, UpdateIntervals) {
  struct Row {
    double hz;
    bool video, pending;
    int ms;
  };
  const Row rows[] = {{60, true, false, 16}, {0, true, false, 16}, {1, true, true, 8},   {60, true, true, 8},
                      {300, true, true, 1},  {240, true, false, 4}, {240, true, true, 2}, {60, false, false, 10},
                      {60, false, true, 5},  {2000, true, false, 1}};
  for (const Row &row : rows)
    EXPECT_EQ(updateIntervalMs(row.hz, row.video, row.pending), row.ms) << row.hz << row.video << row.pending;
}

pl_rect2df rect(float w, float h) { return {0, 0, w, h}; }

TEST(RenderPolicy, UpscalerHooks) {
  struct Row {
    int preset, upscaler;
    pl_rect2df target;
    Hook hook;
    const char *line;
  };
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
    EXPECT_EQ(choice.hook, row.hook) << row.preset << " " << row.target.x1;
    EXPECT_EQ(std::string(choice.line ? choice.line : ""), std::string(row.line ? row.line : "")) << row.preset;
  }
  EXPECT_EQ(upscaleFactor(rect(0, 720), rect(1920, 1080)), 0);
}

TEST(RenderPolicy, VideoPlacement) {
  const pl_rect2df source = rect(1280, 720), window = rect(1000, 1000);
  const pl_rect2df normal = placeVideo(Normal, -1, source, window);
  EXPECT_FLOAT_EQ(normal.x0, 0);
  EXPECT_FLOAT_EQ(normal.x1, 1000);
  EXPECT_FLOAT_EQ(normal.y0, 500 - 281.25f);
  EXPECT_FLOAT_EQ(normal.y1, 500 + 281.25f);
  const pl_rect2df stretch = placeVideo(Stretch, -1, source, window);
  EXPECT_FLOAT_EQ(stretch.y0, 0);
  EXPECT_FLOAT_EQ(stretch.y1, 1000);
  const pl_rect2df fill = placeVideo(Zoom, -1, source, window);
  EXPECT_FLOAT_EQ(fill.y1 - fill.y0, 1000);
  EXPECT_FLOAT_EQ(fill.x1 - fill.x0, 1000 * 1280.0f / 720);
  const pl_rect2df twice = placeVideo(Zoom, 1, source, rect(1920, 1080));
  EXPECT_FLOAT_EQ(twice.x0, 960 - 1280);
  EXPECT_FLOAT_EQ(twice.x1, 960 + 1280);
  EXPECT_FLOAT_EQ(twice.y1 - twice.y0, 1440);
}

TEST(RenderPolicy, DisplayTargetNumbers) {
  bool missing = false;
  for (int stored = 0; stored <= 10; stored++) EXPECT_EQ(transferFor(stored), stored);
  EXPECT_EQ(transferFor(11, &missing), 0);
  EXPECT_TRUE(missing);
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
  EXPECT_FLOAT_EQ(minimumLuminance(-1, 0.5f, 100, 203), 1e-7f);
  EXPECT_FLOAT_EQ(minimumLuminance(0, 0.5f, 100, 203), 0.5f);
  EXPECT_FLOAT_EQ(minimumLuminance(0, 0.5f, 0, 203), 0);
  EXPECT_FLOAT_EQ(minimumLuminance(1000, 0, 0, 203), 0.203f);
}

std::vector<std::string> gLines;
void capture(QtMsgType type, const QMessageLogContext &, const QString &text) {
  gLines.push_back(std::string(type == QtCriticalMsg ? "C " : "I ") + text.toStdString());
}

TEST(RenderPolicy, CustomValues) {
  testApplication();
  const QtMessageHandler previous = qInstallMessageHandler(capture);
  CustomParams custom;
  gLines.clear();
  applyCustomValues(custom, {{"deband_iterations", "3"}, {"upscaler", "ewa_lanczos"}, {"no_such_key", "1"},
                             {"sigmoid", "no"}, {"saturation", "x"}});
  EXPECT_EQ(custom.deband.iterations, 3);
  EXPECT_EQ(custom.params.upscaler, pl_find_filter_preset("ewa_lanczos")->filter);
  EXPECT_EQ(custom.params.sigmoid_params, nullptr);
  EXPECT_EQ(custom.params.deband_params, &custom.deband);
  const std::vector<std::string> expected = {
      "C Failed to load custom render param: no_such_key with value: 1",
      "C Failed to load custom render param: saturation with value: x",
      "I Updated custom render parameters with one or more invalid parameters."};
  EXPECT_EQ(gLines, expected);

  // A shader upscaler keeps libplacebo's own filters.
  gLines.clear();
  applyCustomValues(custom, {{"upscaler", "fsrcnnx_x2_16_0_4_1"}, {"plane_upscaler", "bogus"}});
  EXPECT_EQ(custom.params.upscaler, pl_render_default_params.upscaler);
  EXPECT_EQ(gLines, std::vector<std::string>{"I Updated custom render parameters successfully."});
  qInstallMessageHandler(previous);
}

}  // namespace
