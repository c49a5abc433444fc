// Network-mode checks of the session client (GUI thread, no state).
#include "productnetworkpolicy.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonArray>
#include <QUuid>

namespace {

const char kLabHostText[] = "O modo Local Lab aceita somente o IPv4 privado do console na LAN do Gateway.";
const char kGatewayNotReadyText[] = "O Gateway local nao esta pronto para liberar a sessao.";
const char kSessionNotReleasedText[] =
    "A sessao nao esta liberada neste Gateway local. Volte ao portal e tente novamente.";

// The constant false lets a check end in "|| fail(...)": the text is written only when the check
// failed, and a null error pointer is accepted.
bool fail(QString *error, const char *text) {
  if (error)
    *error = QString::fromUtf8(text);
  return false;
}

bool isPrivateIpv4(const QString &host) {
  QHostAddress address;
  if (!address.setAddress(host.trimmed()) || address.protocol() != QAbstractSocket::IPv4Protocol)
    return false;
  static const std::pair<QHostAddress, int> kRanges[] = {
      {QHostAddress(QStringLiteral("10.0.0.0")), 8},
      {QHostAddress(QStringLiteral("172.16.0.0")), 12},
      {QHostAddress(QStringLiteral("192.168.0.0")), 16},
  };
  for (const auto &range : kRanges)
    if (address.isInSubnet(range.first, range.second))
      return true;
  return false;
}

// A missing or non-string value reads as empty text and gives an invalid time, which the callers
// test for.
QDateTime isoWithMs(const QJsonValue &value) {
  return QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
}

// Missing members count against the gateway, except networkFailureCode, where absent and empty
// both mean no failure.
bool gatewayReady(const QJsonObject &gateway) {
  return gateway.value(QStringLiteral("paired")).toBool(false) &&
         gateway.value(QStringLiteral("networkConfigured")).toBool(false) &&
         gateway.value(QStringLiteral("networkStatus")).toString() == QStringLiteral("ONLINE") &&
         gateway.value(QStringLiteral("networkFailureCode")).toString().isEmpty();
}

// The session's time window is judged by the status's own capturedAt and not by this machine's
// clock, so a wrong local clock can't change the answer. Entries that fail a condition are passed
// over, and one matching entry is enough.
bool sessionReleased(const QJsonObject &status, const QString &sessionId) {
  const QUuid wanted = QUuid::fromString(sessionId);
  // An unparsable id in the list also reads as the null UUID, so a null wanted id would match it.
  // Comparing as UUIDs makes letter case and braces irrelevant.
  if (wanted.isNull())
    return false;
  const QDateTime capturedAt = isoWithMs(status.value(QStringLiteral("capturedAt")));
  if (!capturedAt.isValid())
    return false;
  const QJsonArray sessions = status.value(QStringLiteral("sessions")).toArray();
  for (const QJsonValue &value : sessions) {
    const QJsonObject entry = value.toObject();
    if (QUuid::fromString(entry.value(QStringLiteral("sessionId")).toString()) != wanted)
      continue;
    if (entry.value(QStringLiteral("accessState")).toString() != QStringLiteral("GRANTED") ||
        entry.value(QStringLiteral("status")).toString() != QStringLiteral("ACTIVE"))
      continue;
    // A missing "overdue" counts as overdue.
    if (entry.value(QStringLiteral("overdue")).toBool(true))
      continue;
    const QDateTime startsAt = isoWithMs(entry.value(QStringLiteral("startsAt")));
    const QDateTime endsAt = isoWithMs(entry.value(QStringLiteral("endsAt")));
    // The end is exclusive: for a session from 14:00 to 15:00, a status captured at 14:00 passes
    // and one captured at 15:00 fails.
    if (startsAt.isValid() && endsAt.isValid() && startsAt <= capturedAt && capturedAt < endsAt)
      return true;
  }
  return false;
}

}  // namespace

// In tunnel mode the host is accepted without being looked at; the private-address rule belongs to
// the laboratory mode alone.
bool ProductNetworkPolicy::validateSessionHost(const QString &host, QString *error) const {
  if (mode == ProductNetworkMode::WireGuardTunnel)
    return true;
  return isPrivateIpv4(host) || fail(error, kLabHostText);
}

bool ProductNetworkPolicy::validateLocalGatewaySession(const QJsonObject &status, const QString &sessionId,
                                                       QString *error) const {
  if (mode == ProductNetworkMode::WireGuardTunnel)
    return true;
  // The gateway is checked first, so its text is the one reported when both checks would fail. A
  // status without a "gateway" object reads as an empty one and fails here.
  if (!gatewayReady(status.value(QStringLiteral("gateway")).toObject()))
    return fail(error, kGatewayNotReadyText);
  return sessionReleased(status, sessionId) || fail(error, kSessionNotReleasedText);
}
