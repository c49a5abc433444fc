// The support chat's window on the test display: anchoring over the main window, the picture
// and capture rules, the picture file checks, the message rows and their picture links, the
// scroll position across redraws, the read marker, the diagnostic hand-over, and opening and
// closing with the input grab.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDesktopServices>
#include <QFile>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support_chat_bench.h"

using namespace product_test;

namespace {

// Receives links that would otherwise open in the desktop's browser. QDesktopServices calls the
// slot by its name, which needs Q_OBJECT, and since the class lives in this source file its
// generated moc code is included at the end.
class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  void open(const QUrl &url) { urls << url; }
};

// Decodes strictly as JPEG. Data in another format leaves a null image of size 0x0, so comparing
// sizes also checks the encoding.
QSize jpegSize(const QString &base64) {
  QImage image;
  image.loadFromData(QByteArray::fromBase64(base64.toLatin1()), "JPEG");
  return image.size();
}

TEST_F(SupportChatTest, AnchorsInTheMainWindowsBottomRightCorner) {
  struct Case {
    QRect host;
    int minimumWidth;  // of the transcript, raising the chat's minimum size hint; 0: none
    QRect expected;    // x, y, width; the height is checked only where given
  };
  // The chat is up to 420 by 560 with a margin of 16: x is 1000 - 420 - 16 = 564 and y is 700 -
  // 560 - 16 = 124. A host 300 wide leaves 300 - 2 * 16 = 268.
  const Case cases[] = {
      {{0, 0, 1000, 700}, 0, {564, 124, 420, 560}},
      {{0, 0, 300, 700}, 0, {16, 124, 268, 560}},
  };
  chat->toggle();
  for (const Case &c : cases) {
    host.setGeometry(c.host);
    // Geometry changes arrive through the event loop, so the test waits for them. The result is
    // ignored because the next line reports the actual rectangle on a time-out.
    spinUntil([&] { return chat->geometry() == c.expected; }, 2000);
    EXPECT_EQ(chat->geometry(), c.expected) << "host " << c.host.width() << "x" << c.host.height();
  }
  // A minimum size hint wider than the space keeps the left edge on the area's.
  chat->findChild<QScrollArea *>()->setMinimumWidth(330);
  // The new minimum does not move the main window, so the anchoring is run directly.
  chat->anchorToHost();
  EXPECT_GE(chat->width(), 330);
  // With 330 in a host of 300, keeping the right margin would put x at -46 or less. It stops at 0,
  // so the left side stays in view and the excess runs out on the right.
  EXPECT_EQ(chat->x(), 0);
}

TEST_F(SupportChatTest, PicturesAreFittedEncodedAndLimited) {
  openWith({});
  chat->setImage(solid(QSize(4000, 3000), Qt::blue), false);
  // The longer side is brought to 1280 and the ratio kept: 3000 * 1280 / 4000 = 960.
  EXPECT_EQ(jpegSize(chat->pictureData()), QSize(1280, 960));
  const QString kept = chat->pictureData();
  // Noise that JPEG cannot shrink below 1,000,000 bytes.
  QImage noise(1280, 1280, QImage::Format_RGB32);
  // Random pixels leave the encoder nothing to compress. The image is already 1280 square, so no
  // scaling smooths the noise before it is encoded.
  for (int y = 0; y < noise.height(); ++y) {
    auto *line = reinterpret_cast<quint32 *>(noise.scanLine(y));
    // RGB32 expects its top byte to be 0xff, so it is set whatever the generator returned.
    for (int x = 0; x < noise.width(); ++x) line[x] = QRandomGenerator::global()->generate() | 0xff000000u;
  }
  chat->setImage(noise, false);
  EXPECT_EQ(status(), "Não foi possível preparar a imagem.");
  // A picture that cannot be prepared must not cost the user the one already attached.
  EXPECT_EQ(chat->pictureData(), kept);
  EXPECT_TRUE(button("Remover imagem")->isVisible());
  button("Remover imagem")->click();
  EXPECT_TRUE(chat->pictureData().isEmpty());
}

TEST_F(SupportChatTest, PictureFilesAreCheckedBeforeTheyAreRead) {
  openWith({});
  QTemporaryDir dir;
  const QString small = dir.filePath("small.png");
  ASSERT_TRUE(solid(QSize(640, 480), Qt::red).save(small));
  chat->attachPictureFile(small);
  // Unlike a bound that just shrinks, this one also enlarges: 640x480 doubles to 1280x960.
  EXPECT_EQ(jpegSize(chat->pictureData()), QSize(1280, 960)) << "read scaled up to the bound";
  // A WebP picture (the image formats plugin), wider than the bound: fitted to 1280.
  const QString webp = dir.filePath("wide.webp");
  ASSERT_TRUE(solid(QSize(2000, 500), Qt::green).save(webp, "WEBP")) << "WebP support missing";
  chat->attachPictureFile(webp);
  // 2000x500 scaled by 0.64 gives 1280x320.
  EXPECT_EQ(jpegSize(chat->pictureData()), QSize(1280, 320));
  const QString kept = chat->pictureData();

  // At one bit per pixel a uniform image makes a tiny PNG, so the file size gives no hint of the
  // 30 million pixels. The refusal has to come from the picture's dimensions.
  QImage many(6000, 5001, QImage::Format_Mono);  // 30,006,000 pixels in a small file
  many.fill(0);
  ASSERT_TRUE(many.save(dir.filePath("many.png")));
  QFile big(dir.filePath("big.jpg"));
  ASSERT_TRUE(big.open(QIODevice::WriteOnly));
  // Sets the length without writing picture data. The separate text for this file shows that its
  // size was judged before its content, which would have failed as an unreadable picture.
  ASSERT_TRUE(big.resize(31000000));
  big.close();
  QFile junk(dir.filePath("junk.png"));
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  junk.write("not a picture");
  junk.close();
  struct Case {
    QString file, shown;
  };
  const Case cases[] = {{big.fileName(), "A imagem selecionada é muito grande."},
                        {dir.filePath("many.png"), "Não foi possível abrir a imagem."},
                        {junk.fileName(), "Não foi possível abrir a imagem."},
                        {dir.filePath("missing.png"), "Não foi possível abrir a imagem."}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file.toStdString());
    // The WebP picture stays attached through each refusal, which is why one `kept` value serves
    // the whole table.
    chat->attachPictureFile(c.file);
    EXPECT_EQ(status(), c.shown);
    EXPECT_EQ(chat->pictureData(), kept);
  }
}

// A named pipe chosen as the picture is refused at once: its open never waits for a writer.
// Should it wait, a helper thread lets it go after a bound and says so.
TEST_F(SupportChatTest, PipeIsRefusedWithoutWaiting) {
  openWith({});
  QTemporaryDir dir;
  const QByteArray fifo = QFile::encodeName(dir.filePath("pipe.png"));
  // Opening a FIFO for reading normally blocks until some process opens it for writing, and
  // nothing in this test does so unless the helper thread steps in.
  ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
  // Atomic because the test thread and the helper share them: `done` ends the wait early, and
  // `released` records that the helper had to help.
  std::atomic<bool> done{false}, released{false};
  std::thread watchdog([&] {
    // 200 steps of 50 ms make a bound of about 10 s, after which a blocked test is freed and fails
    // instead of hanging.
    for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (done) return;
    released = true;
    // Opening the write end lets a waiting reader return; closing it at once gives that reader the
    // end of the file.
    const int fd = ::open(fifo.constData(), O_WRONLY);
    if (fd >= 0) ::close(fd);
  });
  chat->attachPictureFile(dir.filePath("pipe.png"));
  done = true;
  // The helper uses local variables by reference, so it must finish before they go out of scope,
  // and before `released` is read for the verdict.
  watchdog.join();
  EXPECT_FALSE(released) << "the open waited for a writer";
  EXPECT_EQ(status(), "Não foi possível abrir a imagem.");
  EXPECT_TRUE(chat->pictureData().isEmpty());
}

TEST_F(SupportChatTest, MessageRowsAndTheirPictureLinks) {
  UrlRecorder recorder;
  // The handler applies to the whole process and does not own the recorder. It is unset at the
  // end, before the recorder is destroyed.
  QDesktopServices::setUrlHandler("https", &recorder, "open");
  // The accepted form is https with a signed path in the support chat's folder. Message 2 differs
  // by its plain http scheme and message 3 by its public path, and neither may offer a link.
  const QString good = "https://files.example.invalid/storage/v1/object/sign/admin-private/support/chat/a.jpg?t=1";
  openWith({QJsonObject{{"id", "1"}, {"author_kind", "PLAYER"}, {"body", "<b>minha</b>"},
                        {"read_at", "2026-05-01T12:34:56.789Z"}, {"image_url", good}},
            QJsonObject{{"id", "2"}, {"author_kind", "AGENT"}, {"body", "do agente"},
                        {"image_url", "http://files.example.invalid/storage/v1/object/sign/admin-private/support/chat/b"}},
            QJsonObject{{"id", "3"}, {"author_kind", "BOT"}, {"body", "automática"},
                        {"image_url", "https://files.example.invalid/storage/v1/object/public/c.jpg"}},
            QJsonObject{{"id", "4"}, {"author_kind", "PLAYER"}, {"body", "enviada"}}});
  QStringList authors;
  for (QLabel *label : chat->findChildren<QLabel *>())
    if (label->objectName().endsWith("Author")) authors << label->text();
  // PLAYER and AGENT have their own labels; the BOT message appears under the general one.
  EXPECT_EQ(authors, (QStringList{"Você", "Agente", "Atendimento", "Você"}));
  EXPECT_EQ(bodies().value(0), "<b>minha</b>") << "shown as plain text";
  // The row shows the time in the machine's zone, so the expected text takes the same conversion
  // and the test holds in any zone.
  const QString readAt = QDateTime::fromString("2026-05-01T12:34:56.789Z", Qt::ISODateWithMs).toLocalTime().toString("HH:mm");
  QStringList lines;
  for (QLabel *label : chat->findChildren<QLabel *>())
    if (label->text().startsWith("Lida") || label->text() == "Enviada") lines << label->text();
  // The read state appears on the player's own messages: message 1 has a read time and message 4
  // has none. Messages 2 and 3 show no such line.
  EXPECT_EQ(lines, (QStringList{"Lida às " + readAt, "Enviada"}));
  QList<QPushButton *> links;
  for (QPushButton *b : chat->findChildren<QPushButton *>())
    if (b->text() == "Abrir imagem") links << b;
  // Four messages, three with an address, one button: the two unsuitable addresses leave the
  // message in place and drop just the link.
  ASSERT_EQ(links.size(), 1);
  links[0]->click();
  EXPECT_EQ(recorder.urls, QList<QUrl>{QUrl(good)});
  QDesktopServices::unsetUrlHandler("https");
}

TEST_F(SupportChatTest, TheCaptureFollowsConsentAndTheMainWindowsState) {
  // The capture is taken on opening, not on sending, so it is there before anything is typed.
  chat->toggle();
  EXPECT_FALSE(chat->capturedData().isEmpty()) << "consent unset counts as given";
  chat->toggle();
  EXPECT_TRUE(chat->capturedData().isEmpty()) << "closing removes it";
  page.calls.clear();

  // The choice lives in the application's settings and outlasts the chat, so it is removed again
  // below to restore the unset state for what follows.
  QSettings().setValue("support/captureConsent", false);
  chat->toggle();
  EXPECT_TRUE(chat->capturedData().isEmpty());
  chat->toggle();
  page.calls.clear();
  QSettings().remove("support/captureConsent");

  host.hide();  // not exposed
  // Hiding takes effect through the window system. Opening the chat before the exposure ends could
  // still capture the main window.
  spinUntil([&] { return !host.isExposed(); });
  chat->toggle();
  EXPECT_TRUE(chat->capturedData().isEmpty());
}

TEST_F(SupportChatTest, TheScrollPositionFollowsOnlyAtTheBottom) {
  QJsonArray many;
  // Ids start at 100, which leaves smaller numbers free for the older page: 60 to 69 must sort
  // above these.
  for (int i = 100; i < 140; ++i) many.append(message(QString::number(i), "PLAYER", "linha " + QString::number(i)));
  openWith(many, false, "older");
  QScrollBar *bar = chat->findChild<QScrollArea *>()->verticalScrollBar();
  // The bar's range is known after the layout has run, so the test waits for more than 200 pixels
  // of travel, enough to scroll up to 40 later.
  ASSERT_TRUE(spinUntil([&] { return bar->maximum() > 200 && bar->value() == bar->maximum(); }))
      << bar->value() << "/" << bar->maximum();

  // At the bottom a new message is followed.
  many.append(message("140", "PLAYER", "nova"));
  fetchHistory(historyResult(many, "conta-1", false, "older"));
  ASSERT_TRUE(spinUntil([&] { return bar->value() == bar->maximum(); }));
  // Scrolled up it is not.
  bar->setValue(40);
  many.append(message("141", "PLAYER", "outra"));
  fetchHistory(historyResult(many, "conta-1", false, "older"));
  // Gives a late scroll to the bottom time to happen; checking at once could pass before the
  // redraw.
  spinFor(50);
  EXPECT_EQ(bar->value(), 40);
  // An older page keeps the same messages in view above the new ones.
  const int before = bar->maximum();
  button("Carregar mensagens anteriores")->click();
  page.answer(state());
  page.answer({{"accepted", true}});
  time.advance(700);
  QJsonArray older;
  for (int i = 60; i < 70; ++i) older.append(message(QString::number(i), "PLAYER", "antiga " + QString::number(i)));
  // The empty cursor marks the end of the older pages.
  page.answer(state(historyResult(older, "conta-1", false, "")));
  spinFor(50);
  EXPECT_GT(bar->maximum(), before);
  // The value grows by as much as the range: if ten older rows add 600 pixels, 40 becomes 640 and
  // the same rows stay under the reader's eyes.
  EXPECT_EQ(bar->value(), 40 + bar->maximum() - before);
}

TEST_F(SupportChatTest, ASupportMessageSeenWhollySendsOneReadMarker) {
  chat->toggle();
  // A main window counts as active while its transient child has the focus, so this waits for the
  // chat's own activation. Reading requires an active window, and some displays do not grant it.
  if (!spinUntil([&] { return host.isActive(); }, 2000)) GTEST_SKIP() << "the display gave the chat no focus";
  page.answer(state());
  page.answer({{"accepted", true}});
  time.advance(700);
  QJsonArray list;
  // Thirty rows overflow the view, and just the last is from support. Following to the bottom
  // makes that one wholly visible and so the one to be marked.
  for (int i = 1; i <= 30; ++i) list.append(message(QString::number(i), i == 30 ? "AGENT" : "PLAYER", "m" + QString::number(i)));
  page.answer(state(historyResult(list)));
  QScrollBar *bar = chat->findChild<QScrollArea *>()->verticalScrollBar();
  ASSERT_TRUE(spinUntil([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }));
  time.advance(700);
  // The marker goes out from the idle step after a poll's answer, like a history request, and not
  // from the scrolling itself.
  page.answer(state());
  ASSERT_EQ(page.calls.size(), 1u);
  EXPECT_EQ(page.calls[0].request.value("operation").toString(), "read");
  EXPECT_EQ(page.calls[0].request.value("messageId").toString(), "30");
  page.answer({{"accepted", true}});
  time.advance(700);
  // The bridge accepting the request is not enough: the message is recorded as read once the
  // service's 204 comes back.
  page.answer(state({{"status", 204}, {"body", QJsonObject()}}));
  EXPECT_EQ(chat->property("lastReadMessageId").toString(), "30");
  // Marked: the next idle steps do not send it again.
  time.advance(15000);
  // Answers a few plain polls to give the chat idle steps in which it could send another marker.
  // It stops at the first real request, which would need a different answer.
  for (int i = 0; i < 3 && !page.calls.empty(); ++i) {
    if (page.calls[0].request.contains("operation")) break;
    page.answer(state());
  }
  for (const QJsonObject &request : page.requests) {
    if (request.value("operation") == "read") {
      EXPECT_EQ(request.value("messageId").toString(), "30");
    }
  }
  // Half out of view: none.
  QWidget *bubble = chat->findChildren<QWidget *>("supportMessage").value(0);
  ASSERT_NE(bubble, nullptr);
  // Half a row up from the bottom leaves the last message cut off at the lower edge of the view.
  bar->setValue(bar->maximum() - bubble->height() / 2);
  const size_t reads = std::count_if(page.requests.begin(), page.requests.end(),
                                     [](const QJsonObject &r) { return r.value("operation") == "read"; });
  // Forgets the earlier mark, so a missing marker is due to the message being partly hidden and
  // not to its having been marked before.
  chat->setProperty("lastReadMessageId", QString());
  page.calls.clear();
  time.advance(700);
  if (!page.calls.empty()) page.answer(state());
  // Compared with the count from before the poll, since the request log still holds the first
  // marker.
  EXPECT_EQ(std::count_if(page.requests.begin(), page.requests.end(),
                          [](const QJsonObject &r) { return r.value("operation") == "read"; }),
            reads);
}

TEST_F(SupportChatTest, DiagnosticsAreOfferedOnceWithinFiveMinutes) {
  struct Case {
    const char *name;
    std::function<void(ProductSupportChat &)> record;
    qint64 ageSeconds;
    QString attachedCode;  // empty: none
  };
  // A diagnostic lasts 300 s: 299 is attached and 301 is not. Direct codes must be upper case with
  // underscores and longer than one letter. Session errors are sorted by their text: a time-out
  // gives none, a connection or stream failure gives STREAM_CONNECTION whatever the case, and
  // other texts give SESSION_ERROR.
  const Case cases[] = {
      {"299 s", [](auto &c) { c.recordDiagnostic("STREAM_CONNECTION"); }, 299, "STREAM_CONNECTION"},
      {"301 s", [](auto &c) { c.recordDiagnostic("STREAM_CONNECTION"); }, 301, ""},
      {"lower case", [](auto &c) { c.recordDiagnostic("stream_connection"); }, 0, ""},
      {"hyphen", [](auto &c) { c.recordDiagnostic("STREAM-CONNECTION"); }, 0, ""},
      {"one letter", [](auto &c) { c.recordDiagnostic("S"); }, 0, ""},
      {"time out", [](auto &c) { c.recordSessionError("Tempo esgotado"); }, 0, ""},
      {"CONEX", [](auto &c) { c.recordSessionError("FALHA DE CONEXÃO"); }, 0, "STREAM_CONNECTION"},
      {"stream failed", [](auto &c) { c.recordSessionError("Stream failed"); }, 0, "STREAM_CONNECTION"},
      {"other", [](auto &c) { c.recordSessionError("Sessão encerrada"); }, 0, "SESSION_ERROR"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ProductSupportChatLinks links;
    // The chat is built here with just the bridge connected. `done` is moved on to the scripted
    // page, which holds it until the test answers.
    links.requestChat = [this](const QJsonObject &r, auto done) { page.take(r, std::move(done)); };
    chat = std::make_unique<ProductSupportChat>(host, links, &time);
    // The manual time source stands still until it is advanced, so this is the very moment the
    // chat stores with the diagnostic.
    const QDateTime recorded = time.utcNow();
    c.record(*chat);
    // Ages the diagnostic while the chat is closed; what counts is its age at the moment of
    // opening.
    time.advance(c.ageSeconds * 1000);
    chat->toggle();
    if (c.attachedCode.isEmpty()) {
      EXPECT_TRUE(chat->diagnostic().isEmpty()) << chat->diagnostic().toStdString();
    } else {
      EXPECT_EQ(chat->diagnostic(), QStringLiteral("Diagnóstico do Vantro Desktop · %1 · %2")
                                        .arg(c.attachedCode, recorded.toUTC().toString("yyyy-MM-ddTHH:mm:ssZ")));
      // Offered once: the next opening has none, and the user can remove it.
      chat->toggle();
      EXPECT_FALSE(chat->diagnostic().isEmpty()) << "closing keeps it";
      // The chat is closed at this point. click() also works on a hidden button, provided it is
      // enabled.
      button("Remover")->click();
      EXPECT_TRUE(chat->diagnostic().isEmpty());
      // Opens and closes once more, well within the five minutes: a diagnostic that has been
      // offered must not come back after its removal.
      chat->toggle();
      chat->toggle();
      EXPECT_TRUE(chat->diagnostic().isEmpty());
    }
    page.calls.clear();
  }
}

TEST_F(SupportChatTest, ClosingKeepsTheDraftAndReleasesTheGrab) {
  openWith({message("1", "PLAYER", "Olá")});
  EXPECT_EQ(grabs, 1);
  ASSERT_EQ(overlays.size(), 1u);
  // The chat's own window is announced as the overlay while it is open, and a null pointer takes
  // its place on closing.
  EXPECT_EQ(overlays[0], chat->windowHandle());
  // The transient parent ties the chat to the main window, which also lets the main window count
  // as active while the chat has the focus.
  EXPECT_EQ(chat->windowHandle()->transientParent(), &host);
  type("rascunho");
  chat->setImage(solid(QSize(64, 48), Qt::blue), false);
  if (!activate()) GTEST_SKIP() << "the display gave the chat no focus";
  QTest::keyClick(chat.get(), Qt::Key_F12);
  EXPECT_FALSE(chat->isVisible());
  EXPECT_EQ(grabs, 0);
  EXPECT_EQ(overlays.back(), nullptr);
  // Closing asks once for the focus to return to the main window.
  EXPECT_EQ(focusRequests, 1);
  page.calls.clear();
  chat->toggle();
  // The transcript is emptied on closing and fetched again, so stale messages are not shown while
  // the history loads. The draft and its picture exist nowhere else and have to survive.
  EXPECT_EQ(status(), "Carregando histórico…");
  EXPECT_EQ(bodies(), QStringList());
  EXPECT_EQ(input(), "rascunho");
  EXPECT_FALSE(chat->pictureData().isEmpty());
  // Back to 1 and not 2: the first grab was released on closing, so grabs do not pile up over
  // repeated openings.
  EXPECT_EQ(grabs, 1);
}

TEST_F(SupportChatTest, CtrlReturnSendsOnlyWhileTheSendButtonIsEnabled) {
  openWith({});
  if (!activate()) GTEST_SKIP() << "the display gave the chat no focus";
  // Sent to the dialog and not to the text field, so the shortcut has to work at window level. It
  // follows the button's state, and the button is disabled while there is nothing to send.
  QTest::keyClick(chat.get(), Qt::Key_Return, Qt::ControlModifier);
  EXPECT_TRUE(page.calls.empty()) << "nothing typed";
  type("oi");
  ASSERT_TRUE(sendButton()->isEnabled());
  QTest::keyClick(chat.get(), Qt::Key_Return, Qt::ControlModifier);
  // No poll is held at this point, so the reply leaves directly instead of being queued.
  ASSERT_EQ(page.calls.size(), 1u);
  EXPECT_EQ(page.calls[0].request.value("body").toString(), "oi");
}

}  // namespace

#include "productsupportchat_window_test.moc"
