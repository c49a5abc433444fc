// FFmpeg decoder wrapper: real libx264/libx265 streams decode to the frames the ffmpeg program
// decodes, the frame-interval smoothing and timestamps under the test clock, the threading
// choice, and the hardware device types this machine lacks.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/clock.h"
#include "video_streams.h"
#include "vexlin/ffmpegdecoder.h"

namespace {

struct Decoder {
  vt::LogCapture logs;
  vexlin_ffmpeg_decoder_t d{};
  int available = 0;
  VexlinErrorCode init(VexlinCodec codec, uint32_t fps, const char *hw = nullptr) {
    return vexlin_ffmpeg_decoder_init(&d, &logs.log, codec, fps, hw, nullptr, on_available, this);
  }
  static void on_available(vexlin_ffmpeg_decoder_t *, void *user) { static_cast<Decoder *>(user)->available++; }
  bool send(const std::vector<uint8_t> &au, int32_t lost = 0, bool recovered = false) {
    // The receiver hands over frames followed by zero bytes the decoder may read ahead into.
    std::vector<uint8_t> padded(au);
    padded.resize(au.size() + 64, 0);
    return vexlin_ffmpeg_decoder_video_sample_cb(padded.data(), au.size(), lost, recovered, &d);
  }
};

struct ManualClock {
  ManualClock() { platform::clock_set_manual(true); }
  ~ManualClock() { platform::clock_set_manual(false); }
};

vt::EncodeSettings settings(VexlinCodec codec) {
  vt::EncodeSettings s;
  s.codec = codec;
  s.frames = 20;
  s.keyint = 10;
  return s;
}

}  // namespace

TEST(FfmpegDecoder, DecodesRealStreamsToTheFramesOfTheFfmpegProgram) {
  vt::lib_init_once();
  for (VexlinCodec codec : {VEXLIN_CODEC_H264, VEXLIN_CODEC_H265}) {
    const vt::Stream &s = vt::stream(settings(codec));
    std::vector<std::string> expected = vt::framemd5(vt::write_elementary(s, std::string("decode") + vexlin_codec_name(codec)));
    ASSERT_EQ(expected.size(), s.aus.size());
    Decoder dec;
    ASSERT_EQ(dec.init(codec, 30), VEXLIN_ERR_SUCCESS);
    EXPECT_TRUE(dec.send(s.header));
    std::vector<std::string> got;
    for (const auto &au : s.aus) {
      ASSERT_TRUE(dec.send(au));
      int32_t lost = -1;
      vexlin_ffmpeg_frame_t f = vexlin_ffmpeg_decoder_pull_frame(&dec.d, &lost);
      EXPECT_EQ(lost, 0);
      if (f.frame) got.push_back(vt::frame_md5(f.frame));
      av_frame_free(&f.frame);
    }
    EXPECT_EQ(dec.available, static_cast<int>(s.aus.size()) + 1);
    EXPECT_EQ(got, expected) << vexlin_codec_name(codec);
    EXPECT_EQ(dec.d.codec_context->thread_count, codec == VEXLIN_CODEC_H265 ? 4 : 1);
    if (codec == VEXLIN_CODEC_H265) {
      EXPECT_EQ(dec.d.codec_context->thread_type, FF_THREAD_SLICE);
    }
    vexlin_ffmpeg_decoder_fini(&dec.d);
  }
}

TEST(FfmpegDecoder, IntervalSmoothingLostFramesAndTimestamps) {
  vt::lib_init_once();
  ManualClock clock;
  const vt::Stream &s = vt::stream(settings(VEXLIN_CODEC_H264));
  Decoder dec;
  ASSERT_EQ(dec.init(VEXLIN_CODEC_H264, 0), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(dec.d.fps, 60u);
  EXPECT_DOUBLE_EQ(dec.d.frame_interval_us, 1000000.0 / 60);
  ASSERT_TRUE(dec.send(s.header));

  // Samples 33,333 us apart at an expected 60 fps: the second makes it the candidate, the
  // third and fourth confirm it, and from the fourth on it is the interval.
  std::vector<double> intervals;
  std::vector<double> durations;
  for (int n = 0; n < 6; n++) {
    if (n) platform::clock_advance_us(33333);
    ASSERT_TRUE(dec.send(s.aus[n]));
    intervals.push_back(dec.d.frame_interval_us);
    vexlin_ffmpeg_frame_t f = vexlin_ffmpeg_decoder_pull_frame(&dec.d, nullptr);
    ASSERT_NE(f.frame, nullptr);
    durations.push_back(f.duration);
    av_frame_free(&f.frame);
  }
  for (int n = 0; n < 3; n++) EXPECT_DOUBLE_EQ(intervals[n], 1000000.0 / 60) << n;
  for (int n = 3; n < 6; n++) EXPECT_DOUBLE_EQ(intervals[n], 33333.0) << n;
  EXPECT_NEAR(durations[2], 16667e-6, 1e-9);
  EXPECT_NEAR(durations[4], 33333e-6, 1e-9);

  // Three lost frames: pts moves on by three intervals, and the elapsed time is split by four.
  int64_t pts_before = dec.d.pts_next;
  platform::clock_advance_us(4 * 33333);
  ASSERT_TRUE(dec.send(s.aus[6], 3));
  EXPECT_EQ(dec.d.pts_next, pts_before + 4 * 33333);
  EXPECT_EQ(dec.d.candidate_hits, 0);
  int32_t lost = 0;
  vexlin_ffmpeg_frame_t f = vexlin_ffmpeg_decoder_pull_frame(&dec.d, &lost);
  EXPECT_EQ(lost, 3);
  ASSERT_NE(f.frame, nullptr);
  EXPECT_NEAR(f.pts, (pts_before + 3 * 33333) * 1e-6, 1e-9);
  av_frame_free(&f.frame);

  // A one-second gap counts as 66,666.67 us; the recovered flag of a sample is overwritten
  // by the next one before any pull.
  platform::clock_advance_us(1000000);
  ASSERT_TRUE(dec.send(s.aus[7], 0, true));
  EXPECT_NEAR(dec.d.candidate_interval_us, 66666.66666666667, 1e-6);
  ASSERT_TRUE(dec.send(s.aus[8]));
  f = vexlin_ffmpeg_decoder_pull_frame(&dec.d, nullptr);
  EXPECT_FALSE(f.recovered);
  av_frame_free(&f.frame);
  ASSERT_TRUE(dec.send(s.aus[9], 0, true));
  f = vexlin_ffmpeg_decoder_pull_frame(&dec.d, nullptr);
  ASSERT_NE(f.frame, nullptr);
  EXPECT_TRUE(f.recovered);
  EXPECT_TRUE(f.frame->decode_error_flags & FF_DECODE_ERROR_INVALID_BITSTREAM);
  av_frame_free(&f.frame);

  // Nothing decoded: no frame, zero timing, and the lost count is still reset.
  ASSERT_TRUE(dec.send(s.aus[10], 2));
  vexlin_ffmpeg_frame_t first = vexlin_ffmpeg_decoder_pull_frame(&dec.d, &lost);
  av_frame_free(&first.frame);
  f = vexlin_ffmpeg_decoder_pull_frame(&dec.d, &lost);
  EXPECT_EQ(f.frame, nullptr);
  EXPECT_EQ(f.pts, 0.0);
  EXPECT_EQ(f.duration, 0.0);
  EXPECT_EQ(lost, 0);
  vexlin_ffmpeg_decoder_fini(&dec.d);
}

TEST(FfmpegDecoder, HardwareTypesWithoutDevicesFailWithTheirOwnErrors) {
  vt::lib_init_once();
  const char *not_found = "not found";
  const char *no_config = "avcodec_get_hw_config failed";
  const char *no_device = "Failed to create hwdevice context";
  struct Case {
    const char *name;
    std::vector<const char *> allowed;  // what this machine may answer
  } cases[] = {
      {"quantum", {not_found}},
      {"d3d11va", {no_config}},  // a Windows device type: no Linux build has it
      {"vulkan", {no_config, no_device}},
      {"cuda", {no_config, no_device}},
      {"vaapi", {no_config, no_device}},
  };
  for (const Case &c : cases) {
    for (VexlinCodec codec : {VEXLIN_CODEC_H264, VEXLIN_CODEC_H265_HDR}) {
      Decoder dec;
      VexlinErrorCode err = dec.init(codec, 60, c.name);
      if (err == VEXLIN_ERR_SUCCESS) {  // a machine with the device
        EXPECT_TRUE(dec.logs.has("Using hardware decoder")) << c.name;
        vexlin_ffmpeg_decoder_fini(&dec.d);
        continue;
      }
      EXPECT_EQ(err, VEXLIN_ERR_UNKNOWN) << c.name;
      EXPECT_TRUE(dec.logs.has(std::string("Trying to use hardware decoder \"") + c.name + "\""));
      int matched = 0;
      for (const char *text : {not_found, no_config, no_device}) {
        bool seen = dec.logs.has(text);
        matched += seen;
        if (seen) {
          EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), text), c.allowed.end()) << c.name << ": " << text;
        }
      }
      EXPECT_EQ(matched, 1) << c.name;
    }
  }
}

TEST(FfmpegDecoder, PixelFormatsAndRepacing) {
  vt::lib_init_once();
  Decoder hdr;
  ASSERT_EQ(hdr.init(VEXLIN_CODEC_H265_HDR, 120), VEXLIN_ERR_SUCCESS);
  EXPECT_TRUE(hdr.d.hdr_enabled);
  EXPECT_EQ(hdr.d.codec_context->thread_count, 1);  // HDR keeps the codec's own threading
  EXPECT_EQ(vexlin_ffmpeg_decoder_get_pixel_format(&hdr.d), AV_PIX_FMT_YUV420P10LE);
  vexlin_ffmpeg_decoder_set_fps(&hdr.d, 30);
  EXPECT_DOUBLE_EQ(hdr.d.frame_interval_us, 1000000.0 / 30);
  EXPECT_EQ(hdr.d.codec_context->framerate.num, 30);
  vexlin_ffmpeg_decoder_fini(&hdr.d);

  Decoder sdr;
  ASSERT_EQ(sdr.init(VEXLIN_CODEC_H264, 60), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(vexlin_ffmpeg_decoder_get_pixel_format(&sdr.d), AV_PIX_FMT_YUV420P);
  EXPECT_TRUE(sdr.d.codec_context->flags2 & AV_CODEC_FLAG2_CHUNKS);
  vexlin_ffmpeg_decoder_fini(&sdr.d);
}
