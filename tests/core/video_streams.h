// Test support for the video path: real H.264/H.265 streams encoded with libx264/libx265 at
// test time, our FEC cutter that turns access units into AV packets, and the ffmpeg program's
// own view of a stream (trace_headers, framemd5).
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "vexlin/common.h"
#include "vexlin/log.h"
#include "takion_av_packet.h"

namespace vt {

struct EncodeSettings {
  VexlinCodec codec = VEXLIN_CODEC_H264;
  int width = 320;
  int height = 240;
  int fps = 30;
  int frames = 60;
  int keyint = 30;
  std::string params;       // x264-params / x265-params
  std::string profile;      // empty: the encoder's default
  int64_t bitrate = 0;      // bit/s, 0: the encoder's default rate control
  bool noise = false;       // fine texture that needs a high bitrate
  // With a bitrate: no frame larger than this many bytes (the rate control's buffer; at
  // least one frame's share of the bitrate). 0: two frames' share.
  int64_t max_frame_bytes = 0;
};

struct Stream {
  VexlinCodec codec;
  int width, height, fps;
  std::vector<uint8_t> header;            // parameter sets, 4-byte start codes
  std::vector<std::vector<uint8_t>> aus;  // access units without SEI, 4-byte start codes
  std::vector<bool> key;
};

// Encodes a moving test pattern; fails the calling test on error.
Stream encode(const EncodeSettings &settings);
// Cached by settings text, so tests that share a stream encode it once.
const Stream &stream(const EncodeSettings &settings);

// Header followed by every access unit, as an elementary stream file.
std::string write_elementary(const Stream &s, const std::string &name,
                             const std::vector<std::vector<uint8_t>> *aus = nullptr);
std::string temp_dir();

// Output (stdout and stderr) and exit code of the ffmpeg program.
struct Run {
  int status;
  std::string output;
};
Run ffmpeg(const std::string &args);

// trace_headers: per packet, each syntax element's values in order of appearance.
using Trace = std::map<std::string, std::vector<int64_t>>;
std::vector<Trace> trace_headers(const std::string &path);
// framemd5 of the ffmpeg program's decode, one md5 per frame.
std::vector<std::string> framemd5(const std::string &path);
// The same md5 over a decoded frame (planes packed without padding).
std::string frame_md5(const AVFrame *frame);

// One frame cut into units of at most `unit_size` bytes, plus `fec` repair units from our
// encoder. Units are full-size (padding field, payload, zero padding); `sent` is each unit's
// length on the wire.
struct CutFrame {
  size_t unit_size;
  unsigned k, m;
  std::vector<std::vector<uint8_t>> units;
};
CutFrame cut(const std::vector<uint8_t> &frame, size_t unit_size, unsigned fec);
vexlin_takion_av_packet_t packet_of(CutFrame &frame, unsigned unit, uint16_t frame_index,
                                    uint8_t profile = 0);

// Collects log lines.
struct LogCapture {
  vexlin_log_t log;
  std::mutex mutex;  // the decode worker logs from its own thread
  std::vector<std::pair<uint32_t, std::string>> lines;
  LogCapture();
  int count(const std::string &text);
  bool has(const std::string &text) { return count(text) > 0; }
};

void lib_init_once();

}  // namespace vt
