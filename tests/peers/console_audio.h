// The console's audio stream, for tests: a tone encoded with libopus at a constant rate (every
// frame the same size, as the stream's fixed unit size needs), laid out as the stream's audio
// packets: each carries one new frame and copies of the frames before it. The caller sends the
// packets with the transport peer (console_takion.h). One thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "takion_av_packet.h"

struct OpusEncoder;

namespace console_audio {

using Bytes = std::vector<uint8_t>;

struct Options {
  uint8_t channels = 2;
  uint32_t rate = 48000;
  uint32_t frame_size = 480;  // samples per channel
  size_t unit_size = 160;     // bytes per frame: 128 kbit/s at 10 ms
  unsigned redundant = 2;     // copies of earlier frames in each packet
  double tone_hz = 440.0;
  double amplitude = 8000.0;
};

class AudioSource {
 public:
  AudioSource() = default;
  ~AudioSource();
  AudioSource(const AudioSource &) = delete;
  AudioSource &operator=(const AudioSource &) = delete;

  // False when the encoder cannot be made for the options.
  bool init(const Options &options);
  // The 14-byte audio header of STREAMINFO for this stream.
  Bytes header() const;
  // Encodes the next frame (frames count from 1) and gives its packet: the record for the
  // transport peer's writer and the payload of all units.
  bool next_packet(vexlin_takion_av_packet_t *packet, Bytes *payload);
  // Sample n (per channel, from the first frame on) of the tone that was encoded.
  int16_t tone(size_t n) const;
  const Options &options() const { return options_; }

 private:
  Options options_;
  OpusEncoder *encoder_ = nullptr;
  std::vector<Bytes> frames_;  // every frame encoded so far, frames_[0] is frame 1
};

}  // namespace console_audio
