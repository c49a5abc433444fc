// The shader cache envelope (see shadercachefile.h). Layout, little-endian:
//   0  magic "VNTRPLC\0" (8)   8  format version u32   12  libplacebo API version u32
//   16 identity length u32 (at most 256), identity bytes, cache length u64, cache bytes,
//   then SHA-256 (32) over everything before it.
#include "shadercachefile.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSaveFile>
#include <QtEndian>

#include <libplacebo/config.h>

#include <cstring>

namespace ShaderCacheFile {

namespace {

constexpr char kMagic[8] = {'V', 'N', 'T', 'R', 'P', 'L', 'C', '\0'};
constexpr quint32 kFormatVersion = 1;
constexpr quint32 kMaxIdentityBytes = 256;
constexpr int kHashBytes = 32;
constexpr qint64 kFixedBytes = 8 + 4 + 4 + 4 + 8 + kHashBytes;
constexpr qint64 kMaxFileBytes = kFixedBytes + kMaxIdentityBytes + kMaxCacheBytes;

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
  QByteArray out(kMagic, sizeof kMagic);
  append<quint32>(&out, kFormatVersion);
  append<quint32>(&out, PL_API_VER);
  append<quint32>(&out, quint32(identity.size()));
  out.append(identity);
  append<quint64>(&out, quint64(cache.size()));
  out.append(cache);
  out.append(QCryptographicHash::hash(out, QCryptographicHash::Sha256));
  return out;
}

QByteArray unwrap(const QByteArray &file, const QString &gpuIdentity) {
  if (file.size() < kFixedBytes || file.size() > kMaxFileBytes) return {};
  Reader reader(file);
  const char *magic = nullptr;
  quint32 version = 0, api = 0, identityLength = 0;
  quint64 cacheLength = 0;
  const char *identity = nullptr, *cache = nullptr, *hash = nullptr;
  if (!reader.take(sizeof kMagic, &magic) || std::memcmp(magic, kMagic, sizeof kMagic) != 0) return {};
  if (!reader.number(&version) || version != kFormatVersion) return {};
  if (!reader.number(&api) || api != PL_API_VER) return {};
  if (!reader.number(&identityLength) || identityLength > kMaxIdentityBytes) return {};
  if (!reader.take(identityLength, &identity)) return {};
  if (QByteArray(identity, identityLength) != gpuIdentity.toUtf8()) return {};
  if (!reader.number(&cacheLength) || cacheLength > quint64(kMaxCacheBytes)) return {};
  if (!reader.take(qint64(cacheLength), &cache)) return {};
  const qint64 hashed = reader.pos();
  if (!reader.take(kHashBytes, &hash) || reader.pos() != file.size()) return {};
  const QByteArray expected = QCryptographicHash::hash(QByteArrayView(file.constData(), hashed), QCryptographicHash::Sha256);
  if (std::memcmp(expected.constData(), hash, kHashBytes) != 0) return {};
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
