// The session service's answer to a redeem, as the session client reads it: the console of the
// session with its keys, a one-hour expiry and the tunnel authorization (the payload signed
// with `key`).
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <string>

#include "tunnel/auth_signer.h"

namespace vtest {

inline QJsonObject SessionAnswer(EVP_PKEY *key, const std::string &payload, const QString &session_id,
                                 const QString &host) {
  const QDateTime now = QDateTime::currentDateTimeUtc();
  return QJsonObject{
      {"sessionId", session_id},
      {"host", host},
      {"registKey", "0a1b2c3d"},
      {"morning", QString::fromLatin1(QByteArray("0123456789abcdef").toBase64())},
      {"serverTime", now.toString(Qt::ISODateWithMs)},
      {"expiresAt", now.addSecs(3600).toString(Qt::ISODateWithMs)},
      {"tunnelAuthorization", QJsonObject{{"payload", QString::fromStdString(Base64URL(payload))},
                                          {"signature", QString::fromStdString(Base64URL(SignRaw(key, payload)))}}}};
}

}  // namespace vtest
