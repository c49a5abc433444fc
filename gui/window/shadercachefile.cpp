// The shader cache envelope (see shadercachefile.h). Layout, little-endian:
//   0  magic "VNTRPLC\0" (8)   8  format version u32 (2)   12  sealed blob (platform::protect) of:
//      libplacebo API version u32, identity length u32 (at most 256), identity bytes,
//      cache length u64, cache bytes.
#include "shadercachefile.h"

#include <platform/protect.h>

#include <QFile>
#include <QSaveFile>
#include <QtEndian>

#include <libplacebo/config.h>

#include <cstring>
#include <vector>

namespace ShaderCacheFile {

namespace {

constexpr char kMagic[8] = {'V', 'N', 'T', 'R', 'P', 'L', 'C', '\0'};
// Format 1 closed the envelope with a plain SHA-256; such files read as no cache.
constexpr quint32 kFormatVersion = 2;
constexpr quint32 kMaxIdentityBytes = 256;
constexpr qint64 kHeaderBytes = 8 + 4;
constexpr qint64 kFixedInnerBytes = 4 + 4 + 8;
constexpr qint64 kMaxInnerBytes = kFixedInnerBytes + kMaxIdentityBytes + kMaxCacheBytes;
constexpr qint64 kMaxFileBytes = kHeaderBytes + qint64(platform::kProtectOverhead) + kMaxInnerBytes;
static_assert(kMaxInnerBytes <= qint64(platform::kProtectMaxBytes));

// Bounds-checked little-endian reads over the file's bytes.
class Reader {
 public:
  explicit Reader(const QByteArray &bytes) : bytes_(bytes) {}
  bool take(qint64 n, const char **out) {
    if (n < 0 || n > bytes_.size() - pos_) return false;
    *out = bytes_.constData() + pos_;
    pos_ += n;
    return true;
  }
  template <typename T>
  bool number(T *out) {
    const char *p = nullptr;
    if (!take(sizeof(T), &p)) return false;
    *out = qFromLittleEndian<T>(p);
    return true;
  }
  qint64 pos() const { return pos_; }

 private:
  const QByteArray &bytes_;
  qint64 pos_ = 0;
};

template <typename T>
void append(QByteArray *out, T value) {
  char buffer[sizeof(T)];
  qToLittleEndian<T>(value, buffer);
  out->append(buffer, sizeof(T));
}

}  // namespace

QByteArray wrap(const QString &gpuIdentity, const QByteArray &cache) {
  const QByteArray identity = gpuIdentity.toUtf8();
  if (identity.size() > qsizetype(kMaxIdentityBytes) || cache.size() > kMaxCacheBytes) return {};
  QByteArray inner;
  append<quint32>(&inner, PL_API_VER);
  append<quint32>(&inner, quint32(identity.size()));
  inner.append(identity);
  append<quint64>(&inner, quint64(cache.size()));
  inner.append(cache);
  std::vector<uint8_t> blob;
  if (platform::protect(reinterpret_cast<const uint8_t *>(inner.constData()), size_t(inner.size()), &blob) != 0)
    return {};
  QByteArray out(kMagic, sizeof kMagic);
  append<quint32>(&out, kFormatVersion);
  out.append(reinterpret_cast<const char *>(blob.data()), qsizetype(blob.size()));
  return out;
}

QByteArray unwrap(const QByteArray &file, const QString &gpuIdentity) {
  if (file.size() < kHeaderBytes || file.size() > kMaxFileBytes) return {};
  Reader header(file);
  const char *magic = nullptr;
  quint32 version = 0;
  if (!header.take(sizeof kMagic, &magic) || std::memcmp(magic, kMagic, sizeof kMagic) != 0) return {};
  if (!header.number(&version) || version != kFormatVersion) return {};
  std::vector<uint8_t> plain;
  if (platform::unprotect(reinterpret_cast<const uint8_t *>(file.constData()) + kHeaderBytes,
                          size_t(file.size() - kHeaderBytes), &plain) != 0)
    return {};
  const QByteArray inner =
      QByteArray::fromRawData(reinterpret_cast<const char *>(plain.data()), qsizetype(plain.size()));
  Reader reader(inner);
  quint32 api = 0, identityLength = 0;
  quint64 cacheLength = 0;
  const char *identity = nullptr, *cache = nullptr;
  if (!reader.number(&api) || api != PL_API_VER) return {};
  if (!reader.number(&identityLength) || identityLength > kMaxIdentityBytes) return {};
  if (!reader.take(identityLength, &identity)) return {};
  if (QByteArray(identity, identityLength) != gpuIdentity.toUtf8()) return {};
  if (!reader.number(&cacheLength) || cacheLength > quint64(kMaxCacheBytes)) return {};
  // The inner length must account for exactly the bytes that follow it.
  if (!reader.take(qint64(cacheLength), &cache) || reader.pos() != inner.size()) return {};
  return QByteArray(cache, qsizetype(cacheLength));
}

QByteArray read(const QString &path, const QString &gpuIdentity) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxFileBytes) return {};
  const QByteArray bytes = file.read(kMaxFileBytes + 1);
  return unwrap(bytes, gpuIdentity);
}

bool write(const QString &path, const QString &gpuIdentity, const QByteArray &cache) {
  if (cache.isEmpty()) return false;
  const QByteArray envelope = wrap(gpuIdentity, cache);
  if (envelope.isEmpty()) return false;
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  if (file.write(envelope) != envelope.size()) {
    file.cancelWriting();
    return false;
  }
  return file.commit();
}

}  // namespace ShaderCacheFile
