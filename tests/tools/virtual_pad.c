/*
 * A game controller for the client program's end-to-end runs on machines without uinput:
 * preloaded into the program (LD_PRELOAD), it attaches one SDL virtual joystick of the game
 * controller type as soon as the program initialises SDL's game controller subsystem. Its state
 * is read from the file named by VANTRO_VIRTUAL_PAD, one line "BUTTONS LX LY RX RY" (the
 * buttons as a bit mask of SDL_GameControllerButton, the axes from -32768 to 32767), each time
 * SDL updates its joysticks and the file has changed. Nothing happens without the variable.
 */
#define _GNU_SOURCE
#include <SDL.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

static int pad_index = -1;
static SDL_JoystickID pad_instance = -1;
static struct timespec pad_seen;
static long pad_size = -1;

static void SDLCALL pad_update(void *user) {
  (void)user;
  const char *path = getenv("VANTRO_VIRTUAL_PAD");
  struct stat st;
  if (!path || stat(path, &st) != 0) return;
  if (st.st_mtim.tv_sec == pad_seen.tv_sec && st.st_mtim.tv_nsec == pad_seen.tv_nsec && st.st_size == pad_size) return;
  FILE *f = fopen(path, "r");
  if (!f) return;
  unsigned long buttons = 0;
  long axes[4] = {0, 0, 0, 0};
  const int got = fscanf(f, "%lu %ld %ld %ld %ld", &buttons, &axes[0], &axes[1], &axes[2], &axes[3]);
  fclose(f);
  if (got != 5) return;
  pad_seen = st.st_mtim;
  pad_size = (long)st.st_size;
  SDL_Joystick *pad = SDL_JoystickFromInstanceID(pad_instance);
  if (!pad) return;
  for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; b++) SDL_JoystickSetVirtualButton(pad, b, (buttons >> b) & 1u);
  const int axis[4] = {SDL_CONTROLLER_AXIS_LEFTX, SDL_CONTROLLER_AXIS_LEFTY, SDL_CONTROLLER_AXIS_RIGHTX,
                       SDL_CONTROLLER_AXIS_RIGHTY};
  for (int a = 0; a < 4; a++) {
    long v = axes[a] < -32768 ? -32768 : axes[a] > 32767 ? 32767 : axes[a];
    SDL_JoystickSetVirtualAxis(pad, axis[a], (Sint16)v);
  }
}

static void attach_pad(Uint32 flags) {
  if (pad_index >= 0 || !(flags & SDL_INIT_GAMECONTROLLER) || !getenv("VANTRO_VIRTUAL_PAD")) return;
  SDL_VirtualJoystickDesc desc;
  SDL_memset(&desc, 0, sizeof desc);
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  desc.naxes = SDL_CONTROLLER_AXIS_MAX;
  desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  desc.name = "Vantro Virtual Pad";
  desc.Update = pad_update;
  pad_index = SDL_JoystickAttachVirtualEx(&desc);
  if (pad_index >= 0) pad_instance = SDL_JoystickGetDeviceInstanceID(pad_index);
  fprintf(stderr, "[virtual pad] attached: index %d, instance %d\n", pad_index, (int)pad_instance);
}

int SDL_Init(Uint32 flags) {
  static int (*real)(Uint32);
  if (!real) real = (int (*)(Uint32))dlsym(RTLD_NEXT, "SDL_Init");
  const int rc = real(flags);
  if (rc == 0) attach_pad(flags);
  return rc;
}

int SDL_InitSubSystem(Uint32 flags) {
  static int (*real)(Uint32);
  if (!real) real = (int (*)(Uint32))dlsym(RTLD_NEXT, "SDL_InitSubSystem");
  const int rc = real(flags);
  if (rc == 0) attach_pad(flags);
  return rc;
}

/* Quitting the subsystem removes every virtual joystick; the next start attaches a new one. */
void SDL_QuitSubSystem(Uint32 flags) {
  static void (*real)(Uint32);
  if (!real) real = (void (*)(Uint32))dlsym(RTLD_NEXT, "SDL_QuitSubSystem");
  if ((flags & (SDL_INIT_GAMECONTROLLER | SDL_INIT_JOYSTICK)) && pad_index >= 0) {
    SDL_JoystickDetachVirtual(pad_index);
    pad_index = -1;
    pad_instance = -1;
    pad_size = -1;
  }
  real(flags);
}
