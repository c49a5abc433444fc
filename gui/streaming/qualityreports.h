// The stream's quality reports to the service's gateway, built as raw datagrams: a 16-byte header
// ("ZTFRAME1", four zero bytes, a four-letter tag), then big-endian fields. Pure functions.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>

inline constexpr int kQP02Size = 33;
inline constexpr int kQD01Size = 25;
inline constexpr int kQV01Size = 84;
inline constexpr int kQOS1Size = 44;
inline constexpr int kQOS2Size = 52;
inline constexpr int kVideoWords = 15;

struct QualityProfileReport {
  uint32_t seq;
  uint16_t height;
  uint16_t max_fps;
  uint32_t bitrate_kbps;
  uint8_t quality_mode;
  uint16_t decoded_height;
  uint8_t boost_level;
};

struct QualityRates {
  double decoded_fps;
  double presented_fps;
  double received_kbps;
  double loss_percent;
  double received_fps;
};

QByteArray BuildQP02(const QualityProfileReport &r);
QByteArray BuildQD01(uint32_t seq, uint8_t adaptive_state, std::optional<uint32_t> max_loss_e4,
                     std::optional<uint32_t> loss_ratio_e4);
QByteArray BuildQV01(uint32_t seq, uint64_t interval_ms, const uint32_t (&words)[kVideoWords], bool app_inactive);
// QOS2 with a round-trip time, QOS1 without.
QByteArray BuildQOS(uint32_t seq, const QualityRates &rates, std::optional<double> rtt_ms);
// round(value x 100), or 0xFFFFFFFF beyond 200000 (and for a negative loss, or no number).
uint32_t QualityReportValue(double value, bool is_loss);
