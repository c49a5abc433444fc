// The support chat's window: the frameless tool dialog and its widgets, the style sheet, the
// message rows with the scroll position kept, the composer's enabling rules, the picture and
// the capture (fitted to 1280, JPEG quality 82, at most 1,000,000 bytes), opening and closing
// with the main window's input grab and the portal's support overlay, and the anchoring to the
// main window's bottom-right corner. GUI thread only.
#include "productsupportchat.h"

#include <QBuffer>
#include <QDesktopServices>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <unistd.h>

#include "platform/files.h"
#include "product/service/producttimesource.h"

namespace {

constexpr int kImageBound = 1280;
constexpr qint64 kMaxJpegBytes = 1000000;
constexpr qint64 kMaxFileBytes = 30000000;
constexpr qint64 kMaxPixels = 30000000;
constexpr char kImagePathPrefix[] = "/storage/v1/object/sign/admin-private/support/chat/";
const QColor kAccent(0x20, 0xb9, 0xf5);

const char kStyle[] = R"(
QDialog#vantroSupportChat { background:#10141b; color:#f7f9fc; border:1px solid #313b49; }
QLabel { color:#f7f9fc; }
QLabel#chatHeading { font-size:22px; font-weight:700; }
QLabel#chatStatus { color:#aab2c0; font-size:12px; }
QLabel#chatIcon { background:#0c2533; border:1px solid #213d50; border-radius:12px; }
QFrame#chatDivider { background:#313b49; border:none; }
QScrollArea, QWidget#chatTranscript { background:#10141b; border:none; }
QFrame#supportMessage { background:#191e27; border:1px solid #313b49; border-radius:12px; }
QFrame#playerMessage { background:#0c2533; border:1px solid #213d50; border-radius:12px; }
QLabel#supportAuthor { color:#aab2c0; font-size:12px; font-weight:600; }
QLabel#playerAuthor { color:#69d3ff; font-size:12px; font-weight:600; }
QPlainTextEdit { background:#191e27; color:#f7f9fc; border:1px solid #313b49; border-radius:12px; padding:8px;
                 selection-background-color:#245674; }
QPlainTextEdit:focus { border-color:#20b9f5; }
QPlainTextEdit#chatMessageInput { padding-left:46px; }
QPushButton#chatAttach { background:#142631; border:1px solid #2d4658; border-radius:16px; padding:0; }
QPushButton#chatAttach:hover { background:#1c3b4c; border-color:#20b9f5; }
QPushButton#chatAttach:focus { border:2px solid #f7f9fc; }
QPushButton#chatAttach:disabled { background:#191e27; border-color:#313b49; }
QPushButton { background:#191e27; color:#f7f9fc; border:1px solid #313b49; border-radius:10px; padding:6px 12px; }
QPushButton:hover { background:#223345; }
QPushButton:focus { border-color:#20b9f5; }
QPushButton:disabled { color:#aab2c0; }
QPushButton#chatClose { font-size:22px; padding:0; }
QPushButton#chatSend { background:#20b9f5; color:#07090d; border-color:#20b9f5; font-weight:700; }
QPushButton#chatSend:hover { background:#63d0fc; }
QPushButton#chatSend:focus { border:2px solid #f7f9fc; }
QPushButton#chatSend:disabled { background:#191e27; color:#aab2c0; border-color:#313b49; }
QScrollBar:vertical { background:transparent; width:8px; margin:2px; }
QScrollBar::handle:vertical { background:#465669; min-height:26px; border-radius:2px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height:0; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background:transparent; }
)";

// The paper clip of the attach button.
QIcon attachIcon() {
  QPixmap picture(36, 36);
  picture.setDevicePixelRatio(2);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(0.75, 0.75);
  painter.setPen(QPen(kAccent, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  QPainterPath clip(QPointF(20.5, 11.5));
  clip.lineTo(11.3, 20.7);
  clip.cubicTo(6.5, 25.5, 0.2, 19.2, 5.0, 14.4);
  clip.lineTo(14.2, 5.2);
  clip.cubicTo(17.4, 2.0, 21.6, 6.2, 18.4, 9.4);
  clip.lineTo(9.2, 18.6);
  clip.cubicTo(7.6, 20.2, 5.5, 18.1, 7.1, 16.5);
  clip.lineTo(15.6, 8.0);
  painter.drawPath(clip);
  painter.end();
  return QIcon(picture);
}

// The support picture at 22 x 22, tinted with the accent colour.
QPixmap supportPicture(qreal ratio) {
  QPixmap picture(QStringLiteral(":/icons/vantro-support.png"));
  if (picture.isNull()) return {};
  picture = picture.scaled(QSize(22, 22) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QPainter painter(&picture);
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(picture.rect(), kAccent);
  painter.end();
  picture.setDevicePixelRatio(ratio);
  return picture;
}

QPushButton *button(const QString &text, QWidget *parent) {
  auto *b = new QPushButton(text, parent);
  b->setAutoDefault(false);
  return b;
}

QLabel *plainLabel(const QString &text, const char *name, QWidget *parent) {
  auto *label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  if (name) label->setObjectName(QLatin1String(name));
  return label;
}

QString text(const QJsonObject &object, const char *key) {
  const QJsonValue value = object.value(QLatin1String(key));
  return value.isString() ? value.toString() : QString();
}

bool openablePicture(const QUrl &url) {
  return url.isValid() && url.scheme() == QLatin1String("https") &&
         url.path(QUrl::FullyDecoded).startsWith(QLatin1String(kImagePathPrefix));
}

}  // namespace

ProductSupportChat::ProductSupportChat(QWindow &host, ProductSupportChatLinks chatLinks, ProductTimeSource *source)
    : QDialog(nullptr, Qt::Tool | Qt::FramelessWindowHint),
      hostWindow(host),
      links(std::move(chatLinks)),
      time(source ? source : ProductTimeSource::system()),
      pollTimer(time, this),
      clockStart(time->steadyMilliseconds()) {
  build();
  setStatus(QStringLiteral("Carregando histórico…"));
  hostWindow.installEventFilter(this);
  transcriptArea->viewport()->installEventFilter(this);
  connect(&hostWindow, &QWindow::screenChanged, this, [this] { anchorToHost(); });
  updateComposer();
}

ProductSupportChat::~ProductSupportChat() {
  hostWindow.removeEventFilter(this);
  pollTimer.stop();
}

void ProductSupportChat::build() {
  setObjectName(QStringLiteral("vantroSupportChat"));
  setWindowTitle(QStringLiteral("Vantro · Suporte"));
  setFont(QFont(QStringLiteral("Segoe UI"), 10));
  setStyleSheet(QLatin1String(kStyle));

  auto *column = new QVBoxLayout(this);
  column->setContentsMargins(18, 16, 18, 16);
  column->setSpacing(12);
  buildHeader(column);

  auto *divider = new QFrame(this);
  divider->setObjectName(QStringLiteral("chatDivider"));
  divider->setFixedHeight(1);
  column->addWidget(divider);

  olderButton = button(QStringLiteral("Carregar mensagens anteriores"), this);
  olderButton->hide();
  column->addWidget(olderButton, 0, Qt::AlignHCenter);

  transcriptArea = new QScrollArea(this);
  transcriptArea->setAccessibleName(QStringLiteral("Histórico de mensagens"));
  transcriptArea->setWidgetResizable(true);
  transcriptArea->setFocusPolicy(Qt::StrongFocus);
  transcriptArea->setMinimumHeight(80);
  transcriptArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  transcriptArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto *inner = new QWidget;
  inner->setObjectName(QStringLiteral("chatTranscript"));
  transcriptLayout = new QVBoxLayout(inner);
  transcriptLayout->setContentsMargins(0, 0, 5, 2);
  transcriptLayout->setSpacing(10);
  transcriptLayout->setAlignment(Qt::AlignTop);
  transcriptLayout->setSizeConstraint(QLayout::SetMinAndMaxSize);
  transcriptArea->setWidget(inner);
  column->addWidget(transcriptArea, 1);

  auto *pictureRow = new QHBoxLayout;
  imagePreview = new QLabel(this);
  imagePreview->setAccessibleName(QStringLiteral("Prévia da imagem"));
  removeImageButton = button(QStringLiteral("Remover imagem"), this);
  pictureRow->addWidget(imagePreview);
  pictureRow->addWidget(removeImageButton);
  pictureRow->addStretch();
  column->addLayout(pictureRow);

  auto *diagnosticRow = new QHBoxLayout;
  diagnosticLabel = plainLabel(QString(), nullptr, this);
  diagnosticLabel->setWordWrap(true);
  removeDiagnosticButton = button(QStringLiteral("Remover"), this);
  diagnosticRow->addWidget(diagnosticLabel, 1);
  diagnosticRow->addWidget(removeDiagnosticButton);
  column->addLayout(diagnosticRow);

  buildComposer(column);
  setTabOrder(transcriptArea, attachButton);
  setTabOrder(attachButton, messageInput);
  setTabOrder(messageInput, sendButton);

  connect(new QShortcut(QKeySequence(Qt::Key_F12), this), &QShortcut::activated, this, &QDialog::reject);
  connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this), &QShortcut::activated, this, [this] {
    if (sendButton->isEnabled()) submit();
  });
  connect(sendButton, &QPushButton::clicked, this, &ProductSupportChat::submit);
  connect(removeImageButton, &QPushButton::clicked, this, [this] { setImage(QImage(), false); });
  connect(removeDiagnosticButton, &QPushButton::clicked, this, [this] {
    attachedDiagnostic.clear();
    updateComposer();
  });
  connect(attachButton, &QPushButton::clicked, this, &ProductSupportChat::openPictureDialog);
  connect(olderButton, &QPushButton::clicked, this, [this] {
    if (beforeCursor.isEmpty() || writing()) return;
    pendingRequest = QJsonObject();
    requestedBefore = beforeCursor;
    pulse();
  });
  connect(messageInput, &QPlainTextEdit::textChanged, this, &ProductSupportChat::updateComposer);
  connect(this, &QDialog::finished, this, &ProductSupportChat::chatClosed);
}

void ProductSupportChat::buildHeader(QVBoxLayout *column) {
  auto *header = new QHBoxLayout;
  header->setSpacing(12);
  auto *icon = new QLabel(this);
  icon->setObjectName(QStringLiteral("chatIcon"));
  icon->setFixedSize(44, 44);
  icon->setAlignment(Qt::AlignCenter);
  icon->setPixmap(supportPicture(devicePixelRatioF()));
  header->addWidget(icon, 0, Qt::AlignTop);

  auto *titles = new QVBoxLayout;
  titles->setSpacing(4);
  titles->addWidget(plainLabel(QStringLiteral("Suporte"), "chatHeading", this));
  statusLabel = plainLabel(QString(), "chatStatus", this);
  statusLabel->setWordWrap(true);
  titles->addWidget(statusLabel);
  header->addLayout(titles, 1);

  QPushButton *close = button(QStringLiteral("×"), this);
  close->setObjectName(QStringLiteral("chatClose"));
  close->setAccessibleName(QStringLiteral("Fechar suporte"));
  close->setToolTip(QStringLiteral("Fechar suporte (Esc)"));
  close->setFixedSize(36, 36);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  header->addWidget(close, 0, Qt::AlignTop);
  column->addLayout(header);
}

void ProductSupportChat::buildComposer(QVBoxLayout *column) {
  auto *row = new QHBoxLayout;
  row->setSpacing(10);
  auto *container = new QWidget(this);
  auto *grid = new QGridLayout(container);
  grid->setContentsMargins(0, 0, 0, 0);
  messageInput = new QPlainTextEdit(container);
  messageInput->setObjectName(QStringLiteral("chatMessageInput"));
  messageInput->setPlaceholderText(QStringLiteral("Escreva sua mensagem"));
  messageInput->setAccessibleName(QStringLiteral("Mensagem"));
  messageInput->setTabChangesFocus(true);
  messageInput->setFixedHeight(62);
  grid->addWidget(messageInput, 0, 0);
  auto *floating = new QHBoxLayout;
  floating->setContentsMargins(7, 0, 0, 0);
  attachButton = button(QString(), container);
  attachButton->setObjectName(QStringLiteral("chatAttach"));
  attachButton->setIcon(attachIcon());
  attachButton->setAccessibleName(QStringLiteral("Anexar imagem"));
  attachButton->setToolTip(QStringLiteral("Anexar imagem"));
  attachButton->setCursor(Qt::PointingHandCursor);
  attachButton->setFixedSize(32, 32);
  attachButton->setIconSize(QSize(18, 18));
  floating->addWidget(attachButton, 0, Qt::AlignVCenter);
  floating->addStretch();
  grid->addLayout(floating, 0, 0);
  row->addWidget(container, 1);
  sendButton = button(QStringLiteral("Enviar"), this);
  sendButton->setObjectName(QStringLiteral("chatSend"));
  sendButton->setMinimumHeight(38);
  row->addWidget(sendButton, 0, Qt::AlignBottom);
  column->addLayout(row);
}

void ProductSupportChat::setStatus(const QString &status) { statusLabel->setText(status); }

void ProductSupportChat::updateComposer() {
  const bool w = writing();
  const bool pictureShown = !imageData.isEmpty() && imageAttachments;
  const bool signedIn = !account.isEmpty();
  sendButton->setEnabled(!w && signedIn && (!messageInput->toPlainText().trimmed().isEmpty() || pictureShown));
  attachButton->setEnabled(!w && imageAttachments && signedIn);
  imagePreview->setVisible(pictureShown);
  removeImageButton->setVisible(pictureShown);
  removeImageButton->setEnabled(!w);
  diagnosticLabel->setText(attachedDiagnostic);
  diagnosticLabel->setVisible(!attachedDiagnostic.isEmpty());
  removeDiagnosticButton->setVisible(!attachedDiagnostic.isEmpty());
  removeDiagnosticButton->setEnabled(!w);
  olderButton->setVisible(!beforeCursor.isEmpty());
  olderButton->setEnabled(!pendingRequest.contains(QStringLiteral("before")) && requestedBefore.isEmpty() && !w);
}

void ProductSupportChat::setImage(const QImage &image, bool capture) {
  QString &target = capture ? captureData : imageData;
  if (image.isNull()) {
    target.clear();
    if (!capture) imagePreview->clear();
    updateComposer();
    return;
  }
  QImage scaled = image;
  if (image.width() > kImageBound || image.height() > kImageBound)
    scaled = image.scaled(kImageBound, kImageBound, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  const bool encoded = scaled.save(&buffer, "JPEG", 82);
  if (!encoded || jpeg.isEmpty() || jpeg.size() > kMaxJpegBytes) {
    if (!capture) setStatus(QStringLiteral("Não foi possível preparar a imagem."));
    return;
  }
  target = QString::fromLatin1(jpeg.toBase64());
  if (!capture)
    imagePreview->setPixmap(
        QPixmap::fromImage(scaled.scaled(160, 100, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
  updateComposer();
}

void ProductSupportChat::openPictureDialog() {
  const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Anexar imagem"), QString(),
                                                    QStringLiteral("Imagens (*.jpg *.jpeg *.png *.webp)"));
  if (!path.isEmpty()) attachPictureFile(path);
}

void ProductSupportChat::attachPictureFile(const QString &path) {
  // Only a regular file, opened without waiting: a pipe or a device would hold the GUI thread.
  int fd = -1;
  off_t bytes = 0;
  if (platform::open_regular_file(QFile::encodeName(path).toStdString(), &fd, &bytes) != 0) {
    setStatus(QStringLiteral("Não foi possível abrir a imagem."));
    return;
  }
  QFile file;
  if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    setStatus(QStringLiteral("Não foi possível abrir a imagem."));
    return;
  }
  if (bytes > kMaxFileBytes) {
    setStatus(QStringLiteral("A imagem selecionada é muito grande."));
    return;
  }
  QImageReader reader(&file);
  reader.setAutoTransform(true);
  const QSize size = reader.size();
  if (!size.isValid() || size.width() <= 0 || size.height() <= 0 ||
      qint64(size.width()) * size.height() > kMaxPixels) {
    setStatus(QStringLiteral("Não foi possível abrir a imagem."));
    return;
  }
  reader.setScaledSize(size.scaled(kImageBound, kImageBound, Qt::KeepAspectRatio));
  const QImage picture = reader.read();
  if (picture.isNull()) {
    setStatus(QStringLiteral("Não foi possível abrir a imagem."));
    return;
  }
  setImage(picture, false);
}

void ProductSupportChat::anchorToHost() {
  QScreen *screen = hostWindow.screen();
  if (!hostWindow.isVisible() || hostWindow.visibility() == QWindow::Minimized || !screen) return;
  const QRect host = hostWindow.geometry();
  const bool fullscreen = hostWindow.windowStates() & Qt::WindowFullScreen;
  QRect area = host.intersected(fullscreen ? screen->geometry() : screen->availableGeometry());
  if (area.isEmpty()) area = host;
  const QSize hint = minimumSizeHint();
  const int width = std::max({std::min(420, area.width() - 32), 0, hint.width()});
  const int height = std::max({std::min(560, area.height() - 32), 0, hint.height()});
  resize(width, height);
  const int left = std::max(area.right() - width - 15, area.left());
  const int top = std::max(area.bottom() - height - 15, area.top());
  move(left, top);
}

void ProductSupportChat::clearTranscript() {
  while (QLayoutItem *item = transcriptLayout->takeAt(0)) {
    delete item->widget();
    delete item;
  }
}

QWidget *ProductSupportChat::messageRow(const QJsonObject &message) {
  const bool player = text(message, "author_kind") == QLatin1String("PLAYER");
  auto *row = new QWidget;
  auto *rowLayout = new QHBoxLayout(row);
  rowLayout->setContentsMargins(player ? 0 : 44, 0, player ? 44 : 0, 0);
  auto *bubble = new QFrame(row);
  bubble->setObjectName(player ? QStringLiteral("playerMessage") : QStringLiteral("supportMessage"));
  if (!player) bubble->setProperty("readMessageId", text(message, "id"));
  rowLayout->addWidget(bubble, 0, player ? Qt::AlignLeft : Qt::AlignRight);

  auto *layout = new QVBoxLayout(bubble);
  layout->setContentsMargins(12, 9, 12, 9);
  layout->setSpacing(5);
  QString author = QStringLiteral("Você");
  if (!player)
    author = text(message, "author_kind") == QLatin1String("AGENT") ? QStringLiteral("Agente")
                                                                     : QStringLiteral("Atendimento");
  layout->addWidget(plainLabel(author, player ? "playerAuthor" : "supportAuthor", bubble));
  QLabel *body = plainLabel(text(message, "body"), "chatMessageBody", bubble);
  body->setWordWrap(true);
  body->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(body);
  if (player) {
    const QDateTime readAt = QDateTime::fromString(text(message, "read_at"), Qt::ISODateWithMs);
    layout->addWidget(plainLabel(readAt.isValid()
                                     ? QStringLiteral("Lida às %1").arg(readAt.toLocalTime().toString("HH:mm"))
                                     : QStringLiteral("Enviada"),
                                 nullptr, bubble));
  }
  const QUrl picture(text(message, "image_url"));
  if (openablePicture(picture)) {
    QPushButton *open = button(QStringLiteral("Abrir imagem"), bubble);
    connect(open, &QPushButton::clicked, this, [picture] { QDesktopServices::openUrl(picture); });
    layout->addWidget(open);
  }
  return row;
}

void ProductSupportChat::renderTranscript(bool olderPage) {
  QScrollBar *bar = transcriptArea->verticalScrollBar();
  const int value = bar->value();
  const int maximum = bar->maximum();
  clearTranscript();
  for (const QJsonObject &message : std::as_const(messages)) transcriptLayout->addWidget(messageRow(message));
  layoutMessageBodies();
  transcriptLayout->activate();
  QPointer<QScrollBar> guarded(bar);
  QTimer::singleShot(0, this, [guarded, olderPage, value, maximum] {
    if (!guarded) return;
    if (olderPage)
      guarded->setValue(guarded->maximum() + value - maximum);
    else if (maximum - 8 <= value)
      guarded->setValue(guarded->maximum());
    else
      guarded->setValue(value);
  });
}

void ProductSupportChat::layoutMessageBodies() {
  const int limit = std::max(1, transcriptArea->viewport()->width() - 75);
  for (QLabel *body : transcriptArea->widget()->findChildren<QLabel *>(QStringLiteral("chatMessageBody"))) {
    const QFontMetrics metrics(body->font());
    int widest = 0;
    for (const QString &line : body->text().split(QLatin1Char('\n'))) widest = std::max(widest, metrics.horizontalAdvance(line));
    const int width = std::min(std::max(widest + 1, 1), limit);
    body->setFixedWidth(width);
    body->setFixedHeight(std::max(body->heightForWidth(width), metrics.lineSpacing()));
  }
}

bool ProductSupportChat::eventFilter(QObject *watched, QEvent *event) {
  if (transcriptArea && watched == transcriptArea->viewport() && event->type() == QEvent::Resize) {
    layoutMessageBodies();
  } else if (watched == &hostWindow && isVisible()) {
    switch (event->type()) {
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::Show:
      case QEvent::WindowStateChange:
        anchorToHost();
        break;
      default:
        break;
    }
  }
  return QDialog::eventFilter(watched, event);
}

// Opening: the capture, the input grab, a fresh conversation view, the overlay and the first poll.
void ProductSupportChat::openChat() {
  captureAvailable = false;
  if (!writing()) {
    const bool consent = QSettings().value(QStringLiteral("support/captureConsent"), true).toBool();
    QScreen *screen = hostWindow.screen();
    if (screen && consent && hostWindow.isExposed())
      setImage(screen->grabWindow(hostWindow.winId()).toImage(), true);
    else
      setImage(QImage(), true);
  }
  winId();
  if (QWindow *native = windowHandle()) native->setTransientParent(&hostWindow);
  if (hostWindow.isVisible() && hostWindow.visibility() != QWindow::Minimized && hostWindow.screen()) anchorToHost();
  if (links.grabInput) links.grabInput();
  inputGrabbed = true;
  if (!writing()) pendingRequest = QJsonObject();

  messages.clear();
  renderedTranscript.clear();
  beforeCursor.clear();
  requestedBefore.clear();
  olderLoaded = false;
  imageAttachments = false;
  clearTranscript();
  setStatus(QStringLiteral("Carregando histórico…"));
  takeRecentDiagnostic();

  updateComposer();
  show();
  if (links.setSupportOverlay) links.setSupportOverlay(windowHandle());
  raise();
  activateWindow();
  messageInput->setFocus();
  QTimer::singleShot(0, this, [this] {
    if (isVisible() && isActiveWindow()) messageInput->setFocus();
  });
  historyNotBefore = 0;
  startPolling();
  pulse();
}

// The dialog has hidden: polling stops, the grab and the overlay go, the portal gets the focus.
void ProductSupportChat::chatClosed() {
  pollTimer.stop();
  if (!writing()) setImage(QImage(), true);
  if (!inputGrabbed) return;
  inputGrabbed = false;
  if (links.setSupportOverlay) links.setSupportOverlay(nullptr);
  if (links.releaseInput) links.releaseInput();
  if (hostWindow.isVisible() && hostWindow.visibility() != QWindow::Minimized) {
    hostWindow.requestActivate();
    if (links.requestFocus) links.requestFocus();
  }
}

void ProductSupportChat::toggle() {
  if (isVisible())
    reject();
  else
    openChat();
}
