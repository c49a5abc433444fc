// The demo queue's bind, watch loop and hand-over; see productdemoqueue.h.
#include "productdemoqueue.h"

#include <QCryptographicHash>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSystemTrayIcon>

#include "network/replybodylimit.h"
#include "platform/foreground.h"
#include "platform/machine_id.h"
#include "product/service/productconstants.h"
#include "product/service/productsessionclient_internal.h"
#include "product/service/producttimesource.h"

namespace {

constexpr qint64 kMaxBody = 65536;  // a longer body is refused
constexpr int kPollIntervalMs = 2000;
constexpr int kTransferTimeoutMs = 10000;
constexpr int kTrayMessageMs = 10000;

bool matches(const QString &text, const char *pattern) {
  const QRegularExpression re(QString::fromLatin1(pattern));
  return re.match(text).hasMatch();
}

bool isWatchToken(const QString &token) { return matches(token, "\\A[A-Za-z0-9_-]{43}\\z"); }
bool isLaunchToken(const QString &token) { return matches(token, "\\A[A-Za-z0-9_-]{20,200}\\z"); }
bool isMachineId(const QString &id) { return matches(id, "\\A[0-9a-f]{8}-[0-9a-f-]{27}\\z"); }

QNetworkRequest queueRequest(const QUrl &url) {
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  return request;
}

// The body of a finished reply when it is an HTTP 200 under the size limit.
bool okBody(QNetworkReply *reply, QByteArray *body) {
  if (network::replyBodyExceeded(reply) || reply->error() != QNetworkReply::NoError) return false;
  if (product_session::httpStatus(reply) != 200) return false;
  return network::readBoundedBody(reply, body);
}

}  // namespace

ProductDemoQueue::ProductDemoQueue(const QUrl &base, QObject *parent, ProductTimeSource *source)
    : QObject(parent), serviceBase(base), timeSource(source ? source : ProductTimeSource::system()) {
  if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
    connect(app, &QGuiApplication::applicationStateChanged, this, &ProductDemoQueue::deliverPending);
}

ProductDemoQueue::~ProductDemoQueue() = default;

QUrl ProductDemoQueue::endpoint(const QString &path) const {
  if (!serviceBase.isValid() || !serviceBase.userInfo().isEmpty() || !product_session::isAllowedApiUrl(serviceBase))
    return {};
  QUrl url(serviceBase);
  url.setPath(path, QUrl::DecodedMode);
  url.setQuery(QString());
  url.setFragment(QString());
  return url;
}

QString ProductDemoQueue::deviceSignal(const QString &machineId) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(QByteArrayView(kProductDemoIdentityPrefix, sizeof(kProductDemoIdentityPrefix) - 1));
  hash.addData(machineId.toUtf8());
  return QString::fromLatin1(hash.result().toHex());
}

// Every queue reply: the body bound and the transfer time-out; a body past the bound ends the
// transfer at once instead of filling the buffer and waiting out the time-out.
QNetworkReply *ProductDemoQueue::send(QNetworkReply *reply) {
  network::boundReplyBody(reply, kMaxBody);
  product_session::startReplyTimeout(reply, timeSource, kTransferTimeoutMs);
  return reply;
}

void ProductDemoQueue::bind(const QString &demoToken) {
  if (!isWatchToken(demoToken)) return;
  const QUrl url = endpoint(QStringLiteral("/api/demo/native-bind"));
  if (url.isEmpty()) {
    emit failed(tr("O serviço de teste não está configurado."));
    return;
  }
  const QString machineId = QString::fromStdString(platform::machine_identifier()).trimmed().toLower();
  if (!isMachineId(machineId)) {
    emit failed(tr("Não foi possível identificar este aparelho para o teste."));
    return;
  }
  const quint64 generation = ++bindGeneration;
  watchToken.clear();
  lastCalledRun.clear();
  pendingLaunchToken.clear();
  pendingRun.clear();

  // Written by hand: the members go in this order, and neither value needs escaping (the token
  // is checked above, the signal is hexadecimal).
  const QByteArray json = "{\"token\":\"" + demoToken.toLatin1() + "\",\"platform\":\"WINDOWS\",\"deviceSignal\":\"" +
                          deviceSignal(machineId).toLatin1() + "\",\"inputProtocol\":1,\"visualProtocol\":1}";
  QNetworkRequest request = queueRequest(url);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
  QNetworkReply *reply = send(network.post(request, json));
  connect(reply, &QNetworkReply::finished, this, [this, reply, generation] { handleBindReply(reply, generation); });
}

void ProductDemoQueue::handleBindReply(QNetworkReply *reply, quint64 generation) {
  reply->deleteLater();
  if (generation != bindGeneration) return;
  QByteArray body;
  if (!okBody(reply, &body)) {
    emit failed(tr("Não foi possível acompanhar a fila de testes."));
    return;
  }
  const QString token = QJsonDocument::fromJson(body).object().value(QStringLiteral("watchToken")).toString();
  if (!isWatchToken(token)) {
    watchToken.clear();
    return;
  }
  watchToken = token.toLatin1();
  poll(generation);
}

void ProductDemoQueue::poll(quint64 generation) {
  if (generation != bindGeneration || watchToken.isEmpty()) return;
  const QUrl url = endpoint(QStringLiteral("/api/demo/native-watch"));
  if (url.isEmpty()) return;
  QNetworkRequest request = queueRequest(url);
  request.setRawHeader("Authorization", "Bearer " + watchToken);
  QNetworkReply *reply = send(network.get(request));
  connect(reply, &QNetworkReply::finished, this, [this, reply, generation] { handleWatchReply(reply, generation); });
}

void ProductDemoQueue::schedulePoll(quint64 generation) {
  timeSource->singleShot(kPollIntervalMs, this, [this, generation] { poll(generation); });
}

void ProductDemoQueue::handleWatchReply(QNetworkReply *reply, quint64 generation) {
  reply->deleteLater();
  if (generation != bindGeneration) return;
  const int status = product_session::httpStatus(reply);
  if (status == 401 || status == 403) {
    watchToken.clear();
    return;
  }
  QByteArray body;
  if (okBody(reply, &body)) {
    const QJsonObject root = QJsonDocument::fromJson(body).object();
    const QJsonObject entry = root.value(QStringLiteral("entry")).toObject();
    const QJsonObject run = entry.value(QStringLiteral("run")).toObject();
    const QString state = entry.value(QStringLiteral("state")).toString();
    const QString runId = run.value(QStringLiteral("id")).toString();
    const QString launchToken = root.value(QStringLiteral("launchToken")).toString();
    if (state == QLatin1String("CALLED") && !runId.isEmpty() && runId != lastCalledRun && isLaunchToken(launchToken)) {
      lastCalledRun = pendingRun = runId;
      pendingLaunchToken = launchToken;
      connectBy = QDateTime::fromString(run.value(QStringLiteral("connectBy")).toString(), Qt::ISODateWithMs);
      deliverPending();
      if (!pendingLaunchToken.isEmpty()) showTrayMessage();
    } else if (state != QLatin1String("CALLED")) {
      pendingLaunchToken.clear();
      pendingRun.clear();
    } else if (!pendingRun.isEmpty() && runId == pendingRun) {
      deliverPending();
    }
    if (state == QLatin1String("STOPPING") && entry.value(QStringLiteral("reason")).toString() == QLatin1String("REVIEW_PREEMPTION"))
      emit interrupted(
          tr("Um administrador precisou acessar o console para uma verificação. Não houve falha no serviço. Seu tempo "
             "de teste está preservado e vamos reconectar você automaticamente assim que o console for liberado."));
  }
  schedulePoll(generation);
}

void ProductDemoQueue::deliverPending() {
  if (pendingLaunchToken.isEmpty() || !connectBy.isValid()) return;
  if (timeSource->utcNow() < connectBy) {
    if (!platform::foreground_window_is_ours()) return;
    const QString token = pendingLaunchToken;
    const QString runId = pendingRun;
    pendingLaunchToken.clear();
    pendingRun.clear();
    emit called(token, runId);
    return;
  }
  pendingLaunchToken.clear();
  pendingRun.clear();
}

void ProductDemoQueue::showTrayMessage() {
  if (!QSystemTrayIcon::isSystemTrayAvailable() || !QSystemTrayIcon::supportsMessages()) return;
  if (!trayIcon) {
    trayIcon = new QSystemTrayIcon(QGuiApplication::windowIcon(), this);
    trayIcon->setToolTip(QStringLiteral("Vantro"));
    connect(trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) emit activateRequested();
    });
    connect(trayIcon, &QSystemTrayIcon::messageClicked, this, &ProductDemoQueue::activateRequested);
    trayIcon->show();
  }
  trayIcon->showMessage(tr("Chegou a sua vez na Vantro"),
                        tr("Seu tempo já começou. Abra o aplicativo para conectar ao teste."),
                        QSystemTrayIcon::Information, kTrayMessageMs);
}
