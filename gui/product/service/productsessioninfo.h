// A ready service session as one value: the console to stream from, the capabilities the
// service verified for it, the session's identity and timing and the signed network
// authorization for the tunnel. Plain value types, copied freely between threads.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QtGlobal>

// The console protocol generations as the streaming core numbers them.
constexpr qint32 kProductTargetGen4 = 1000;
constexpr qint32 kProductTargetGen5 = 1000100;

struct ProductStreamCapabilities {
  qint32 consoleClass = -1;  // 0 Gen4 standard, 1 Gen4 Pro, 2 Gen5; -1 not verified
  qint32 maxHeight = 720;
  qint32 maxFps = 30;
  QString verifiedAt;

  // All or nothing against the three fixed profiles; anything else gives the default.
  static ProductStreamCapabilities parse(const QJsonObject &capabilities, bool consoleIsGen5);
};

struct ProductSessionInfo {
  ProductStreamCapabilities streamCapabilities;
  qint64 generation = 0;
  bool resuming = false;
  qint64 gameId = 0;
  bool demo = false;
  qint32 inputPolicy = 0;  // set by the parser: 1 for a demo, 2 otherwise, unless given
  QString sessionId;
  QString host;
  quint16 controlPort = 0;
  quint16 streamPort = 0;
  quint16 senkushaPort = 0;
  qint32 target = kProductTargetGen5;
  QByteArray registKey;  // 16 bytes
  QByteArray morning;    // 16 bytes
  QDateTime serverTime;  // UTC
  QDateTime expiresAt;   // UTC
  qint64 remainingMilliseconds = 0;
  QString tunnelAuthorizationPayload;
  QString tunnelAuthorizationSignature;
  QString networkRevision;
};

Q_DECLARE_METATYPE(ProductSessionInfo)

// Registers the record for queued signals; safe to call more than once.
void registerProductSessionInfoMetaType();
