// The support chat's conversation protocol against a scripted page: every bridge call is held
// until the test answers it, polls run on the manual time source, and the chat's window is a
// real dialog on the test display over a plain main window.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>

#include <deque>

#include "productsupportchat.h"
#include "session_fixture.h"
#include "support_chat_bench.h"

using namespace product_test;

namespace {

// Walks through the whole exchange: opening polls, the answer to the poll lets the history request
// go out, the page accepts it, and a later poll carrying its id brings the result.
TEST_F(SupportChatTest, OpeningWithThePagePresentAndNoMessages) {
  chat->toggle();
  ASSERT_EQ(page.calls.size(), 1u);
  EXPECT_EQ(page.calls[0].request, QJsonObject());  // a poll without id
  // Answering takes the held call out of `calls`, and the chat issues its next call from within
  // the answer. The single entry afterwards is therefore the new request.
  page.answer(state());
  ASSERT_EQ(page.calls.size(), 1u);
  const QJsonObject history = page.calls[0].request;
  EXPECT_EQ(history.value("operation").toString(), "history");
  // Just `operation` and `id`: a request for the newest page has no `before` cursor.
  EXPECT_EQ(history.size(), 2) << "no own members";
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
                  .match(history.value("id").toString())
                  .hasMatch())
      << history.value("id").toString().toStdString();
  page.answer({{"accepted", true}});
  time.advance(700);
  ASSERT_EQ(page.calls.size(), 1u);
  // With a request pending, the poll names its id so that the page can hand back the matching
  // result.
  EXPECT_EQ(page.calls[0].request, QJsonObject({{"id", history.value("id")}}));
  page.answer(state(historyResult({})));
  EXPECT_EQ(status(), "Como podemos ajudar?");
  EXPECT_EQ(grabs, 1);
}

TEST_F(SupportChatTest, ARefusedRequestRetriesTheHistoryAfterTwoSeconds) {
  chat->toggle();
  page.answer(state());
  page.answer({{"accepted", false}});
  EXPECT_EQ(status(), "Conectando ao atendimento…");
  // Polls go on; the history waits until 2 s after the refusal.
  int polls = 0;
  // Runs for 700 and 1400 ms. Polls come every 700 ms and the history goes out from a poll's
  // answer, so the first chance after the 2000 ms wait is the poll at 2100 ms.
  for (qint64 elapsed = 700; elapsed < 2000; elapsed += 700) {
    time.advance(700);
    ASSERT_EQ(page.calls.size(), 1u);
    EXPECT_TRUE(page.calls[0].request.isEmpty());
    page.answer(state());
    EXPECT_TRUE(page.calls.empty()) << "history at " << elapsed;
    ++polls;
  }
  EXPECT_EQ(polls, 2);
  time.advance(700);  // 2100 ms after the refusal
  page.answer(state());
  ASSERT_EQ(page.calls.size(), 1u);
  EXPECT_EQ(page.calls[0].request.value("operation").toString(), "history");
}

TEST_F(SupportChatTest, AnEmptyPageAnswerAsRefusalAndAsPoll) {
  chat->toggle();
  page.answer(QJsonObject());  // no page: the poll answers nothing
  EXPECT_EQ(status(), "Conectando ao portal…");
  // Without a page the answer triggers no history request; the next attempt has to wait for the
  // following poll.
  EXPECT_TRUE(page.calls.empty());
  time.advance(700);
  page.answer(state());
  // The same empty object means something else here: as the answer to a request it lacks
  // `accepted`, so it counts as a refusal and shows the status for the support service instead of
  // the one for the portal.
  page.answer(QJsonObject());  // the request: no page either
  EXPECT_EQ(status(), "Conectando ao atendimento…");
}

TEST_F(SupportChatTest, APendingRequestIsDroppedAfterFifteenSecondsAndItsLateResultIgnored) {
  chat->toggle();
  page.answer(state());
  const QString id = page.calls[0].request.value("id").toString();
  page.answer({{"accepted", true}});
  for (int i = 0; i < 21; ++i) {  // 14.7 s of polls with the id, no result
    time.advance(700);
    // Exactly one call per step: the pending history is not sent a second time while its result is
    // awaited.
    ASSERT_EQ(page.calls.size(), 1u);
    EXPECT_EQ(page.calls[0].request.value("id").toString(), id);
    page.answer(state());
  }
  time.advance(700);  // 15.4 s: dropped before this poll
  EXPECT_EQ(status(), "A conexão demorou. Tente novamente.");
  EXPECT_TRUE(page.calls[0].request.isEmpty());
  // The result arrives with a poll that no longer asks for an id. It must neither reach the
  // transcript nor replace the time-out text.
  page.answer(state(historyResult({message("5", "AGENT", "tarde demais")})));
  EXPECT_EQ(status(), "A conexão demorou. Tente novamente.");
  EXPECT_EQ(bodies(), QStringList());
}

TEST_F(SupportChatTest, AReplyDuringAPollIsQueuedAndSentByTheNextAnswer) {
  openWith({message("1", "PLAYER", "Olá")});
  time.advance(700);  // a poll in flight
  ASSERT_EQ(page.calls.size(), 1u);
  type("preciso de ajuda");
  // The bridge is busy with the held poll, so the reply waits instead of becoming a second call.
  // The button stays locked until the exchange is over, which prevents a double send.
  chat->submit();
  EXPECT_EQ(status(), "Enviando…");
  EXPECT_FALSE(sendButton()->isEnabled()) << "locked while queued";
  EXPECT_TRUE(chat->writing());
  // The answer frees the bridge and the queued reply leaves at once, without waiting for another
  // 700 ms step.
  page.answer(state());
  ASSERT_EQ(page.calls.size(), 1u);
  const QJsonObject reply = page.calls[0].request;
  EXPECT_EQ(reply.value("operation").toString(), "reply");
  EXPECT_EQ(reply.value("body").toString(), "preciso de ajuda");
  EXPECT_EQ(reply.value("account").toString(), "conta-1");
  // 36 characters is a UUID with hyphens and without braces.
  EXPECT_EQ(reply.value("id").toString().size(), 36);
  // `id` names this exchange with the page and `requestId` the message itself; the next test shows
  // the first changing on a retry while the second stays.
  EXPECT_NE(reply.value("id"), reply.value("requestId"));
  EXPECT_FALSE(sendButton()->isEnabled());
}

// A failure leaves text, picture and message identity in place, so sending again repeats the same
// message under a new exchange id. A success empties the composer and ends that identity.
TEST_F(SupportChatTest, TheSameMessageAfterAFailureKeepsItsRequestIdASuccessMakesANewOne) {
  openWith({});
  type("tela preta");
  chat->setImage(solid(QSize(64, 48), Qt::blue), false);
  const QJsonObject first = sendReply({{"status", 500}, {"body", QJsonObject{{"error", "Falha no serviço"}}}});
  EXPECT_EQ(status(), "Falha no serviço");
  EXPECT_EQ(input(), "tela preta") << "a failed reply keeps the text";
  EXPECT_FALSE(chat->pictureData().isEmpty()) << "and the picture";
  EXPECT_TRUE(first.contains("image"));
  const QJsonObject again = sendReply({{"status", 201}, {"body", QJsonObject()}});
  EXPECT_EQ(again.value("requestId"), first.value("requestId"));
  EXPECT_NE(again.value("id"), first.value("id"));
  EXPECT_EQ(status(), "Mensagem enviada");
  EXPECT_EQ(input(), "");
  // The history comes at once after a success.
  ASSERT_EQ(page.calls.size(), 1u);
  EXPECT_EQ(page.calls[0].request.value("operation").toString(), "history");
  // The history request must be completed first; as long as it is pending, the next reply could
  // not go out directly.
  page.answer({{"accepted", true}});
  time.advance(700);
  page.answer(state(historyResult({})));
  type("tela preta");
  const QJsonObject next = sendReply({{"status", 200}, {"body", QJsonObject()}});
  EXPECT_NE(next.value("requestId"), first.value("requestId"));
}

TEST_F(SupportChatTest, BodyLengthAndAttachmentsDecideWhatIsSent) {
  struct Case {
    // The limit of 10000 counts UTF-16 units after trimming, so 10003 units with blanks around
    // them still pass. A picture without text is sent with a substitute body, while a capture by
    // itself is not enough to make a message.
    const char *name;
    QString text;
    bool picture, capture;
    QString sentBody;  // empty: refused
  };
  const Case cases[] = {
      {"10000 units", QString(10000, 'a'), false, false, QString(10000, 'a')},
      {"10000 after trimming", "  " + QString(10000, 'b') + "\n", false, false, QString(10000, 'b')},
      {"10001 units", QString(10001, 'a'), false, false, {}},
      {"only blanks", "   ", false, false, {}},
      {"a picture alone", "", true, false, "Imagem anexada."},
      {"a capture alone", "", false, true, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    openWith({});
    if (c.capture) chat->setImage(solid(QSize(64, 48), Qt::green), true);
    if (c.picture) chat->setImage(solid(QSize(64, 48), Qt::blue), false);
    type(c.text);
    chat->submit();
    // A refused message stays inside the chat: the status changes and no call reaches the page.
    if (c.sentBody.isEmpty()) {
      EXPECT_EQ(status(), "Confira o conteúdo da mensagem.");
      EXPECT_TRUE(page.calls.empty());
    } else {
      ASSERT_EQ(page.calls.size(), 1u);
      const QJsonObject reply = page.calls[0].request;
      EXPECT_EQ(reply.value("body").toString(), c.sentBody);
      EXPECT_EQ(reply.contains("image"), c.picture);
      // The history opened here did not announce captures, so the one attached in the last row
      // must stay out of the request in any case.
      EXPECT_FALSE(reply.contains("capture"));
      page.answer({{"accepted", true}});
    }
    // Clears held calls and then replaces the chat, so text, attachments and pending requests of
    // one row cannot affect the next.
    page.calls.clear();
    makeChat();
  }
}

TEST_F(SupportChatTest, ACaptureGoesAlongOnlyWhenAnnouncedAndIsGoneAfterASuccess) {
  openWith({}, /*captureAvailable=*/true);
  chat->setImage(solid(QSize(64, 48), Qt::green), true);
  type("veja a tela");
  // The callback looks at the reply while it is under way, before the success below removes the
  // capture from the chat.
  sendReply({{"status", 200}, {"body", QJsonObject()}}, [](const QJsonObject &reply) {
    EXPECT_TRUE(reply.contains("capture"));
  });
  EXPECT_TRUE(chat->capturedData().isEmpty());
  // The service takes a capture once: the next history would have to announce it again.
  settleHistory();
  chat->setImage(solid(QSize(64, 48), Qt::green), true);
  type("outra");
  // The capture is attached again, but the announcement was used up by the first reply, so this
  // one goes without it.
  const QJsonObject second = sendReply({{"status", 200}, {"body", QJsonObject()}});
  EXPECT_FALSE(second.contains("capture"));
}

TEST_F(SupportChatTest, AnotherAccountClearsTranscriptAndComposer) {
  openWith({message("1", "PLAYER", "Olá")});
  type("rascunho");
  chat->setImage(solid(QSize(64, 48), Qt::blue), false);
  // The second argument is the account in the answer. A different one replaces the transcript
  // instead of merging into it, and drops the draft and picture, which would otherwise go out
  // under the new account.
  fetchHistory(historyResult({message("9", "PLAYER", "Outra conta")}, "conta-2"));
  EXPECT_EQ(bodies(), QStringList{"Outra conta"});
  EXPECT_EQ(input(), "");
  EXPECT_TRUE(chat->pictureData().isEmpty());
}

TEST_F(SupportChatTest, AnOlderPageAfterAnAccountChangeIsDroppedAndTheHistoryFetchedAtOnce) {
  openWith({message("20", "PLAYER", "novo")}, false, "cursor-1");
  QPushButton *older = button("Carregar mensagens anteriores");
  ASSERT_TRUE(older->isVisible());
  older->click();  // a poll; its answer asks for the page
  page.answer(state());
  ASSERT_EQ(page.calls.size(), 1u);
  EXPECT_EQ(page.calls[0].request.value("before").toString(), "cursor-1");
  page.answer({{"accepted", true}});
  time.advance(700);
  // The older page was requested for "conta-1" but the answer belongs to "conta-2". Showing it
  // would put a fragment of another conversation on screen, so both the old transcript and this
  // page go.
  page.answer(state(historyResult({message("3", "AGENT", "antigo")}, "conta-2")));
  EXPECT_EQ(bodies(), QStringList());
  // The same answer's idle step asks for the newest page at once.
  ASSERT_EQ(page.calls.size(), 1u);
  EXPECT_EQ(page.calls[0].request.value("operation").toString(), "history");
  // The old cursor belonged to the previous account and must not be sent for the new one.
  EXPECT_FALSE(page.calls[0].request.contains("before"));
}

TEST_F(SupportChatTest, OlderPagesMergeByNumericIdAndKeepTheirCursor) {
  openWith({message("10", "PLAYER", "dez"), message("9", "PLAYER", "nove")}, false, "c1");
  button("Carregar mensagens anteriores")->click();
  page.answer(state());
  page.answer({{"accepted", true}});
  time.advance(700);
  // Ids are ordered as numbers: 9 comes before 10, where text order would reverse them. "x7" is no
  // number and sorts as 0, ahead of 2.
  page.answer(state(historyResult({message("2", "PLAYER", "dois"), message("x7", "PLAYER", "sem número")}, "conta-1",
                                  false, "c0")));
  EXPECT_EQ(bodies(), (QStringList{"sem número", "dois", "nove", "dez"}));
  // A newest page is merged now and leaves the cursor of the older pages alone.
  fetchHistory(historyResult({message("11", "PLAYER", "onze")}, "conta-1", false, ""));
  EXPECT_EQ(bodies(), (QStringList{"sem número", "dois", "nove", "dez", "onze"}));
  // The newest page came with an empty cursor. Had it replaced "c0", the button would vanish
  // although older messages remain.
  EXPECT_TRUE(button("Carregar mensagens anteriores")->isVisible());
}

TEST_F(SupportChatTest, ANewRevisionFetchesTheHistoryAtOnce) {
  openWith({});
  time.advance(700);
  page.answer(state(QJsonObject(), 1));  // same revision, inside the 15 s
  EXPECT_TRUE(page.calls.empty());
  time.advance(700);
  // A changed revision in a poll's answer starts the history from that same answer, long before
  // the regular 15 s are over.
  page.answer(state(QJsonObject(), 2));
  ASSERT_EQ(page.calls.size(), 1u);
  EXPECT_EQ(page.calls[0].request.value("operation").toString(), "history");
}

TEST_F(SupportChatTest, A401ResetsTheAccountAndShowsTheError) {
  struct Case {
    QJsonObject body;
    QString shown;
  };
  // The page's error is shown if it is text. Any other type, here the number 7, leads to the
  // general message.
  const Case cases[] = {{QJsonObject{{"error", "Entre novamente."}}, "Entre novamente."},
                        {QJsonObject{{"error", 7}}, "Não foi possível conectar ao atendimento."}};
  for (const Case &c : cases) {
    openWith({message("1", "PLAYER", "Olá")});
    // A diagnostic joins the composer when the chat opens, so it is recorded first and the chat
    // closed and reopened. This gives the 401 something to remove in addition to the text and the
    // picture.
    chat->recordDiagnostic("PORTAL_TIMEOUT");
    chat->toggle();
    openWith({message("1", "PLAYER", "Olá")});
    type("texto");
    chat->setImage(solid(QSize(64, 48), Qt::blue), false);
    ASSERT_FALSE(chat->diagnostic().isEmpty());
    fetchHistory({{"status", 401}, {"body", c.body}});
    EXPECT_EQ(status(), c.shown);
    EXPECT_EQ(bodies(), QStringList());
    EXPECT_EQ(input(), "");
    EXPECT_TRUE(chat->pictureData().isEmpty());
    EXPECT_TRUE(chat->diagnostic().isEmpty());
    EXPECT_FALSE(sendButton()->isEnabled()) << "no account";
    // Closes the chat and drops its held calls, because the next round opens it again.
    chat->toggle();
    page.calls.clear();
  }
}

TEST_F(SupportChatTest, PageAnswersOfTheWrongShapeReadAsEmpty) {
  chat->toggle();
  // Members of the wrong type count as absent, yet the answer still shows that a page exists, so
  // the history request follows.
  page.answer({{"revision", "3"}, {"imageAttachments", "yes"}, {"result", 5}});
  page.answer({{"accepted", "true"}});  // not exactly true: refused
  EXPECT_EQ(status(), "Conectando ao atendimento…");
  // Passes the 2 s wait after the refusal in one step, so the next poll's answer sends the history
  // again.
  time.advance(2100);
  page.answer(state());
  page.answer({{"accepted", true}});
  time.advance(700);
  // The status must be a number: "200" as text is not a success, even though it reads like one.
  page.answer(state({{"status", "200"}, {"body", QJsonArray()}}));
  EXPECT_EQ(status(), "Não foi possível conectar ao atendimento.");
  // The valid account and numeric status make this a success despite the malformed entries. Text
  // under `captureAvailable` does not count as true.
  fetchHistory({{"status", 200},
                {"body", QJsonObject{{"account", "conta-1"},
                                     {"messages", QJsonArray{5, "x", QJsonObject{{"id", 12}, {"body", true}}}},
                                     {"captureAvailable", "true"}}}});
  EXPECT_EQ(bodies(), QStringList{""}) << "three entries, all under id 0, the last one wins";
  EXPECT_EQ(status(), "Conversa em tempo real");
}

}  // namespace
