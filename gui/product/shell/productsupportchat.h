// The support chat: a frameless tool window over the main window's bottom-right corner in
// which the user talks with the service's support staff. It never opens a connection of its
// own: every operation ("history", "reply", "read") goes to the portal page through the
// portal's chat bridge, and a 700 ms poll of the page brings each result back. The protocol
// (requests, polls, results, the conversation model, sending, diagnostics) is in
// productsupportchat.cpp; the window (widgets, style, rows, pictures, opening and closing,
// anchoring) in productsupportchat_window.cpp. GUI thread only.
#pragma once

#include <QDateTime>
#include <QDialog>
#include <QJsonObject>
#include <QMap>
#include <QString>

#include <functional>

#include "product/service/producttimer.h"

class QImage;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWindow;
class ProductPortalController;
class ProductTimeSource;

// What the chat uses of the portal controller and the main window.
struct ProductSupportChatLinks {
  using Callback = std::function<void(const QJsonObject &result)>;
  // The portal's chat bridge: a request (with "operation") or a poll; the callback runs later.
  std::function<void(const QJsonObject &request, Callback callback)> requestChat;
  // The portal view stays below this window and leaves it the focus (null: no overlay).
  std::function<void(QWindow *overlay)> setSupportOverlay;
  // The keyboard focus back to the portal view.
  std::function<void()> requestFocus;
  // One count of the main window's input grab, and its release.
  std::function<void()> grabInput;
  std::function<void()> releaseInput;

  static ProductSupportChatLinks of(ProductPortalController &portal, std::function<void()> grabInput,
                                    std::function<void()> releaseInput);
};

class ProductSupportChat : public QDialog {
  Q_OBJECT

 public:
  // time: null for the system's clocks and timers.
  ProductSupportChat(QWindow &hostWindow, ProductSupportChatLinks links, ProductTimeSource *time = nullptr);
  ~ProductSupportChat() override;

  // Protocol.
  void start(const QString &operation, QJsonObject fields);
  void pulse();
  void receive(const QJsonObject &result);
  void submit();
  bool writing() const;
  void clearTranscript();

  // Window.
  void toggle();
  void anchorToHost();
  void updateComposer();
  void setImage(const QImage &image, bool capture);
  void layoutMessageBodies();
  // The picture dialog's choice: reads the file and attaches it as the picture.
  void attachPictureFile(const QString &path);
  bool eventFilter(QObject *watched, QEvent *event) override;

  // The base64 JPEG texts of the picture and of the capture (empty: none).
  const QString &pictureData() const { return imageData; }
  const QString &capturedData() const { return captureData; }
  const QString &diagnostic() const { return attachedDiagnostic; }

 public slots:
  void recordDiagnostic(const QString &code);
  void recordSessionError(const QString &title);

 private:
  void build();
  void buildHeader(QVBoxLayout *column);
  void buildComposer(QVBoxLayout *column);
  void openChat();
  void chatClosed();
  void answered(const QString &id, const QJsonObject &answer);
  void polled(qint64 at, const QJsonObject &answer);
  void idleStep(qint64 at);
  void takeRecentDiagnostic();
  void resetAccount();
  void resetComposer();
  void receiveHistory(const QJsonObject &body, bool olderPage);
  void renderTranscript(bool olderPage);
  QWidget *messageRow(const QJsonObject &message);
  void openPictureDialog();
  void setStatus(const QString &text);
  void startPolling();
  qint64 now() const;

  QWindow &hostWindow;
  ProductSupportChatLinks links;
  ProductTimeSource *time;
  ProductTimer pollTimer;
  qint64 clockStart = 0;

  QLabel *statusLabel = nullptr;
  QScrollArea *transcriptArea = nullptr;
  QVBoxLayout *transcriptLayout = nullptr;
  QPlainTextEdit *messageInput = nullptr;
  QPushButton *sendButton = nullptr;
  QPushButton *olderButton = nullptr;
  QPushButton *attachButton = nullptr;
  QPushButton *removeImageButton = nullptr;
  QPushButton *removeDiagnosticButton = nullptr;
  QLabel *imagePreview = nullptr;
  QLabel *diagnosticLabel = nullptr;

  QString imageData;
  QString captureData;
  QString attachedDiagnostic;
  QString recentDiagnostic;
  QDateTime recentDiagnosticAt;
  bool imageAttachments = false;
  bool captureAvailable = false;
  QJsonObject pendingRequest;
  QJsonObject queuedRequest;
  qint64 pendingSince = 0;
  qint64 historyNotBefore = 0;
  int revision = -1;
  bool bridgeBusy = false;
  bool inputGrabbed = false;
  QString lastFingerprint;
  QString requestId;
  QByteArray renderedTranscript;
  QString account;
  QString beforeCursor;
  QString requestedBefore;
  QMap<qint64, QJsonObject> messages;
  bool olderLoaded = false;
};
