// The mouse as the controller's right stick: the accumulated relative counts of the raw mouse
// become stick axes, linearly or through the response curve of a game, and two helpers for the
// main window's cursor confinement. Pure functions and a plain value; GUI thread.
#pragma once

#include <cstdint>

struct MouseResponse {
  double minimum;  // output fraction of any motion
  double x_scale;  // counts per second at sensitivity 8 for full deflection
  double y_scale;
  double exponent;
};

struct MouseResponseChoice {
  bool curve;
  MouseResponse normal;
  MouseResponse aiming;
};

// The response of the service's game: game 9 has the curve, every other the linear mapping.
MouseResponseChoice MouseResponseForGame(long long game_id);
int MouseControllerAxisFromDelta(double counts, int sensitivity);
bool MouseControllerPositionInside(double x, double y, double width, double height);
// 0 no confinement, 1 the client area, 2 the whole window (the interface holds a grab).
int MouseControllerConfinementMode(bool session_shown, bool mouse_controller_enabled, bool window_active,
                                   bool window_moving, bool input_grab);

// Right stick axes packed as x in the low and y in the high 16 bits.
uint32_t MouseControllerPackAxes(int x, int y);
int16_t MouseControllerAxisX(uint32_t packed);
int16_t MouseControllerAxisY(uint32_t packed);

class MouseControllerMotion {
 public:
  void AddDelta(double x, double y, int sensitivity);
  bool HasPendingDelta() const { return pending_; }
  uint32_t TakeAxes();
  uint32_t TakeAxes(double elapsed_ms, const MouseResponse &response);
  void Reset();

 private:
  double x_ = 0;
  double y_ = 0;
  int sensitivity_ = 8;
  double smoothed_x_ = 0;
  double smoothed_y_ = 0;
  bool pending_ = false;
};
