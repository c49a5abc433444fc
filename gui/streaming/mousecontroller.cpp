// The mouse as the right stick; see mousecontroller.h.
#include "mousecontroller.h"

#include <algorithm>
#include <cmath>

namespace {

// Turns mouse movement into right-stick axes. AddDelta sums movement until a TakeAxes call
// consumes it: the plain one maps each axis by itself, the timed one works from speed, smooths it
// and shapes it with a MouseResponse. Both return x and y packed into one 32-bit value.
constexpr double kFull = 32767.0;
constexpr int kMinimumAxis = 5898;  // 0.18 of full deflection
constexpr double kSmoothingMs = 5.0;

constexpr MouseResponse kLinear{0.18, 1750, 1750, 1.0};

}  // namespace

MouseResponseChoice MouseResponseForGame(long long game_id) {
  if (game_id == 9) return {true, {0.5874, 1750, 1040, 1.0}, {0.5801, 3779, 1364, 1.0}};
  return {false, kLinear, kLinear};
}

// The first count only reaches the minimum axis and further ones add the gain: 3 counts at
// sensitivity 4 give 2 * 1024 + 5898 = 7946. The result stops at 32767.
int MouseControllerAxisFromDelta(double counts, int sensitivity) {
  if (counts == 0 || std::isnan(counts)) return 0;
  const double gain = sensitivity > 20 ? 5120.0 : sensitivity >= 2 ? 256.0 * sensitivity : 256.0;
  const double v = std::min(std::max(std::fabs(counts) - 1.0, 0.0) * gain + kMinimumAxis, kFull);
  return static_cast<int>(counts < 0 ? -v : v);
}

bool MouseControllerPositionInside(double x, double y, double width, double height) {
  return width > 0 && height > 0 && x >= 0 && x < width && y >= 0 && y < height;
}

int MouseControllerConfinementMode(bool session_shown, bool mouse_controller_enabled, bool window_active,
                                   bool window_moving, bool input_grab) {
  if (!session_shown || !mouse_controller_enabled || !window_active || window_moving) return 0;
  return input_grab ? 2 : 1;
}

// The step through uint16_t keeps a negative x from sign-extending into y's half: x -1 and y 2
// pack to 0x0002FFFF.
uint32_t MouseControllerPackAxes(int x, int y) {
  return static_cast<uint32_t>(static_cast<uint16_t>(static_cast<int16_t>(x))) |
         (static_cast<uint32_t>(static_cast<uint16_t>(static_cast<int16_t>(y))) << 16);
}

int16_t MouseControllerAxisX(uint32_t packed) { return static_cast<int16_t>(packed & 0xFFFF); }
int16_t MouseControllerAxisY(uint32_t packed) { return static_cast<int16_t>(packed >> 16); }

void MouseControllerMotion::AddDelta(double x, double y, int sensitivity) {
  x_ += x;
  y_ += y;
  sensitivity_ = sensitivity;
  pending_ = true;
}

uint32_t MouseControllerMotion::TakeAxes() {
  const uint32_t axes =
      MouseControllerPackAxes(MouseControllerAxisFromDelta(x_, sensitivity_), MouseControllerAxisFromDelta(y_, sensitivity_));
  x_ = y_ = 0;
  pending_ = false;
  return axes;
}

uint32_t MouseControllerMotion::TakeAxes(double elapsed_ms, const MouseResponse &r) {
  const double s = std::clamp(sensitivity_, 1, 20);
  const double t = std::isnan(elapsed_ms) ? 48.0 : std::clamp(elapsed_ms, 1.0, 48.0);
  // Example: sensitivity 8 over 10 ms gives a rate of 100, so 7 counts at scale 1750 make a speed
  // of 0.4.
  const double rate = s * 0.125 * 1000.0 / t;
  const double vx = x_ * rate / r.x_scale;
  const double vy = y_ * rate / r.y_scale;
  x_ = y_ = 0;
  pending_ = false;
  // Stillness clears the smoothing history and also keeps the divisions by m below from dividing
  // by zero.
  if (vx == 0 && vy == 0) {
    smoothed_x_ = smoothed_y_ = 0;
    return 0;
  }
  const double m = std::hypot(vx, vy);
  const double p = (vx * smoothed_x_ + vy * smoothed_y_) / m;
  // p is the old velocity along the new direction. Going the same way, speed closes 1 - e^(-t/5)
  // of the gap, about 63% after 5 ms; a reversal or right-angle turn takes the new speed at once.
  const double speed = p > 0 ? p - std::expm1(-t / kSmoothingMs) * (m - p) : m;
  smoothed_x_ = speed * vx / m;
  smoothed_y_ = speed * vy / m;
  const double magnitude = ((1.0 - r.minimum) * std::pow(std::min(speed, 1.0), r.exponent) + r.minimum) * kFull;
  return MouseControllerPackAxes(static_cast<int>(std::lround(vx / m * magnitude)),
                                 static_cast<int>(std::lround(vy / m * magnitude)));
}

void MouseControllerMotion::Reset() {
  x_ = y_ = 0;
  smoothed_x_ = smoothed_y_ = 0;
  pending_ = false;
}
