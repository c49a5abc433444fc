// The microphone's per-frame work with speech processing (echo cancellation against a played
// frame, noise suppression, mono to stereo), against its budget: one frame is 10 ms of audio.
// SDL's dummy driver stands in for the capture device; the encoder is a no-op sink here.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QObject>
#include <SDL.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "microphone.h"

namespace {

void BM_ProcessMicFrameWithSpeech(benchmark::State &state) {
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    state.SkipWithError("no SDL audio");
    return;
  }
  int argc = 1;
  char name[] = "microphone_bench";
  char *argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  QObject context;
  vexlin_log_t log{};
  vexlin_log_init(&log, VEXLIN_LOG_ERROR, nullptr, nullptr);
  SpeexEchoState *echo = speex_echo_state_init(480, 4800);
  SpeexPreprocessState *pre = speex_preprocess_state_init(480, 48000);
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
  size_t encoded = 0;
  Microphone::Hooks hooks;
  hooks.encode = [&](const int16_t *) { ++encoded; };
  {
    Microphone mic(&context, &log, QString(), 9600, echo, pre, hooks);
    mic.ToggleMute(true);
    std::vector<int16_t> played(960), captured(480);
    size_t n = 0;
    for (auto _ : state) {
      for (size_t i = 0; i < 480; ++i, ++n) {
        const auto v = static_cast<int16_t>(4000 * std::sin(0.05 * static_cast<double>(n)));
        played[2 * i] = played[2 * i + 1] = v;
        captured[i] = static_cast<int16_t>(v / 2);
      }
      mic.PushEcho(QByteArray(reinterpret_cast<const char *>(played.data()), 1920));
      mic.Read(QByteArray(reinterpret_cast<const char *>(captured.data()), 960));
    }
    state.SetLabel("budget: one 10 ms frame (10000 us)");
  }
  speex_preprocess_state_destroy(pre);
  speex_echo_state_destroy(echo);
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  if (encoded == 0) state.SkipWithError("no frame reached the encoder");
}
BENCHMARK(BM_ProcessMicFrameWithSpeech)->Unit(benchmark::kMicrosecond);

}  // namespace
