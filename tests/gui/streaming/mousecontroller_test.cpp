// The mouse as the right stick: the linear mapping, the response curve of game 9 with its
// smoothing and time clamps, and the confinement helpers.
#include <gtest/gtest.h>

#include <cmath>

#include "mousecontroller.h"

// Pins how mouse movement becomes right-stick axis values and when the pointer is confined.
// AddDelta sums counts in a motion object; TakeAxes packs both axes into one 32-bit value and
// empties the sum. Without arguments it maps linearly, with a time and a response it follows the
// curve. The curve remembers its last speed for smoothing, so cases that need a fresh start call
// Reset first.
TEST(MouseController, LinearMapping) {
  // The first count gives 5898 and each further one adds sensitivity x 256, so -3 at 8 gives
  // -(5898 + 2 x 2048) = -9994. Sensitivity is held to 1..20, the size to 32767, and NaN counts as
  // no movement.
  const struct {
    double counts;
    int sensitivity, axis;
  } cases[] = {{1, 8, 5898},  {2, 8, 7946},   {-3, 8, -9994}, {20, 8, 32767}, {15, 8, 32767},
               {0, 8, 0},     {2, 0, 6154},   {2, 1, 6154},   {2, 25, 11018}, {2, 20, 11018},
               {0.5, 8, 5898}, {-1, 8, -5898}, {NAN, 8, 0}};
  for (const auto &c : cases) {
    EXPECT_EQ(MouseControllerAxisFromDelta(c.counts, c.sensitivity), c.axis) << c.counts << " at " << c.sensitivity;
  }
  MouseControllerMotion motion;
  EXPECT_FALSE(motion.HasPendingDelta());
  motion.AddDelta(1, -1, 8);
  motion.AddDelta(1, -2, 8);
  EXPECT_TRUE(motion.HasPendingDelta());
  const uint32_t axes = motion.TakeAxes();
  // Counts are summed before they are mapped: y is -1 - 2 = -3, hence the same -9994 as in the
  // table.
  EXPECT_EQ(MouseControllerAxisX(axes), 7946);
  EXPECT_EQ(MouseControllerAxisY(axes), -9994);
  EXPECT_FALSE(motion.HasPendingDelta());
  EXPECT_EQ(motion.TakeAxes(), 0u);
}

namespace {
int Expected(double speed, const MouseResponse &r) {
  return static_cast<int>(std::lround(((1 - r.minimum) * std::min(speed, 1.0) + r.minimum) * 32767));
}
}  // namespace

TEST(MouseController, TheCurveOfGameNine) {
  const MouseResponseChoice game = MouseResponseForGame(9);
  ASSERT_TRUE(game.curve);
  EXPECT_FALSE(MouseResponseForGame(8).curve);
  EXPECT_EQ(MouseResponseForGame(0).normal.minimum, 0.18);
  MouseControllerMotion motion;
  motion.AddDelta(10, 0, 8);
  uint32_t axes = motion.TakeAxes(8, game.normal);
  EXPECT_EQ(MouseControllerAxisX(axes), 28904);
  EXPECT_EQ(MouseControllerAxisY(axes), 0);

  // From a speed of 0.3 toward 0.714 in one 8 ms step: 0.3 + (1 - e^-1.6) x 0.414 = 0.631.
  motion.Reset();
  // 4.2 counts, which at sensitivity 8 over 8 ms is a speed of 0.3. The first sample after Reset
  // is taken whole, so this sets the smoothing's starting point.
  motion.AddDelta(0.3 * 1750 / 125, 0, 8);
  motion.TakeAxes(8, game.normal);
  motion.AddDelta(10, 0, 8);
  axes = motion.TakeAxes(8, game.normal);
  const double smoothed = 0.3 - std::expm1(-1.6) * (10.0 * 125 / 1750 - 0.3);
  EXPECT_NEAR(smoothed, 0.631, 0.0005);
  EXPECT_EQ(MouseControllerAxisX(axes), Expected(smoothed, game.normal));

  // A reversal takes the new speed at once.
  motion.AddDelta(-10, 0, 8);
  axes = motion.TakeAxes(8, game.normal);
  EXPECT_EQ(MouseControllerAxisX(axes), -28904);

  // Elapsed 60 ms counts as 48 ms, 0.5 ms as 1 ms; sensitivity 0 and 25 as 1 and 20.
  const struct {
    double t;
    int sensitivity;
    double counts, speed;
  } cases[] = {{60, 8, 100, 100 * (8 * 0.125 * 1000 / 48) / 1750},
               {48, 8, 100, 100 * (8 * 0.125 * 1000 / 48) / 1750},
               {0.5, 8, 1, 1 * (8 * 0.125 * 1000 / 1) / 1750},
               {8, 0, 10, 10 * (1 * 0.125 * 1000 / 8) / 1750},
               {8, 25, 5, 5 * (20 * 0.125 * 1000 / 8) / 1750}};
  for (const auto &c : cases) {
    motion.Reset();
    motion.AddDelta(c.counts, 0, c.sensitivity);
    // Expected caps the speed at 1, yet the clamps still show: 100 counts over 48 ms give 1.19, so
    // full deflection, while an unclamped 60 ms would give 0.95.
    EXPECT_EQ(MouseControllerAxisX(motion.TakeAxes(c.t, game.normal)), Expected(c.speed, game.normal)) << c.t;
  }
  // No counts: centred, and the smoothing forgets.
  EXPECT_EQ(motion.TakeAxes(8, game.normal), 0u);
  // The y axis has its own scale.
  motion.Reset();
  motion.AddDelta(0, 5, 8);
  EXPECT_EQ(MouseControllerAxisY(motion.TakeAxes(8, game.normal)), Expected(5.0 * 125 / 1040, game.normal));
}

TEST(MouseController, Confinement) {
  EXPECT_TRUE(MouseControllerPositionInside(0, 0, 10, 10));
  EXPECT_FALSE(MouseControllerPositionInside(10, 5, 10, 10));
  EXPECT_FALSE(MouseControllerPositionInside(-0.1, 5, 10, 10));
  EXPECT_FALSE(MouseControllerPositionInside(1, 1, 0, 10));
  EXPECT_FALSE(MouseControllerPositionInside(NAN, 1, 10, 10));
  // Each row with mode 0 breaks one condition. The hidden one also asks for a grab, which does not
  // override it.
  const struct {
    bool shown, enabled, active, moving, grab;
    int mode;
  } cases[] = {{true, true, true, false, false, 1}, {true, true, true, false, true, 2},
               {true, true, true, true, false, 0},  {false, true, true, false, true, 0},
               {true, false, true, false, false, 0}, {true, true, false, false, false, 0}};
  for (const auto &c : cases) {
    EXPECT_EQ(MouseControllerConfinementMode(c.shown, c.enabled, c.active, c.moving, c.grab), c.mode);
  }
}
