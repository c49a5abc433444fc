// The audio output through SDL's disk driver: what reaches the device file at each volume, the
// fall-back to the default device, the ring's overflow warning per episode, a frame larger
// than the ring, and headers that open nothing.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <SDL.h>

#include <cstdlib>
#include <vector>

#include "audiooutput.h"
#include "core/log_lines.h"

namespace {

constexpr uint32_t kBuffer = 9600;  // 50 ms of 48 kHz stereo

class AudioOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    file_ = dir_.filePath(QStringLiteral("out.raw"));
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file_.toLocal8Bit().constData(), 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
    vexlin_log_init(&log_, VEXLIN_LOG_ALL, logtest::LogLines::cb, &lines_);
  }
  void TearDown() override { SDL_QuitSubSystem(SDL_INIT_AUDIO); }

  std::vector<int16_t> Written() {
    QFile f(file_);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = f.readAll();
    std::vector<int16_t> out(static_cast<size_t>(bytes.size()) / 2);
    if (!out.empty()) memcpy(out.data(), bytes.constData(), out.size() * 2);
    return out;
  }

  // Waits (bounded) until the device file holds `count` non-silent samples.
  std::vector<int16_t> WaitForSound(size_t count, int ms = 3000) {
    QElapsedTimer t;
    t.start();
    std::vector<int16_t> sound;
    while (t.elapsed() < ms) {
      sound.clear();
      for (int16_t s : Written())
        if (s != 0) sound.push_back(s);
      if (sound.size() >= count) break;
      QThread::msleep(10);
    }
    return sound;
  }

  QTemporaryDir dir_;
  QString file_;
  logtest::LogLines lines_;
  vexlin_log_t log_{};
};

TEST_F(AudioOutputTest, VolumeScalesWhatReachesTheDevice) {
  // `later`: the output starts at another volume and is changed while it plays.
  const struct {
    int volume;
    int16_t loud, low;
    bool later;
  } cases[] = {{64, 500, -16384, false}, {128, 1000, -32768, false}, {200, 1000, -32768, false},
               {64, 500, -16384, true},  {128, 1000, -32768, true}};
  for (const auto &c : cases) {
    AudioOutput out(&log_, QString(), kBuffer, c.later ? 128 - c.volume / 2 : c.volume);
    out.Open(2, 48000);
    ASSERT_TRUE(out.is_open());
    if (c.later) out.SetVolume(c.volume);
    std::vector<int16_t> frame(960);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = (i % 2) ? -32768 : 1000;
    out.PushFrame(frame.data(), 480);
    const std::vector<int16_t> sound = WaitForSound(frame.size());
    out.Close();
    ASSERT_EQ(sound.size(), frame.size()) << c.volume;
    for (size_t i = 0; i < sound.size(); ++i) {
      ASSERT_EQ(sound[i], (i % 2) ? c.low : c.loud) << "volume " << c.volume << " sample " << i;
    }
  }
}

TEST_F(AudioOutputTest, VolumeZeroPlaysNothing) {
  // From the start, or turned down to 0 while playing.
  for (const int initial : {0, 128}) {
    AudioOutput out(&log_, QString(), kBuffer, initial);
    out.Open(2, 48000);
    out.SetVolume(0);
    std::vector<int16_t> frame(960, 1000);
    for (int i = 0; i < 4; ++i) out.PushFrame(frame.data(), 480);
    EXPECT_EQ(out.ring_fill(), 0u) << initial;
    QThread::msleep(150);
    out.Close();
    for (int16_t s : Written()) ASSERT_EQ(s, 0) << initial;
  }
}

TEST_F(AudioOutputTest, AMissingDeviceFallsBackToTheDefaultOnce) {
  // The disk driver takes a device name as its file: one it cannot create is a missing device.
  const QString missing = dir_.filePath(QStringLiteral("no-such-folder/speaker"));
  AudioOutput out(&log_, missing, kBuffer, 128);
  out.Open(2, 48000);
  EXPECT_TRUE(out.is_open());
  EXPECT_EQ(lines_.count("Failed to open Audio Output Device '" + missing.toStdString() + "'"), 1u) << lines_.all();
  EXPECT_EQ(lines_.count(VEXLIN_LOG_ERROR), 1u);
  EXPECT_EQ(out.device_name(), QStringLiteral("Auto"));
  EXPECT_TRUE(lines_.has("Audio Device 'Auto' opened with 2 channels @ 48000 Hz"));
  EXPECT_EQ(out.ring_capacity(), 8 * kBuffer);
}

TEST_F(AudioOutputTest, HeadersThatOpenNothing) {
  const struct {
    unsigned channels, rate;
  } cases[] = {{0, 48000}, {9, 48000}, {2, 0}};
  for (const auto &c : cases) {
    lines_.clear();
    AudioOutput out(&log_, QString(), kBuffer, 128);
    out.Open(c.channels, c.rate);
    EXPECT_FALSE(out.is_open());
    EXPECT_EQ(lines_.count(VEXLIN_LOG_ERROR), 1u) << lines_.all();
    std::vector<int16_t> frame(960, 1000);
    out.PushFrame(frame.data(), 480);
    EXPECT_EQ(out.ring_fill(), 0u);
  }
}

TEST_F(AudioOutputTest, AFastProducerWarnsOncePerEpisode) {
  AudioOutput out(&log_, QString(), kBuffer, 128);
  out.Open(2, 48000);
  const QByteArray chunk(static_cast<qsizetype>(kBuffer), '\x01');
  const char *warning = "Audio output ring overflow, dropping stale queued audio";
  for (int i = 0; i < 20; ++i) out.QueueData(chunk);
  EXPECT_EQ(lines_.count(warning), 1u);
  // Once the ring has run empty, a new burst is a new episode.
  QElapsedTimer t;
  t.start();
  while (out.ring_fill() > 0 && t.elapsed() < 3000) QThread::msleep(5);
  ASSERT_EQ(out.ring_fill(), 0u);
  QThread::msleep(120);  // the drain sees the empty ring
  for (int i = 0; i < 20; ++i) out.QueueData(chunk);
  EXPECT_EQ(lines_.count(warning), 2u);
  out.Close();
}

// SDL's queue beyond three buffers (playback stalled) is thrown away with the ring when the
// next frame comes; up to three buffers it stays.
TEST_F(AudioOutputTest, AQueueAboveThreeBuffersIsCleared) {
  const char *warning = "Audio queue exceeded latency threshold, clearing queued audio";
  const struct {
    uint32_t queued;
    bool cleared;
  } cases[] = {{3 * kBuffer, false}, {3 * kBuffer + 4, true}};
  for (const auto &c : cases) {
    lines_.clear();
    AudioOutput out(&log_, QString(), kBuffer, 128);
    out.Open(2, 48000);
    ASSERT_TRUE(out.is_open());
    out.StopDrainThread();
    const SDL_AudioDeviceID dev = out.device_id();
    SDL_PauseAudioDevice(dev, 1);  // nothing plays meanwhile
    out.QueueData(QByteArray(1000, '\x01'));
    const QByteArray stalled(static_cast<qsizetype>(c.queued), '\x01');
    ASSERT_EQ(SDL_QueueAudio(dev, stalled.constData(), c.queued), 0) << SDL_GetError();
    std::vector<int16_t> frame(960, 1000);
    out.PushFrame(frame.data(), 480);
    EXPECT_EQ(lines_.count(warning), c.cleared ? 1u : 0u) << c.queued;
    EXPECT_EQ(SDL_GetQueuedAudioSize(dev), c.cleared ? 0u : c.queued);
    EXPECT_EQ(out.ring_fill(), c.cleared ? 1920u : 2920u);
    out.Close();
  }
}

TEST_F(AudioOutputTest, AFrameLargerThanTheRingKeepsItsEnd) {
  AudioOutput out(&log_, QString(), kBuffer, 128);
  out.Open(2, 48000);
  out.StopDrainThread();
  const uint32_t capacity = out.ring_capacity();
  const uint32_t extra = 2000;  // samples cut from the front
  std::vector<int16_t> data(capacity / 2 + extra);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<int16_t>(1 + i % 30000);
  out.QueueData(QByteArray(reinterpret_cast<const char *>(data.data()), static_cast<qsizetype>(data.size() * 2)));
  EXPECT_EQ(out.ring_fill(), capacity);
  out.StartDrainThread();
  out.QueueData(QByteArray());  // wakes the drain; an empty chunk adds nothing
  out.QueueData(QByteArray(2, '\0'));
  const std::vector<int16_t> sound = WaitForSound(capacity / 2 - 1, 5000);
  out.Close();
  ASSERT_EQ(sound.size(), capacity / 2 - 1);  // the last two bytes pushed the oldest sample out
  for (size_t i = 0; i < sound.size(); ++i) {
    ASSERT_EQ(sound[i], data[extra + 1 + i]) << i;
  }
}

// Stored buffer sizes far beyond what a device takes (an imported file, the facade's -1): the
// size is bounded to the largest device buffer (65535 frames of eight 16-bit channels), and the
// ring is 8 x that, neither empty nor a 4 GiB allocation.
TEST_F(AudioOutputTest, OversizedBuffersAreBoundedToWhatTheDeviceTakes) {
  constexpr uint32_t kLargest = 65535u * 8 * 2;
  for (const uint32_t stored : {0x20000000u, 0xFFFFFFFFu}) {
    AudioOutput out(&log_, QString(), stored, 128);
    out.Open(2, 48000);
    ASSERT_TRUE(out.is_open()) << stored;
    EXPECT_EQ(out.buffer_size(), kLargest) << stored;
    EXPECT_EQ(out.ring_capacity(), 8 * kLargest) << stored;
    std::vector<int16_t> frame(960, 1000);
    out.PushFrame(frame.data(), 480);
    EXPECT_EQ(WaitForSound(960, 10000).size(), 960u) << stored;
    out.Close();
  }
}

}  // namespace
