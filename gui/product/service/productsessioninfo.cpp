// Reading the service's session object into ProductSessionInfo (GUI thread, no state).
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <limits>

#include "productsession_internal.h"
#include "productsessioninfo.h"

void registerProductSessionInfoMetaType() { qRegisterMetaType<ProductSessionInfo>("ProductSessionInfo"); }

namespace product_session {

const char kRecordNotJson[] = "A API retornou uma resposta que nao e JSON valido.";
const char kRecordNoAuthorization[] = "A API nao retornou uma autorizacao de rede valida.";
const char kRecordNoHost[] = "A API nao retornou o host do console.";
const char kRecordBadRegistKey[] = "A chave de registro retornada pela API e invalida.";
const char kRecordBadMorning[] = "A chave morning retornada pela API e invalida.";
const char kRecordNoDeadline[] = "A API nao retornou um prazo de sessao valido.";

namespace {

constexpr int kKeyBytes = 16;

// An integral JSON number inside [lo, hi], else nothing.
bool integralNumber(const QJsonValue &value, double lo, double hi, qint64 *out) {
  if (!value.isDouble())
    return false;
  const double number = value.toDouble();
  if (!std::isfinite(number) || std::trunc(number) != number || number < lo || number > hi)
    return false;
  // Qt keeps large integers exactly; read them as such when it has them.
  *out = value.toInteger(qint64(number));
  return true;
}

qint64 integralOrZero(const QJsonValue &value) {
  qint64 out = 0;
  // -2^63 and 2^63 as doubles; the upper bound itself is excluded by toInteger's range.
  if (!integralNumber(value, -9223372036854775808.0, 9223372036854774784.0, &out))
    return 0;
  return out;
}

quint16 portOf(const QJsonObject &object, const QStringList &names) {
  const qint32 port = firstInt(object, names);
  return (port >= 1 && port <= 65535) ? quint16(port) : 0;
}

QStringList sortedTexts(const QJsonArray &array) {
  QStringList texts;
  for (const QJsonValue &value : array)
    texts.append(value.toString());
  std::sort(texts.begin(), texts.end());
  return texts;
}

bool isIsoDateTime(const QString &text) {
  return QDateTime::fromString(text, Qt::ISODateWithMs).isValid() || QDateTime::fromString(text, Qt::ISODate).isValid();
}

}  // namespace

QString firstString(const QJsonObject &object, const QStringList &names) {
  for (const QString &name : names) {
    const QJsonValue value = object.value(name);
    if (!value.isString())
      continue;
    const QString text = value.toString().trimmed();
    if (!text.isEmpty())
      return text;
  }
  return {};
}

qint32 firstInt(const QJsonObject &object, const QStringList &names) {
  for (const QString &name : names) {
    const QJsonValue value = object.value(name);
    if (value.isDouble()) {
      qint64 out = 0;
      if (!integralNumber(value, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max(), &out))
        return 0;
      return qint32(out);
    }
    if (value.isString()) {
      bool ok = false;
      const qint32 parsed = value.toString().trimmed().toInt(&ok, 10);
      if (ok)
        return parsed;
    }
  }
  return 0;
}

QDateTime parseIsoDateTime(const QJsonObject &object, const QStringList &names) {
  const QString text = firstString(object, names);
  if (text.isEmpty())
    return {};
  QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
  if (!parsed.isValid())
    parsed = QDateTime::fromString(text, Qt::ISODate);
  return parsed.isValid() ? parsed.toUTC() : QDateTime();
}

QDateTime parseExpiresAt(const QJsonObject &object, const QDateTime &serverTime) {
  const QDateTime absolute = parseIsoDateTime(
      object, {"expiresAt", "expires_at", "sessionEndsAt", "session_ends_at", "endsAt", "ends_at"});
  if (absolute.isValid())
    return absolute;
  const qint32 seconds = firstInt(object, {"expiresIn", "expires_in", "secondsRemaining", "seconds_remaining"});
  if (seconds > 0 && serverTime.isValid())
    return serverTime.toUTC().addSecs(seconds);
  return {};
}

bool parseSessionInfo(const QByteArray &body, ProductSessionInfo *info, QString *error) {
  auto fail = [error](const char *text) {
    if (error)
      *error = QString::fromUtf8(text);
    return false;
  };
  QJsonParseError parseError{};
  const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
  if (parseError.error != QJsonParseError::NoError || !document.isObject())
    return fail(kRecordNotJson);

  const QJsonObject top = document.object();
  QJsonObject session = top;
  for (const char *wrapper : {"session", "data", "result"}) {
    const QJsonValue value = top.value(QLatin1String(wrapper));
    if (value.isObject()) {
      session = value.toObject();
      break;
    }
  }

  info->gameId = integralOrZero(session.value(QStringLiteral("gameId")));
  info->demo = session.value(QStringLiteral("sessionMode")).toString() == QStringLiteral("DEMO");
  const QJsonObject visualState = session.value(QStringLiteral("visualState")).toObject();
  info->generation = integralOrZero(visualState.value(QStringLiteral("generation")));
  info->resuming = visualState.value(QStringLiteral("phase")).toString() == QStringLiteral("RESUMING");
  qint64 inputPolicy = 0;
  if (!integralNumber(session.value(QStringLiteral("inputPolicy")), std::numeric_limits<qint32>::min(),
                      std::numeric_limits<qint32>::max(), &inputPolicy) ||
      inputPolicy < 1)
    inputPolicy = info->demo ? 1 : 2;
  info->inputPolicy = qint32(inputPolicy);
  info->sessionId = firstString(session, {"sessionId", "session_id"});
  info->host = firstString(session, {"host", "ip", "publicIp", "public_ip", "address"});
  info->controlPort = portOf(session, {"controlPort", "control_port", "port", "sessionPort", "session_port"});
  info->streamPort = portOf(session, {"streamPort", "stream_port", "udpPort", "udp_port"});
  info->senkushaPort = portOf(session, {"senkushaPort", "senkusha_port"});
  const QString target = firstString(session, {"target", "console", "consoleType", "console_type"}).toLower();
  if (target.contains(QStringLiteral("gen4")))
    info->target = kProductTargetGen4;
  else if (target.contains(QStringLiteral("gen5")))
    info->target = kProductTargetGen5;
  info->streamCapabilities = ProductStreamCapabilities::parse(
      session.value(QStringLiteral("streamCapabilities")).toObject(), info->target > 999999);
  info->serverTime = parseIsoDateTime(session, {"serverTime", "server_time"});
  info->expiresAt = parseExpiresAt(session, info->serverTime);
  const QJsonObject authorization = session.value(QStringLiteral("tunnelAuthorization")).toObject();
  info->tunnelAuthorizationPayload = firstString(authorization, {"payload"});
  info->tunnelAuthorizationSignature = firstString(authorization, {"signature"});
  info->networkRevision = firstString(session, {"networkRevision", "network_revision"});

  if (QUuid::fromString(info->sessionId).isNull() || info->tunnelAuthorizationPayload.isEmpty() ||
      info->tunnelAuthorizationSignature.isEmpty())
    return fail(kRecordNoAuthorization);
  if (info->host.isEmpty())
    return fail(kRecordNoHost);
  QByteArray registKey =
      firstString(session, {"registkey", "registKey", "registrationKey", "registration_key", "rpRegistKey",
                            "rp_regist_key"})
          .toUtf8();
  if (registKey.isEmpty() || registKey.size() > kKeyBytes)
    return fail(kRecordBadRegistKey);
  registKey.append(kKeyBytes - registKey.size(), '\0');
  info->registKey = registKey;
  const QByteArray morning = QByteArray::fromBase64(
      firstString(session, {"morning", "morningBase64", "morning_base64", "rpKey", "rp_key", "rpKeyBase64",
                            "rp_key_base64"})
          .toUtf8());
  if (morning.size() != kKeyBytes)
    return fail(kRecordBadMorning);
  info->morning = morning;
  if (!info->serverTime.isValid() || !info->expiresAt.isValid())
    return fail(kRecordNoDeadline);
  return true;
}

}  // namespace product_session

ProductStreamCapabilities ProductStreamCapabilities::parse(const QJsonObject &capabilities, bool consoleIsGen5) {
  struct Profile {
    const char *name;
    qint32 consoleClass, height, fps;
    bool gen5;
    QStringList codecs;
  };
  static const Profile kProfiles[] = {
      {"Gen4_STANDARD", 0, 720, 60, false, {"h264"}},
      {"Gen4_PRO", 1, 1080, 60, false, {"h264"}},
      {"Gen5", 2, 1080, 60, true, {"h264", "hevc"}},
  };
  const QString consoleClass = capabilities.value(QStringLiteral("consoleClass")).toString();
  const Profile *profile = nullptr;
  for (const Profile &candidate : kProfiles)
    if (consoleClass == QLatin1String(candidate.name))
      profile = &candidate;
  const QString verifiedAt = capabilities.value(QStringLiteral("verifiedAt")).toString();
  const QJsonValue version = capabilities.value(QStringLiteral("version"));
  if (!profile || !version.isDouble() || version.toDouble() != 1.0 || profile->gen5 != consoleIsGen5 ||
      capabilities.value(QStringLiteral("maxHeight")).toInt() != profile->height ||
      capabilities.value(QStringLiteral("maxFps")).toInt() != profile->fps || !product_session::isIsoDateTime(verifiedAt) ||
      product_session::sortedTexts(capabilities.value(QStringLiteral("codecs")).toArray()) != profile->codecs)
    return {};
  return {profile->consoleClass, profile->height, profile->fps, verifiedAt};
}
