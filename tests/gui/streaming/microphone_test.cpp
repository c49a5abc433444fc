// The microphone: capture through SDL's disk driver from a file of a known tone, the framing of
// captured chunks, the echo canceller against a known echo, and a capture device that cannot be
// opened.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <SDL.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <cmath>
#include <vector>

#include "core/log_lines.h"
#include "microphone.h"
#include "stream_fixture.h"

using namespace streamtest;

namespace {

int16_t Tone(size_t n) { return static_cast<int16_t>(6000.0 * std::sin(2.0 * M_PI * 440.0 * n / 48000.0)); }

class MicrophoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApp();
    ASSERT_TRUE(dir_.isValid());
    vexlin_log_init(&log_, VEXLIN_LOG_ALL, logtest::LogLines::cb, &lines_);
  }
  void TearDown() override {
    mic_.reset();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    if (pre_) speex_preprocess_state_destroy(pre_);
    if (echo_) speex_echo_state_destroy(echo_);
  }

  // SDL's disk driver, capturing the file at `in` (which may be missing).
  void Driver(const QString &in) {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILEIN", in.toLocal8Bit().constData(), 1);
    setenv("SDL_DISKAUDIOFILE", dir_.filePath(QStringLiteral("out.raw")).toLocal8Bit().constData(), 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
  }

  // A capture file of `seconds` of the tone in `channels` channels.
  QString ToneFile(int channels, int seconds) {
    const QString path = dir_.filePath(QStringLiteral("tone.raw"));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    std::vector<int16_t> pcm;
    for (size_t n = 0; n < static_cast<size_t>(48000 * seconds); ++n)
      for (int c = 0; c < channels; ++c) pcm.push_back(Tone(n));
    f.write(reinterpret_cast<const char *>(pcm.data()), static_cast<qint64>(pcm.size() * 2));
    return path;
  }

  void Make(bool speech) {
    if (speech) {
      echo_ = speex_echo_state_init(480, 4800);
      pre_ = speex_preprocess_state_init(480, 48000);
      speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_);
    }
    Microphone::Hooks hooks;
    hooks.encode = [this](const int16_t *frame) { encoded_.emplace_back(frame, frame + 960); };
    hooks.connect = [this] { ++connects_; };
    hooks.toggle = [this](bool muted) { toggles_.push_back(muted); };
    hooks.muted_changed = [this] { ++muted_changed_; };
    hooks.convert = [this](SDL_AudioCVT *cvt) { return fail_conversion_ ? -1 : SDL_ConvertAudio(cvt); };
    mic_ = std::make_unique<Microphone>(&context_, &log_, QString(), 9600, echo_, pre_, std::move(hooks));
  }

  QTemporaryDir dir_;
  QObject context_;
  logtest::LogLines lines_;
  vexlin_log_t log_{};
  SpeexEchoState_ *echo_ = nullptr;
  SpeexPreprocessState_ *pre_ = nullptr;
  std::unique_ptr<Microphone> mic_;
  std::vector<std::vector<int16_t>> encoded_;  // 480 stereo samples each
  int connects_ = 0;
  std::vector<bool> toggles_;
  int muted_changed_ = 0;
  bool fail_conversion_ = false;
};

TEST_F(MicrophoneTest, CapturedStereoFramesReachTheEncoderUnprocessed) {
  ASSERT_NO_FATAL_FAILURE(Driver(ToneFile(2, 1)));
  Make(false);
  mic_->ToggleMute(true);
  ASSERT_TRUE(mic_->is_open());
  EXPECT_FALSE(mic_->muted());
  EXPECT_EQ(mic_->frame_size(), 1920u);
  EXPECT_EQ(connects_, 1);
  EXPECT_EQ(toggles_, std::vector<bool>{true});
  EXPECT_EQ(muted_changed_, 1);
  ASSERT_TRUE(PumpUntil([&] { return encoded_.size() >= 20; }));
  // The frames are the file's samples, in order, from its start.
  for (size_t f = 0; f < 20; ++f)
    for (size_t i = 0; i < 480; ++i) {
      ASSERT_EQ(encoded_[f][2 * i], Tone(f * 480 + i)) << f << " " << i;
      ASSERT_EQ(encoded_[f][2 * i + 1], Tone(f * 480 + i));
    }
  // Muting pauses capture and drops what still arrives.
  mic_->ToggleMute(true);
  EXPECT_TRUE(mic_->muted());
  EXPECT_EQ(toggles_, (std::vector<bool>{true, false}));
  EXPECT_EQ(connects_, 1);
}

TEST_F(MicrophoneTest, WithSpeechProcessingMonoFramesGoOutAsStereo) {
  ASSERT_NO_FATAL_FAILURE(Driver(ToneFile(1, 1)));
  Make(true);
  mic_->ToggleMute(true);
  ASSERT_TRUE(mic_->is_open());
  EXPECT_EQ(mic_->frame_size(), 960u);
  ASSERT_TRUE(PumpUntil([&] { return encoded_.size() >= 10; }));
  double energy = 0;
  for (const auto &frame : encoded_)
    for (size_t i = 0; i < 480; ++i) {
      ASSERT_EQ(frame[2 * i], frame[2 * i + 1]);
      energy += std::abs(frame[2 * i]);
    }
  EXPECT_GT(energy, 0.0);
}

TEST_F(MicrophoneTest, ChunksAreCutIntoFramesAndTheRestWaits) {
  ASSERT_NO_FATAL_FAILURE(Driver(ToneFile(2, 1)));
  Make(false);
  mic_->ToggleMute(true);
  ASSERT_TRUE(mic_->is_open());
  // The device's own chunks wait in the ring: no events run here.
  const QByteArray chunk(2500, '\x02');
  mic_->Read(chunk);
  EXPECT_EQ(encoded_.size(), 1u);
  EXPECT_EQ(mic_->frame_fill(), 580u);
  mic_->Read(QByteArray(1340, '\x02'));
  EXPECT_EQ(encoded_.size(), 2u);
  EXPECT_EQ(mic_->frame_fill(), 0u);
  mic_->Read(QByteArray());
  EXPECT_EQ(mic_->frame_fill(), 0u);
}

// A frame whose conversion fails drops the rest of the bytes at hand, and the frame being
// collected keeps what it had before them.
TEST_F(MicrophoneTest, AFailedConversionKeepsTheFillOfBefore) {
  ASSERT_NO_FATAL_FAILURE(Driver(ToneFile(1, 1)));
  Make(true);
  mic_->ToggleMute(true);
  ASSERT_TRUE(mic_->is_open());
  ASSERT_EQ(mic_->frame_size(), 960u);
  mic_->Read(QByteArray(500, '\x02'));
  ASSERT_EQ(mic_->frame_fill(), 500u);
  fail_conversion_ = true;
  mic_->Read(QByteArray(2500, '\x02'));
  EXPECT_TRUE(encoded_.empty());
  EXPECT_EQ(mic_->frame_fill(), 500u);
  EXPECT_TRUE(lines_.has("Failed to resample mic audio")) << lines_.all();
  fail_conversion_ = false;
  mic_->Read(QByteArray(460, '\x02'));
  EXPECT_EQ(encoded_.size(), 1u);
  EXPECT_EQ(mic_->frame_fill(), 0u);
}

TEST_F(MicrophoneTest, TheEchoOfPlayedAudioIsCancelled) {
  ASSERT_NO_FATAL_FAILURE(Driver(ToneFile(1, 1)));
  Make(true);
  mic_->ToggleMute(true);
  ASSERT_TRUE(mic_->is_open());  // its own chunks wait in the ring: no events run here
  // The played signal: noise-like, so that the canceller can learn the echo path.
  uint32_t seed = 12345;
  auto noise = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int16_t>(static_cast<int32_t>((seed >> 16) & 0x7fff) - 16384) / 4;
  };
  constexpr size_t kDelay = 200;  // samples, well inside the 4800-sample filter
  std::vector<int16_t> played;
  encoded_.clear();
  double echo_energy = 0, residual_energy = 0;
  for (int f = 0; f < 250; ++f) {  // 2.5 s
    std::vector<int16_t> stereo(960);
    for (size_t i = 0; i < 480; ++i) {
      const int16_t v = noise();
      stereo[2 * i] = stereo[2 * i + 1] = v;
      played.push_back(v);
    }
    ASSERT_TRUE(mic_->PushEcho(QByteArray(reinterpret_cast<const char *>(stereo.data()), 1920)));
    std::vector<int16_t> captured(480);
    for (size_t i = 0; i < 480; ++i) {
      const size_t n = played.size() - 480 + i;
      captured[i] = n >= kDelay ? static_cast<int16_t>(played[n - kDelay] / 2) : 0;
    }
    const size_t before = encoded_.size();
    mic_->Read(QByteArray(reinterpret_cast<const char *>(captured.data()), 960));
    ASSERT_EQ(encoded_.size(), before + 1);
    if (f >= 200) {
      for (size_t i = 0; i < 480; ++i) {
        echo_energy += double(captured[i]) * captured[i];
        residual_energy += double(encoded_.back()[2 * i]) * encoded_.back()[2 * i];
      }
    }
  }
  ASSERT_GT(echo_energy, 0.0);
  EXPECT_LT(10.0 * std::log10((residual_energy + 1.0) / echo_energy), -20.0);
}

TEST_F(MicrophoneTest, AMissingCaptureFileLeavesTheMicrophoneMuted) {
  ASSERT_NO_FATAL_FAILURE(Driver(dir_.filePath(QStringLiteral("missing.raw"))));
  Make(false);
  mic_->ToggleMute(true);
  EXPECT_FALSE(mic_->is_open());
  EXPECT_TRUE(mic_->muted());
  EXPECT_EQ(muted_changed_, 0);
  EXPECT_EQ(connects_, 0);
  EXPECT_TRUE(toggles_.empty());
  EXPECT_TRUE(lines_.has("Failed to open Microphone ''")) << lines_.all();
  EXPECT_TRUE(lines_.has("Microphone initialization failed, leaving microphone muted"));
  // Before the stream's audio starts a toggle does nothing at all.
  lines_.clear();
  mic_->ToggleMute(false);
  EXPECT_EQ(lines_.all(), "");
}

}  // namespace
