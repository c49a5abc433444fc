// The support chat's test bench: a scripted page behind the chat bridge (every call is held
// until the test answers it, oldest first), the manual time source, a plain main window on the
// test display, and helpers that open the chat onto a conversation and send replies.
#pragma once

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>

#include <deque>
#include <functional>
#include <memory>

#include "productsupportchat.h"
#include "session_fixture.h"
#include "test_app.h"
#include "test_windows.h"

namespace product_test {

struct ScriptedPage {
  struct Call {
    QJsonObject request;
    ProductSupportChatLinks::Callback done;
  };
  std::deque<Call> calls;  // not yet answered, oldest first
  std::vector<QJsonObject> requests;  // every request with an "operation", in order

  void take(const QJsonObject &request, ProductSupportChatLinks::Callback done) {
    if (request.contains("operation")) requests.push_back(request);
    calls.push_back({request, std::move(done)});
  }
  // Answers the oldest call.
  void answer(const QJsonObject &answer) {
    ASSERT_FALSE(calls.empty()) << "no bridge call waits";
    Call call = std::move(calls.front());
    calls.pop_front();
    call.done(answer);
  }
};

class SupportChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QSettings().remove("support/captureConsent");
    host.setGeometry(0, 0, 1000, 700);
    host.show();
    spinUntil([&] { return host.isExposed(); });
    makeChat();
  }
  // A new chat over the same page, window and clock.
  void makeChat() {
    chat.reset();
    ProductSupportChatLinks links;
    links.requestChat = [this](const QJsonObject &request, ProductSupportChatLinks::Callback done) {
      page.take(request, std::move(done));
    };
    links.setSupportOverlay = [this](QWindow *overlay) { overlays.push_back(overlay); };
    links.requestFocus = [this] { ++focusRequests; };
    links.grabInput = [this] { ++grabs; };
    links.releaseInput = [this] { --grabs; };
    chat = std::make_unique<ProductSupportChat>(host, links, &time);
    chat->setFont(QFont("DejaVu Sans", 10));
  }
  void TearDown() override {
    chat.reset();
    host.hide();
  }

  // A poll answer: the page's state with an optional finished result.
  static QJsonObject state(const QJsonObject &result = {}, int revision = 1) {
    QJsonObject answer{{"revision", revision}, {"imageAttachments", true}};
    if (!result.isEmpty()) answer.insert("result", result);
    return answer;
  }
  static QJsonObject historyResult(const QJsonArray &messages, const QString &account = "conta-1",
                                   bool captureAvailable = false, const QString &before = "") {
    return {{"status", 200},
            {"body", QJsonObject{{"account", account},
                                 {"captureAvailable", captureAvailable},
                                 {"messages", messages},
                                 {"before", before}}}};
  }
  static QJsonObject message(const QString &id, const QString &kind, const QString &body) {
    return {{"id", id}, {"author_kind", kind}, {"body", body}};
  }
  static QImage solid(QSize size, Qt::GlobalColor color) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    return image;
  }

  // Opens the chat and answers its first history with this conversation.
  void openWith(const QJsonArray &messages, bool captureAvailable = false, const QString &before = "") {
    chat->toggle();
    page.answer(state());
    ASSERT_EQ(page.calls.size(), 1u);
    ASSERT_EQ(page.calls[0].request.value("operation").toString(), "history");
    page.answer({{"accepted", true}});
    time.advance(700);
    page.answer(state(historyResult(messages, "conta-1", captureAvailable, before)));
    ASSERT_TRUE(page.calls.empty());
  }
  // The next idle step's history (after 15 s) answered with result.
  void fetchHistory(const QJsonObject &result) {
    time.advance(15000);
    while (page.calls.size() == 1 && !page.calls[0].request.contains("operation")) {
      page.answer(state());
      if (!page.calls.empty()) break;
      time.advance(700);
    }
    ASSERT_EQ(page.calls.size(), 1u);
    ASSERT_EQ(page.calls[0].request.value("operation").toString(), "history");
    page.answer({{"accepted", true}});
    time.advance(700);
    page.answer(state(result));
  }
  // Activates the chat so that its shortcuts apply; false when the display gives no focus.
  bool activate() {
    chat->activateWindow();
    return spinUntil([&] { return chat->isActiveWindow(); }, 2000);
  }
  // Answers a history that a successful reply started at once with an empty conversation.
  void settleHistory() {
    ASSERT_EQ(page.calls.size(), 1u);
    ASSERT_EQ(page.calls[0].request.value("operation").toString(), "history");
    page.answer({{"accepted", true}});
    time.advance(700);
    page.answer(state(historyResult({})));
  }
  // Sends the composed message at once (no poll in flight) and answers it with result.
  QJsonObject sendReply(const QJsonObject &result, std::function<void(const QJsonObject &)> check = {}) {
    chat->submit();
    EXPECT_EQ(page.calls.size(), 1u);
    if (page.calls.size() != 1u) return {};
    const QJsonObject reply = page.calls[0].request;
    EXPECT_EQ(reply.value("operation").toString(), "reply");
    if (check) check(reply);
    page.answer({{"accepted", true}});
    time.advance(700);
    page.answer(state(result));
    return reply;
  }

  void type(const QString &text) { chat->findChild<QPlainTextEdit *>("chatMessageInput")->setPlainText(text); }
  QString input() const { return chat->findChild<QPlainTextEdit *>("chatMessageInput")->toPlainText(); }
  QString status() const { return chat->findChild<QLabel *>("chatStatus")->text(); }
  QPushButton *sendButton() const { return chat->findChild<QPushButton *>("chatSend"); }
  QPushButton *button(const QString &text) const {
    for (QPushButton *b : chat->findChildren<QPushButton *>())
      if (b->text() == text) return b;
    ADD_FAILURE() << "no button " << text.toStdString();
    static QPushButton none;
    return &none;
  }
  // The message bodies of the transcript, top to bottom.
  QStringList bodies() const {
    QStringList out;
    for (QLabel *label : chat->findChildren<QLabel *>("chatMessageBody")) out << label->text();
    return out;
  }

  struct AppReady {
    AppReady() { sessionApp(); }
  } ready;  // before any window
  ColorWindow host;
  ManualTimeSource time;
  ScriptedPage page;
  std::vector<QWindow *> overlays;
  int focusRequests = 0;
  int grabs = 0;
  std::unique_ptr<ProductSupportChat> chat;
};

}  // namespace product_test
