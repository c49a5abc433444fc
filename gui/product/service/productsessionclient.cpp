// The session client's frame: construction and destruction, the endpoint and origin rules,
// the shared request forms and reply time-out, error bodies and titles, and the
// installation identifier. GUI thread.
#include "productsessionclient.h"

#include <QCoreApplication>
#include <QHash>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QUuid>
#include <QVariant>

#include "network/replybodylimit.h"
#include "productconstants.h"
#include "productsession_internal.h"
#include "productsessionclient_internal.h"
#include "producttimesource.h"
#include "producttunnelclient.h"

namespace product_session {

namespace {
// Far past any answer of the session service (a session with its network authorization stays
// under 64 KiB); a longer body is never read.
constexpr qint64 kMaxReplyBytes = 1 << 20;
}  // namespace

// Any host will do over https, while plain http is limited to this machine. The host is compared
// whole, so "localhost.example" is refused, and QUrl gives an IPv6 host without its brackets,
// hence the bare "::1".
bool isAllowedApiUrl(const QUrl &url) {
  const QString scheme = url.scheme();
  if (scheme.compare(QLatin1String("https"), Qt::CaseInsensitive) == 0)
    return true;
  if (scheme.compare(QLatin1String("http"), Qt::CaseInsensitive) != 0)
    return false;
  const QString host = url.host(QUrl::FullyDecoded).toLower();
  return host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") || host == QLatin1String("::1");
}

namespace {
int portOrDefault(const QUrl &url) {
  const int fallback = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80;
  return url.port(fallback);
}
}  // namespace

bool sameOrigin(const QUrl &a, const QUrl &b) {
  return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
         a.host(QUrl::FullyDecoded).compare(b.host(QUrl::FullyDecoded), Qt::CaseInsensitive) == 0 &&
         portOrDefault(a) == portOrDefault(b);
}

// Aborting makes the reply emit finished, so a time-out reaches the same handler as any other
// network failure. A reply that finished in time is left unmarked.
void startReplyTimeout(QNetworkReply *reply, ProductTimeSource *timeSource, int milliseconds) {
  timeSource->singleShot(milliseconds, reply, [reply] {
    if (reply->isFinished())
      return;
    // Set before abort(), which can emit finished before it returns; fallbackText() reads the mark
    // in that handler to tell a time-out from other errors.
    reply->setProperty("timed_out", true);
    reply->abort();
  });
}

// The message decides: a body such as {"code": "SESSION_ENDED"} without any message text gives the
// fallback and an empty code, so errorTitle() then picks a general title.
ProductSessionClient::ApiError responseError(const QByteArray &body, const QString &fallback) {
  const QJsonDocument document = QJsonDocument::fromJson(body);
  if (!document.isObject())
    return {QString(), fallback};
  const QJsonObject object = document.object();
  const QString message = firstString(object, {"message", "error", "detail"});
  if (message.isEmpty())
    return {QString(), fallback};
  return {firstString(object, {"code", "errorCode", "error_code"}), message};
}

// A listed code has its own title whatever the flag says; the flag only chooses between the two
// general titles for an unknown or empty code.
QString errorTitle(const ProductSessionClient::ApiError &error, bool withoutStatus) {
  static const QHash<QString, QString> kTitles{
      {"SESSION_ACCESS_REPLACED", "Sessao transferida"},
      {"SESSION_TRANSFER_FAILED", "Falha na transferencia"},
      {"SESSION_TRANSFER_IN_PROGRESS", "Transferencia em andamento"},
      {"SESSION_TRANSFER_RATE_LIMITED", "Aguarde para transferir"},
      {"SESSION_TRANSFER_LIMIT_REACHED", "Limite de transferencias"},
      {"SESSION_TRANSFER_WINDOW_CLOSED", "Janela de transferencia encerrada"},
      {"CLIENT_UPDATE_REQUIRED", "Atualizacao necessaria"},
      {"SESSION_ENDED", "Sessao encerrada"},
      {"SESSION_ENDED_POLICY_VIOLATION", "Sessao encerrada por violacao de uso"},
      {"SESSION_ENDED_BY_OPERATOR", "Sessao encerrada pela unidade"},
      {"SESSION_FAILED", "Falha na sessao"},
      {"USER_ACCESS_BLOCKED", "Acesso bloqueado"},
      {"ACCOUNT_SUSPENDED", "Conta suspensa"},
      {"SESSION_CREDENTIAL_EXPIRED", "Credencial expirada"},
      {"LAUNCH_TOKEN_EXPIRED", "Link expirado"},
  };
  const auto it = kTitles.constFind(error.code);
  if (it != kTitles.constEnd())
    return it.value();
  return withoutStatus ? QStringLiteral("Falha de conexao") : QStringLiteral("Acesso indisponivel");
}

// The forms are bit flags that add their headers independently, while the Authorization header
// goes on every request. The caller has to choose the redirect policy, since that decides where
// the bearer token may travel.
QNetworkRequest apiRequest(const QUrl &url, const QByteArray &bearer, int forms,
                           QNetworkRequest::RedirectPolicy redirects) {
  QNetworkRequest request(url);
  if (forms & kJsonBody)
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
  if (forms & kAcceptJson)
    request.setRawHeader("Accept", "application/json");
  if (forms & kVisualProtocol)
    request.setRawHeader("X-Vantro-Visual-Protocol", "1");
  request.setRawHeader("Authorization", "Bearer " + bearer);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, redirects);
  return request;
}

// Without an HTTP answer, as after a refused connection, the attribute is unset and the result is
// 0.
int httpStatus(QNetworkReply *reply) {
  return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

QString fallbackText(QNetworkReply *reply) {
  return reply->property("timed_out").toBool()
             ? QCoreApplication::translate("ProductSessionClient", "A API demorou para responder.")
             : reply->errorString();
}

bool replyBody(QNetworkReply *reply, QByteArray *body) { return network::readBoundedBody(reply, body); }

// The path is read decoded and set in decoded mode, so a percent sign in it is encoded again and
// not taken for an escape. The query stays: "/a/1?x=2" with "/end" becomes "/a/1/end?x=2".
QUrl withPathSuffix(const QUrl &url, const QString &suffix) {
  QUrl out(url);
  out.setPath(url.path(QUrl::FullyDecoded) + suffix, QUrl::DecodedMode);
  return out;
}

}  // namespace product_session

using namespace product_session;

ProductSessionClient::ProductSessionClient(QObject *parent)
    : ProductSessionClient(ProductNetworkMode::WireGuardTunnel, parent) {}

ProductSessionClient::ProductSessionClient(ProductNetworkMode mode, QObject *parent)
    : ProductSessionClient(mode, ProductTimeSource::system(), parent) {}

// The other constructors end up here. The deadlines take their clock from timeSource, so that
// member must stay declared before them; a null source is replaced first by the system one. The
// tunnel client is a child object and is deleted with this one.
ProductSessionClient::ProductSessionClient(ProductNetworkMode mode, ProductTimeSource *source, QObject *parent)
    : QObject(parent),
      timeSource(source ? source : ProductTimeSource::system()),
      networkPolicy(mode),
      tunnelClient(new ProductTunnelClient(this)),
      sessionDeadline(timeSource->steadyClock()),
      recoveryDeadline(timeSource->steadyClock()),
      handoffDeadline(timeSource->steadyClock()) {
  registerProductSessionInfoMetaType();
  activity.videoFrameAtMs.store(-1);
  if (QCoreApplication *app = QCoreApplication::instance())
    connect(app, &QCoreApplication::aboutToQuit, this, &ProductSessionClient::reportClosing);
  scheduleTick();
}

ProductSessionClient::~ProductSessionClient() {
  // The network manager goes with the members and takes its replies along; none of their
  // handlers may run meanwhile.
  for (QNetworkReply *reply : networkManager.findChildren<QNetworkReply *>())
    reply->disconnect(this);
}

void ProductSessionClient::scheduleTick() {
  timeSource->singleShot(1000, this, [this] {
    // Each shot fires once, so the next is armed before tick() runs, and nothing tick() does can
    // leave the loop unarmed.
    scheduleTick();
    tick();
  });
}

// The variable replaces the whole URL, path included, and one holding only spaces counts as unset.
QString ProductSessionClient::configuredEndpoint() {
  QByteArray raw = qgetenv("QUORVEL_SESSION_API_URL").trimmed();
  if (raw.isEmpty())
    raw = QByteArray("https://") + kProductServiceApiHost + kProductRedeemPath;
  return QString::fromUtf8(raw).trimmed();
}

// A stored value that isn't a UUID is replaced by a new one. A valid one is returned in the form
// without braces, however it was stored, so callers see a single spelling.
QString ProductSessionClient::installationId() {
  QSettings settings;
  const QString stored = settings.value(QStringLiteral("product/installation_id")).toString().trimmed();
  const QUuid parsed = QUuid::fromString(stored);
  if (!parsed.isNull())
    return parsed.toString(QUuid::WithoutBraces);
  const QString fresh = QUuid::createUuid().toString(QUuid::WithoutBraces);
  settings.setValue(QStringLiteral("product/installation_id"), fresh);
  // Written out at once, so that a crash soon afterwards doesn't make the next start create a
  // different identifier.
  settings.sync();
  return fresh;
}

// The size bound of 1 << 20 = 1048576 bytes is attached to every reply sent here, and replyBody()
// is the matching reader. A timeoutMs of 0 or less starts no timer, leaving the time limit to the
// caller.
QNetworkReply *ProductSessionClient::send(const QByteArray &verb, const QNetworkRequest &request,
                                          const QByteArray &body, int timeoutMs) {
  QNetworkReply *reply = networkManager.sendCustomRequest(request, verb, body);
  network::boundReplyBody(reply, kMaxReplyBytes);
  if (timeoutMs > 0)
    startReplyTimeout(reply, timeSource, timeoutMs);
  return reply;
}

// Even without a delay the callback is queued, so it can't run inside the caller's own code, which
// may still be changing state. The client is the context object in both branches.
void ProductSessionClient::later(int delayMs, std::function<void()> callback) {
  if (delayMs <= 0)
    QMetaObject::invokeMethod(this, std::move(callback), Qt::QueuedConnection);
  else
    timeSource->singleShot(delayMs, this, std::move(callback));
}

// The reply is used again after the handler, so a handler must not delete it; deleteLater() keeps
// it alive until control is back in the event loop.
void ProductSessionClient::onFinished(QNetworkReply *reply, std::function<void(QNetworkReply *)> handler) {
  connect(reply, &QNetworkReply::finished, this, [reply, handler = std::move(handler)] {
    handler(reply);
    reply->deleteLater();
  });
}
