// The gateway's quality reports; see qualityreports.h.
#include "qualityreports.h"

#include <array>
#include <cmath>
#include <cstring>

namespace {

// A Build function creates a Report of its fixed size, whose constructor writes the magic and the
// tag, then stores the fields at fixed byte offsets and returns a copy of the bytes. The measured
// rates and the round-trip time first pass through QualityReportValue, which yields hundredths or
// the no-value marker. Nothing is kept between calls, so the caller supplies the sequence numbers.
constexpr char kMagic[] = "ZTFRAME1";
constexpr int kHeaderSize = 16;
constexpr double kValueMax = 200000.0;
constexpr uint32_t kNone32 = 0xFFFFFFFF;
constexpr uint16_t kNone16 = 0xFFFF;

// One report's bytes, written at fixed offsets; the sizes are compile-time constants.
template <int N>
class Report {
 public:
  // The array type admits a four-letter literal plus its terminator, which is not copied. Bytes 8
  // to 11 stay zero because bytes_ is value-initialised.
  explicit Report(const char (&tag)[5]) {
    std::memcpy(bytes_.data(), kMagic, 8);
    std::memcpy(bytes_.data() + 12, tag, 4);
  }
  template <int Offset>
  void u8(uint8_t v) {
    static_assert(Offset >= kHeaderSize && Offset + 1 <= N, "field outside the report");
    bytes_[Offset] = v;
  }
  template <int Offset>
  void u16(uint16_t v) {
    static_assert(Offset >= kHeaderSize && Offset + 2 <= N, "field outside the report");
    bytes_[Offset] = static_cast<uint8_t>(v >> 8);
    bytes_[Offset + 1] = static_cast<uint8_t>(v);
  }
  template <int Offset>
  void u32(uint32_t v) {
    static_assert(Offset >= kHeaderSize && Offset + 4 <= N, "field outside the report");
    u32_at(Offset, v);
  }
  // The offset is a run-time value here, so no assertion guards it: the caller must keep offset +
  // 4 within N.
  void u32_at(int offset, uint32_t v) {
    bytes_[offset] = static_cast<uint8_t>(v >> 24);
    bytes_[offset + 1] = static_cast<uint8_t>(v >> 16);
    bytes_[offset + 2] = static_cast<uint8_t>(v >> 8);
    bytes_[offset + 3] = static_cast<uint8_t>(v);
  }
  QByteArray bytes() const { return QByteArray(reinterpret_cast<const char *>(bytes_.data()), N); }

 private:
  std::array<uint8_t, N> bytes_{};
};

}  // namespace

uint32_t QualityReportValue(double value, bool is_loss) {
  // NaN has to be caught before the cast, whose result would be undefined for it. The upper limit
  // becomes 20000000, which fits 32 bits; 59.94 becomes 5994.
  if (std::isnan(value) || value > kValueMax || (is_loss && value < 0)) return kNone32;
  if (value < 0) return 0;
  return static_cast<uint32_t>(value * 100.0 + 0.5);
}

QByteArray BuildQP02(const QualityProfileReport &r) {
  Report<kQP02Size> q("QP02");
  q.u32<16>(r.seq);
  q.u16<20>(r.height);
  q.u16<22>(r.max_fps);
  q.u32<24>(r.bitrate_kbps);
  q.u8<28>(1);
  q.u8<29>(r.quality_mode);
  q.u16<30>(r.decoded_height);
  q.u8<32>(r.boost_level);
  return q.bytes();
}

QByteArray BuildQD01(uint32_t seq, uint8_t adaptive_state, std::optional<uint32_t> max_loss_e4,
                     std::optional<uint32_t> loss_ratio_e4) {
  Report<kQD01Size> q("QD01");
  q.u32<16>(seq);
  q.u8<20>(adaptive_state);
  q.u16<21>(max_loss_e4 ? static_cast<uint16_t>(*max_loss_e4 & 0xFFFF) : kNone16);
  // Odd offsets work because u16 stores single bytes; 23 + 2 = 25 ends exactly at the report's
  // size.
  q.u16<23>(loss_ratio_e4 ? static_cast<uint16_t>(*loss_ratio_e4 & 0xFFFF) : kNone16);
  return q.bytes();
}

QByteArray BuildQV01(uint32_t seq, uint64_t interval_ms, const uint32_t (&words)[kVideoWords], bool app_inactive) {
  Report<kQV01Size> q("QV01");
  static_assert(24 + 4 * kVideoWords == kQV01Size, "fifteen words fill the report");
  q.u32<16>(seq);
  q.u32<20>(static_cast<uint32_t>(interval_ms));
  for (int w = 0; w < kVideoWords; ++w) {
    uint32_t v = words[w];
    // The flag is added to the local copy, so the caller's words stay unchanged.
    if (w == 5 && app_inactive) v |= 2;
    q.u32_at(24 + 4 * w, v);
  }
  return q.bytes();
}

QByteArray BuildQOS(uint32_t seq, const QualityRates &rates, std::optional<double> rtt_ms) {
  // The two report sizes are distinct types, hence the generic lambda. Its fields end at byte 44,
  // which is all of QOS1; QOS2 adds eight bytes.
  auto fill = [&](auto &q) {
    q.template u32<16>(seq);
    q.template u32<20>(QualityReportValue(rates.decoded_fps, false));
    q.template u32<24>(QualityReportValue(rates.presented_fps, false));
    q.template u32<28>(QualityReportValue(rates.received_kbps, false));
    q.template u32<32>(QualityReportValue(rates.loss_percent, true));
    q.template u32<36>(kNone32);
    q.template u32<40>(QualityReportValue(rates.received_fps, false));
  };
  if (!rtt_ms) {
    Report<kQOS1Size> q("QOS1");
    fill(q);
    return q.bytes();
  }
  Report<kQOS2Size> q("QOS2");
  fill(q);
  q.u32<44>(QualityReportValue(*rtt_ms, false));
  q.u32<48>(kNone32);
  return q.bytes();
}
