// The support chat's conversation protocol: one operation at a time goes to the portal page,
// a poll every 700 ms brings its result back, a request unanswered for 15 s is dropped, and
// the history is fetched again every 15 s, at once on a new page revision, 2 s after a
// refusal. Messages are kept by numeric id; a reply carries an idempotency id that stays the
// same while the same message is sent again. GUI thread only.
#include "productsupportchat.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QUuid>
#include <QWindow>

#include "productportalcontroller.h"
#include "product/service/producttimesource.h"

namespace {

constexpr qint64 kPollMs = 700;
constexpr qint64 kPendingLimitMs = 15000;
constexpr qint64 kHistoryEveryMs = 15000;
constexpr qint64 kRefusedRetryMs = 2000;
constexpr int kMaxBodyUnits = 10000;
constexpr qint64 kDiagnosticMaxAgeMs = 300 * 1000;

const QRegularExpression &safeCode() {
  static const QRegularExpression code(QStringLiteral("^[A-Z][A-Z0-9_]{1,63}$"));
  return code;
}

// Members of the wrong type read as empty, false or 0.
QString text(const QJsonObject &object, const char *key) {
  const QJsonValue value = object.value(QLatin1String(key));
  return value.isString() ? value.toString() : QString();
}
bool flag(const QJsonObject &object, const char *key) {
  const QJsonValue value = object.value(QLatin1String(key));
  return value.isBool() && value.toBool();
}
int integer(const QJsonObject &object, const char *key) {
  const QJsonValue value = object.value(QLatin1String(key));
  return value.isDouble() ? value.toInt() : 0;
}
QJsonObject member(const QJsonObject &object, const char *key) {
  const QJsonValue value = object.value(QLatin1String(key));
  return value.isObject() ? value.toObject() : QJsonObject();
}

QString newUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

}  // namespace

// A decimal message id, or nothing.
static bool decimalId(const QString &id, qint64 *value) {
  static const QRegularExpression decimal(QStringLiteral("^-?[0-9]{1,18}$"));
  if (!decimal.match(id).hasMatch()) return false;
  *value = id.toLongLong();
  return true;
}

ProductSupportChatLinks ProductSupportChatLinks::of(ProductPortalController &portal, std::function<void()> grabInput,
                                                    std::function<void()> releaseInput) {
  ProductSupportChatLinks links;
  QPointer<ProductPortalController> guarded(&portal);
  links.requestChat = [guarded](const QJsonObject &request, Callback callback) {
    if (guarded) guarded->requestChat(request, std::move(callback));
  };
  links.setSupportOverlay = [guarded](QWindow *overlay) {
    if (guarded) guarded->setSupportOverlay(overlay);
  };
  links.requestFocus = [guarded] {
    if (guarded) guarded->requestFocus();
  };
  links.grabInput = std::move(grabInput);
  links.releaseInput = std::move(releaseInput);
  return links;
}

qint64 ProductSupportChat::now() const { return time->steadyMilliseconds() - clockStart; }

void ProductSupportChat::startPolling() {
  pollTimer.start(kPollMs, [this] {
    startPolling();
    pulse();
  });
}

bool ProductSupportChat::writing() const {
  return !queuedRequest.isEmpty() || text(pendingRequest, "operation") == QLatin1String("reply");
}

void ProductSupportChat::start(const QString &operation, QJsonObject fields) {
  if (!pendingRequest.isEmpty() || bridgeBusy) return;
  const QString id = newUuid();
  fields.insert(QStringLiteral("id"), id);
  fields.insert(QStringLiteral("operation"), operation);
  pendingRequest = fields;
  pendingSince = now();
  updateComposer();
  bridgeBusy = true;
  QPointer<ProductSupportChat> self(this);
  links.requestChat(fields, [self, id](const QJsonObject &answer) {
    if (self) self->answered(id, answer);
  });
}

// The page's answer to a request: accepted (the result comes by polling) or refused.
void ProductSupportChat::answered(const QString &id, const QJsonObject &answer) {
  bridgeBusy = false;
  if (flag(answer, "accepted")) return;
  if (text(pendingRequest, "id") != id) return;
  pendingRequest = QJsonObject();
  historyNotBefore = now() + kRefusedRetryMs;
  setStatus(QStringLiteral("Conectando ao atendimento…"));
  updateComposer();
}

void ProductSupportChat::pulse() {
  if (bridgeBusy) return;
  const qint64 at = now();
  if (!pendingRequest.isEmpty() && at - pendingSince >= kPendingLimitMs) {
    pendingRequest = QJsonObject();
    setStatus(QStringLiteral("A conexão demorou. Tente novamente."));
    updateComposer();
  }
  bridgeBusy = true;
  QJsonObject poll;
  if (pendingRequest.contains(QStringLiteral("id"))) poll.insert(QStringLiteral("id"), pendingRequest.value("id"));
  QPointer<ProductSupportChat> self(this);
  links.requestChat(poll, [self, at](const QJsonObject &answer) {
    if (self) self->polled(at, answer);
  });
}

// The page's poll answer: its state, a finished result, then the next step while shown.
void ProductSupportChat::polled(qint64 at, const QJsonObject &answer) {
  bridgeBusy = false;
  if (answer.isEmpty()) {
    setStatus(QStringLiteral("Conectando ao portal…"));
    return;
  }
  imageAttachments = flag(answer, "imageAttachments");
  updateComposer();
  const int oldRevision = revision;
  revision = integer(answer, "revision");
  if (answer.value(QStringLiteral("result")).isObject()) receive(answer.value(QStringLiteral("result")).toObject());
  if (revision != oldRevision) historyNotBefore = 0;
  if (isVisible()) idleStep(at);
}

// The first that applies: the queued reply, an asked-for older page, the history when the main
// window is not in front, a read marker for a support message seen in full, the history.
void ProductSupportChat::idleStep(qint64 at) {
  if (pendingRequest.isEmpty() && !queuedRequest.isEmpty()) {
    QJsonObject request = queuedRequest;
    queuedRequest = QJsonObject();
    const QString operation = text(request, "operation");
    request.remove(QStringLiteral("operation"));
    start(operation, request);
    return;
  }
  if (pendingRequest.isEmpty() && !requestedBefore.isEmpty()) {
    const QString before = requestedBefore;
    requestedBefore.clear();
    start(QStringLiteral("history"), QJsonObject{{QStringLiteral("before"), before}});
    return;
  }
  if (!hostWindow.isActive() || !pendingRequest.isEmpty()) {
    if (pendingRequest.isEmpty() && at >= historyNotBefore) start(QStringLiteral("history"), {});
    return;
  }
  QWidget *viewport = transcriptArea->viewport();
  const QRect visible = viewport->rect();
  QString best;
  qint64 bestValue = 0;
  for (QWidget *bubble : transcriptArea->widget()->findChildren<QWidget *>(QStringLiteral("supportMessage"))) {
    const QPoint top = bubble->mapTo(viewport, QPoint(0, 0));
    const QPoint bottom = bubble->mapTo(viewport, QPoint(0, bubble->height() - 1));
    if (!bubble->isVisible() || !visible.contains(top) || !visible.contains(bottom)) continue;
    const QString id = bubble->property("readMessageId").toString();
    qint64 value = 0;
    if (!decimalId(id, &value)) continue;
    if (best.isEmpty() || value > bestValue) {
      best = id;
      bestValue = value;
    }
  }
  if (!best.isEmpty() && best != property("lastReadMessageId").toString()) {
    start(QStringLiteral("read"), QJsonObject{{QStringLiteral("messageId"), best}});
    return;
  }
  if (at >= historyNotBefore) start(QStringLiteral("history"), {});
}

// Everything tied to the signed-in account goes (a 401).
void ProductSupportChat::resetAccount() {
  account.clear();
  resetComposer();
  messages.clear();
  beforeCursor.clear();
  requestedBefore.clear();
  renderedTranscript.clear();
  olderLoaded = false;
  clearTranscript();
  updateComposer();
}

void ProductSupportChat::resetComposer() {
  attachedDiagnostic.clear();
  setImage(QImage(), false);
  setImage(QImage(), true);
  messageInput->clear();
  requestId.clear();
  lastFingerprint.clear();
}

void ProductSupportChat::receive(const QJsonObject &result) {
  const QString operation = text(pendingRequest, "operation");
  if (operation.isEmpty()) return;
  const bool captureSent = pendingRequest.contains(QStringLiteral("capture"));
  const bool olderPage = pendingRequest.contains(QStringLiteral("before"));
  const QString messageId = text(pendingRequest, "messageId");
  pendingRequest = QJsonObject();
  historyNotBefore = now() + kHistoryEveryMs;
  updateComposer();

  const int status = integer(result, "status");
  const QJsonObject body = member(result, "body");
  if (status == 401) resetAccount();
  if (status < 200 || status > 299) {
    const QString error = text(body, "error");
    setStatus(error.isEmpty() ? QStringLiteral("Não foi possível conectar ao atendimento.") : error);
    return;
  }
  if (operation == QLatin1String("read")) {
    setProperty("lastReadMessageId", messageId);
    return;
  }
  if (operation == QLatin1String("reply")) {
    messageInput->clear();
    attachedDiagnostic.clear();
    setImage(QImage(), false);
    if (captureSent) {
      captureAvailable = false;
      setImage(QImage(), true);
    }
    requestId.clear();
    lastFingerprint.clear();
    setStatus(QStringLiteral("Mensagem enviada"));
    historyNotBefore = 0;
    updateComposer();
    return;
  }
  receiveHistory(body, olderPage);
}

void ProductSupportChat::receiveHistory(const QJsonObject &body, bool olderPage) {
  const QString answerAccount = text(body, "account");
  if (answerAccount != account) {
    if (!account.isEmpty()) resetComposer();
    account = answerAccount;
    messages.clear();
    beforeCursor.clear();
    olderLoaded = false;
    clearTranscript();
    renderedTranscript.clear();
    if (olderPage) {
      // The page belongs to the previous account.
      historyNotBefore = 0;
      updateComposer();
      return;
    }
  }
  captureAvailable = flag(body, "captureAvailable");
  if (!olderPage && !olderLoaded) messages.clear();
  const QJsonValue list = body.value(QStringLiteral("messages"));
  for (const QJsonValue &entry : list.toArray()) {
    const QJsonObject message = entry.isObject() ? entry.toObject() : QJsonObject();
    qint64 key = 0;
    if (!decimalId(text(message, "id"), &key)) key = 0;
    messages.insert(key, message);
  }
  if (olderPage || !olderLoaded) beforeCursor = text(body, "before");
  if (olderPage) olderLoaded = true;
  updateComposer();
  setStatus(messages.isEmpty() ? QStringLiteral("Como podemos ajudar?") : QStringLiteral("Conversa em tempo real"));

  QJsonArray ordered;
  for (const QJsonObject &message : std::as_const(messages)) ordered.append(message);
  const QByteArray compact = QJsonDocument(ordered).toJson(QJsonDocument::Compact);
  if (compact == renderedTranscript) return;
  renderedTranscript = compact;
  renderTranscript(olderPage);
}

void ProductSupportChat::submit() {
  if (writing() || account.isEmpty()) return;
  QString body = messageInput->toPlainText().trimmed();
  const bool picture = imageAttachments && !imageData.isEmpty();
  const bool capture = imageAttachments && captureAvailable && !captureData.isEmpty();
  if (picture && body.isEmpty()) body = QStringLiteral("Imagem anexada.");
  if (body.isEmpty() || body.size() > kMaxBodyUnits) {
    setStatus(QStringLiteral("Confira o conteúdo da mensagem."));
    return;
  }
  // Only a "history" or "read" can be pending here; its result is then ignored.
  pendingRequest = QJsonObject();

  const QByteArray attachments =
      (picture ? imageData : QString()).toLatin1() + ':' + (capture ? captureData : QString()).toLatin1();
  const QString fingerprint =
      body + QString::fromLatin1(QCryptographicHash::hash(attachments, QCryptographicHash::Sha256).toHex());
  if (fingerprint != lastFingerprint) {
    lastFingerprint = fingerprint;
    requestId = newUuid();
  }
  setStatus(QStringLiteral("Enviando…"));

  QJsonObject fields{{QStringLiteral("body"), body},
                     {QStringLiteral("requestId"), requestId},
                     {QStringLiteral("account"), account}};
  if (!attachedDiagnostic.isEmpty()) fields.insert(QStringLiteral("diagnostic"), attachedDiagnostic);
  if (picture) fields.insert(QStringLiteral("image"), imageData);
  if (capture) fields.insert(QStringLiteral("capture"), captureData);
  if (!bridgeBusy) {
    start(QStringLiteral("reply"), fields);
    return;
  }
  fields.insert(QStringLiteral("operation"), QStringLiteral("reply"));
  queuedRequest = fields;
  updateComposer();
}

void ProductSupportChat::recordDiagnostic(const QString &code) {
  if (!safeCode().match(code).hasMatch()) return;
  recentDiagnosticAt = time->utcNow();
  recentDiagnostic = QStringLiteral("Diagnóstico do Vantro Desktop · %1 · %2")
                         .arg(code, recentDiagnosticAt.toUTC().toString(Qt::ISODate));
}

void ProductSupportChat::recordSessionError(const QString &title) {
  if (title == QCoreApplication::translate("QmlBackend", "Tempo esgotado")) return;
  if (title.contains(QLatin1String("conex"), Qt::CaseInsensitive) ||
      title == QCoreApplication::translate("QmlBackend", "Stream failed")) {
    recordDiagnostic(QStringLiteral("STREAM_CONNECTION"));
    return;
  }
  recordDiagnostic(QStringLiteral("SESSION_ERROR"));
}

// The diagnostic hand-over of an opening: a line at most five minutes old is attached, once.
void ProductSupportChat::takeRecentDiagnostic() {
  if (!recentDiagnosticAt.isValid() || recentDiagnosticAt.msecsTo(time->utcNow()) > kDiagnosticMaxAgeMs) return;
  attachedDiagnostic = recentDiagnostic;
  recentDiagnosticAt = QDateTime();
}
