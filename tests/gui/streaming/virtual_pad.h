// An SDL virtual joystick that stands in for a pad in the tests, recording what its callbacks
// receive (effect reports, rumble, light, player index).
#pragma once

#include <SDL.h>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace padtest {

// What the virtual pad's callbacks received.
struct PadLog {
  std::vector<std::vector<uint8_t>> effects;
  std::vector<std::pair<Uint16, Uint16>> rumbles;
  std::vector<std::array<Uint8, 3>> leds;
  std::vector<int> players;
};

class VirtualPad {
 public:
  VirtualPad(uint16_t vendor, uint16_t product, const char *name = "Wireless Controller") {
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.nhats = 1;
    desc.vendor_id = vendor;
    desc.product_id = product;
    desc.name = name;
    desc.userdata = &log;
    desc.Rumble = [](void *u, Uint16 lo, Uint16 hi) {
      static_cast<PadLog *>(u)->rumbles.emplace_back(lo, hi);
      return 0;
    };
    desc.SendEffect = [](void *u, const void *data, int size) {
      auto *d = static_cast<const uint8_t *>(data);
      static_cast<PadLog *>(u)->effects.emplace_back(d, d + size);
      return 0;
    };
    desc.SetLED = [](void *u, Uint8 r, Uint8 g, Uint8 b) {
      static_cast<PadLog *>(u)->leds.push_back({r, g, b});
      return 0;
    };
    desc.SetPlayerIndex = [](void *u, int index) { static_cast<PadLog *>(u)->players.push_back(index); };
    index = SDL_JoystickAttachVirtualEx(&desc);
    id = index >= 0 ? SDL_JoystickGetDeviceInstanceID(index) : -1;
    // A joystick handle of our own drives the virtual inputs.
    js = index >= 0 ? SDL_JoystickOpen(index) : nullptr;
  }
  ~VirtualPad() { Detach(); }
  void Detach() {
    if (js) SDL_JoystickClose(js);
    js = nullptr;
    if (index >= 0) {
      for (int i = 0; i < SDL_NumJoysticks(); ++i)
        if (SDL_JoystickGetDeviceInstanceID(i) == id) SDL_JoystickDetachVirtual(i);
    }
    index = -1;
  }

  PadLog log;
  int index = -1;
  SDL_JoystickID id = -1;
  SDL_Joystick *js = nullptr;
};

}  // namespace padtest
