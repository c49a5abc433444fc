// The console's Opus audio stream for tests; see console_audio.h.
#include "console_audio.h"

#include <opus.h>

#include <cmath>

namespace console_audio {
namespace {

// Encodes a sine tone into constant-size Opus frames and packs each with copies of earlier ones.
// init() must succeed before next_packet(), which uses its encoder and options. The stored frames
// serve as both the packet counter and the source of the redundant copies.
constexpr uint8_t kCodecOpus = 5;

void put32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

AudioSource::~AudioSource() {
  if (encoder_) opus_encoder_destroy(encoder_);
}

bool AudioSource::init(const Options &options) {
  options_ = options;
  frames_.clear();
  // The packing in next_packet() leaves eight bits for the unit size and four for the redundant
  // count.
  if (options.unit_size == 0 || options.unit_size > 255 || options.redundant > 15) return false;
  int error = OPUS_OK;
  encoder_ = opus_encoder_create(static_cast<opus_int32>(options.rate), options.channels,
                                 OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  if (error != OPUS_OK) return false;
  // The rate at which one frame fills one unit: 40 bytes for 480 samples at 48000 Hz gives 32000
  // bit/s. With VBR off, every frame gets that size.
  const auto bitrate = static_cast<opus_int32>(options.unit_size * 8 * options.rate / options.frame_size);
  return opus_encoder_ctl(encoder_, OPUS_SET_VBR(0)) == OPUS_OK &&
         opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(bitrate)) == OPUS_OK;
}

Bytes AudioSource::header() const {
  Bytes h(14, 0);
  h[0] = options_.channels;
  h[1] = 16;
  put32(&h[2], options_.rate);
  put32(&h[6], options_.frame_size);
  put32(&h[10], 1);
  return h;
}

// The phase follows the sample number counted from the stream's start, so the tone runs on
// unbroken across frames.
int16_t AudioSource::tone(size_t n) const {
  return static_cast<int16_t>(
      std::lround(options_.amplitude * std::sin(2 * M_PI * options_.tone_hz * static_cast<double>(n) / options_.rate)));
}

bool AudioSource::next_packet(vexlin_takion_av_packet_t *packet, Bytes *payload) {
  const size_t first = frames_.size() * options_.frame_size;
  std::vector<int16_t> pcm(options_.frame_size * options_.channels);
  for (size_t i = 0; i < options_.frame_size; i++)
    for (size_t c = 0; c < options_.channels; c++) pcm[i * options_.channels + c] = tone(first + i);
  Bytes frame(options_.unit_size);
  const int n = opus_encode(encoder_, pcm.data(), static_cast<int>(options_.frame_size), frame.data(),
                            static_cast<opus_int32>(frame.size()));
  // A frame of another size would shift the units behind it. Returning before the push leaves the
  // index, packet and payload unchanged.
  if (n != static_cast<int>(options_.unit_size)) return false;
  frames_.push_back(frame);

  // Frame f (from 1) in packet f: its own unit, then copies of frames f - r .. f - 1 (zeros
  // for frames before the first, which the client ignores at the start).
  const auto index = static_cast<uint16_t>(frames_.size());
  payload->assign(frame.begin(), frame.end());
  // Oldest copy first. With two redundant units, packet 2 holds frame 2, zeros, frame 1; packet 3
  // holds frames 3, 1, 2.
  for (unsigned k = options_.redundant; k > 0; k--) {
    if (frames_.size() > k)
      payload->insert(payload->end(), frames_[frames_.size() - 1 - k].begin(), frames_[frames_.size() - 1 - k].end());
    else
      payload->insert(payload->end(), options_.unit_size, 0);
  }
  *packet = vexlin_takion_av_packet_t{};
  packet->packet_index = index;
  packet->frame_index = index;
  packet->units_in_frame_total = static_cast<uint16_t>(1 + options_.redundant);
  // A unit size of 40 with two redundant units gives 0x2821.
  packet->units_in_frame_fec = static_cast<uint16_t>((options_.unit_size << 8) | (options_.redundant << 4) | 1);
  packet->codec = kCodecOpus;
  return true;
}

}  // namespace console_audio
