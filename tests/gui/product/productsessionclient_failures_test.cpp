// Every way the establishing road ends in failure: one sessionFailed each, at the moment the
// rules say, never twice.
#include <QJsonDocument>

#include "session_road.h"

using namespace product_test;

namespace {

// Route keys are the method, a space and the path, the form in which the scripted service looks up
// its answers. The launch goes to the POST route and the later status polls to the GET route.
std::string redeemRoute() { return std::string("POST ") + kRedeemPath; }
std::string pollRoute() { return std::string("GET ") + kStatusPath; }

// Two ways of not answering: with close true the connection drops, which the client notices at
// once, while with close false it stays open and the client's own reply time-out has to end the
// wait.
fakewebapi::Response silent(bool close) {
  fakewebapi::Response response;
  if (close)
    response.close_without_answer = true;
  else
    response.never_answer = true;
  return response;
}

// One row of the table: how to prepare the services, and the exact outcome a single launch must
// then have.
struct FailureRow {
  const char *what;
  // Runs after the old client is gone and before the new one is made, so whatever it scripts is in
  // place for the first request. It receives the fixture as the base class, which is why rows cast
  // it down to reach members of SessionFailures.
  std::function<void(SessionRoad &, ScriptedService &)> script;
  QString failed;  // the one sessionFailed, as "title|text"; a trailing "|" matches any text
  // Empty by default, so a row that leaves it out asserts that no progress text appeared at all.
  QStringList progress = {};  // progress texts expected before it, in order
};

class SessionFailures : public SessionRoad {
 public:
  // Plays one launch from a clean start. All rows share this fixture and its service, so the
  // client, the recorded events and the scripted transport are cleared first; otherwise the
  // failure of one row would satisfy the wait of the next.
  void run(const FailureRow &row) {
    SCOPED_TRACE(row.what);
    client.reset();
    events.clear();
    ready.clear();
    scripted_transport::reset();
    // A status poll is answered with PREPARING unless the row says otherwise. This has to come
    // before the row's own script, which may put other answers on the same route.
    service->script(pollRoute(), {json(202, preparation("PREPARING"))});
    row.script(*this, *service);
    makeClient();
    // A row that scripts its own key reply must not have the usual successful key and tunnel
    // replies queued as well.
    if (!keyScripted) {
      pushKey();
      pushTunnel();
    }
    // Cleared before the launch rather than at the end, because a failed ASSERT below returns from
    // this method early and would otherwise leave the flag set for the next row.
    keyScripted = false;
    request();
    // 20 s of manual time is more than the 10 s reply time-out that the "redeem timed out" row has
    // to sit through, and more than the two 2 s retries of the 502 row.
    ASSERT_TRUE(advanceUntil([&] { return count("failed:") > 0; }, 20000, 250));
    // Time runs on for 3 s after the failure, longer than the 2 s retry delay, so that a leftover
    // poll or a second failure would show up in the count below.
    advance(3000, 100);
    EXPECT_EQ(count("failed:"), 1);
    // Drops the seven characters of "failed:", leaving "title|text".
    const QString failed = last("failed:").mid(7);
    // An expected value ending in "|" fixes the title alone, for texts that come from the network
    // layer. The text must still be there, hence the size check after the prefix check.
    if (row.failed.endsWith('|')) {
      EXPECT_TRUE(failed.startsWith(row.failed)) << failed.toStdString();
      EXPECT_GT(failed.size(), row.failed.size()) << "the network text is missing";
    } else {
      EXPECT_EQ(failed, row.failed);
    }
    // The progress texts are gathered in order and compared as a whole list, so a missing, extra
    // or swapped text fails the row.
    QStringList progress;
    for (const QString &e : events)
      if (e.startsWith("progress:"))
        progress << e.mid(9);
    EXPECT_EQ(progress, row.progress);
    EXPECT_TRUE(ready.isEmpty());
  }
  // Set by a row's script when it has queued the key reply itself; run() reads it once and clears
  // it.
  bool keyScripted = false;
};

// These texts are compared character for character. Some carry accents and others do not, and the
// expectations have to keep that difference.
const QString kPrep = "Preparando sua sessão...";
const QString kBadStatusData = "Resposta invalida|A API nao retornou dados validos para acompanhar a preparacao.";
const QString kReconnecting = "Reconectando ao serviço da sessão...";
const QString kNotJson = "Resposta invalida|A API retornou uma resposta que nao e JSON valido.";

// Every row is a complete launch against the same fake service. The second server stands for
// another origin and is checked at the end, after all rows have had their chance to reach it.
TEST_F(SessionFailures, Table) {
  auto foreign = startFake();
  ASSERT_TRUE(foreign);
  // Captured by reference in two of the rows, so it has to outlive the loop that runs them.
  const std::string foreignBase = foreign->base_url();
  const FailureRow rows[] = {
      {"key preparation",
       [](SessionRoad &t, ScriptedService &) {
         // The failure happens while the key is being prepared, and the component's own error text
         // becomes the text of sessionFailed.
         scripted_transport::push_reply(R"({"success":false,"error":"sem rede"})");
         static_cast<SessionFailures &>(t).keyScripted = true;
       },
       "Componente de rede indisponivel|sem rede"},
      {"redeem 503", [](SessionRoad &, ScriptedService &s) { s.script(redeemRoute(), {json(503, "busy")}); },
       "Acesso indisponivel|"},
      {"redeem 404 expired link",
       [](SessionRoad &, ScriptedService &s) {
         // The code picks the title and the message supplies the text. Without a known code the
         // title would be "Acesso indisponivel", as in the "poll 404" row.
         s.script(redeemRoute(), {json(404, R"({"message":"O link expirou.","code":"LAUNCH_TOKEN_EXPIRED"})")});
       },
       "Link expirado|O link expirou."},
      {"redeem without answer", [](SessionRoad &, ScriptedService &s) { s.script(redeemRoute(), {silent(true)}); },
       "Falha de conexao|"},
      {"redeem timed out", [](SessionRoad &, ScriptedService &s) { s.script(redeemRoute(), {silent(false)}); },
       "Falha de conexao|A API demorou para responder."},
      {"redeem redirected to another origin",
       [&](SessionRoad &, ScriptedService &s) {
         // A 307 asks for the same method and body to be sent again, so following it would hand
         // the launch request to the other server. The client has to fail with the redirect
         // instead.
         fakewebapi::Response moved = json(307, "");
         moved.headers.push_back({"Location", foreignBase + kRedeemPath});
         s.script(redeemRoute(), {moved});
       },
       "Acesso indisponivel|"},
      {"redeem 200 without host",
       [](SessionRoad &t, ScriptedService &s) {
         // Starts from a complete session and removes one field, so that the missing host is the
         // sole reason for the failure.
         QJsonObject session = static_cast<SessionFailures &>(t).session();
         session.remove("host");
         s.script(redeemRoute(), {json(200, QJsonDocument(session).toJson().toStdString())});
       },
       "Resposta invalida|A API nao retornou o host do console."},
      {"status url on another origin",
       [&](SessionRoad &, ScriptedService &s) {
         // The token has 29 bytes, well above the 19 refused in the next row, so it is the address
         // that is rejected. The progress text for PREPARED is still expected, which means it is
         // emitted before the status data is refused.
         s.script(redeemRoute(), {json(202, R"({"status":"PREPARED","statusUrl":")" + foreignBase + kStatusPath +
                                                R"(","statusToken":"status-token-0123456789abcdef"})")});
       },
       kBadStatusData, {"Jogo pronto. Aguardando o horário da sessão..."}},
      {"status token of 19 bytes",
       [](SessionRoad &t, ScriptedService &s) {
         // Ten digits and the nine letters a to i make 19 bytes, which is too short to be accepted
         // as a status token.
         s.script(redeemRoute(),
                  {json(202, static_cast<SessionFailures &>(t).preparation("PREPARING", {{"statusToken", "0123456789abcdefghi"}}))});
       },
       kBadStatusData, {kPrep}},
      {"preparation body not an object",
       [](SessionRoad &, ScriptedService &s) { s.script(redeemRoute(), {json(202, "[1,2]")}); }, kBadStatusData,
       {kPrep}},
      {"poll 404",
       [](SessionRoad &t, ScriptedService &s) {
         // A 404 on a poll ends the launch at once: the expected progress holds the preparation
         // text but no reconnecting text, unlike the 502 row below.
         s.script(redeemRoute(), {json(202, static_cast<SessionFailures &>(t).preparation("PREPARING"))});
         s.script(pollRoute(), {json(404, R"({"message":"sumiu"})")});
       },
       "Acesso indisponivel|sumiu", {kPrep}},
      {"poll 201 with an empty body",
       [](SessionRoad &t, ScriptedService &s) {
         s.script(redeemRoute(), {json(202, static_cast<SessionFailures &>(t).preparation("PREPARING"))});
         // A success status does not make an empty body acceptable. The poll fails as invalid JSON
         // and is not repeated.
         s.script(pollRoute(), {json(201, "")});
       },
       "Resposta invalida|A API retornou uma resposta que nao e JSON valido.", {kPrep}},
      {"poll 204",
       [](SessionRoad &t, ScriptedService &s) {
         s.script(redeemRoute(), {json(202, static_cast<SessionFailures &>(t).preparation("PREPARING"))});
         // 204 has no body by definition, and for a status poll that counts as an unreadable
         // answer, not as "nothing new yet".
         s.script(pollRoute(), {json(204, "")});
       },
       "Resposta invalida|A API retornou uma resposta que nao e JSON valido.", {kPrep}},
      {"poll 502 and a dropped connection are retried",
       [](SessionRoad &t, ScriptedService &s) {
         // The four scripted answers cover three polls: the 502 gives the first reconnecting text,
         // the two dropped connections together give the second, and the 409 is final and supplies
         // the failure text.
         s.script(redeemRoute(), {json(202, static_cast<SessionFailures &>(t).preparation("PREPARING"))});
         // Qt sends a request once more by itself when the connection drops before an answer.
         s.script(pollRoute(), {json(502, ""), silent(true), silent(true), json(409, R"({"message":"conflito"})")});
       },
       "Acesso indisponivel|conflito", {kPrep, kReconnecting, kReconnecting}},
      {"expiry equal to the server time",
       [](SessionRoad &t, ScriptedService &s) {
         // With 0 ms left the session counts as over. ActivationEdges shows the other side of this
         // limit, where 1 ms is enough to activate.
         s.script(redeemRoute(), {json(200, static_cast<SessionFailures &>(t).sessionBody(0))});
       },
       "Tempo esgotado|Sua sessao terminou."},
      {"redeem 200 past the size bound",
       [](SessionRoad &t, ScriptedService &s) { s.script(redeemRoute(), {json(200, pastTheBound(t.session()))}); },
       kNotJson},
      {"redeem 503 past the size bound",
       [](SessionRoad &, ScriptedService &s) {
         // Read normally, this body would give the message "ocupado". Because it is past the size
         // bound it is reported as invalid JSON, even though the status already says the request
         // failed.
         s.script(redeemRoute(), {json(503, pastTheBound({{"message", "ocupado"}}))});
       },
       kNotJson},
      {"poll 200 past the size bound",
       [](SessionRoad &t, ScriptedService &s) {
         // An oversized answer to a poll is final as well, and is not retried like a 502 or a
         // dropped connection.
         s.script(redeemRoute(), {json(202, static_cast<SessionFailures &>(t).preparation("PREPARING"))});
         s.script(pollRoute(), {json(200, pastTheBound(t.session()))});
       },
       kNotJson, {kPrep}},
      {"redeem 200 with an empty body",
       [](SessionRoad &, ScriptedService &s) { s.script(redeemRoute(), {json(200, "")}); },
       "Resposta invalida|A API retornou uma resposta que nao e JSON valido."},
  };
  // A failed ASSERT inside run() leaves that method but not this loop, so the remaining rows still
  // run and SCOPED_TRACE names the one that broke.
  for (const FailureRow &row : rows)
    run(row);
  // Covers both the redirected redeem and the foreign status address: neither may cause a single
  // request to the other origin.
  EXPECT_TRUE(foreign->requests().empty());
}

TEST_F(SessionFailures, ActivationEdges) {
  // Expiry equal to the server time: no connect; one millisecond later: activated.
  service->script(redeemRoute(), {json(200, sessionBody(0))});
  makeClient();
  // No tunnel reply is queued for this first launch, since a session without time left must not
  // get as far as a connect.
  pushKey();
  request();
  ASSERT_TRUE(spinUntil([&] { return count("failed:") > 0; }));
  // The one request is the key preparation; a connect would have made it two.
  EXPECT_EQ(scripted_transport::record().requests.size(), 1u);
  // The same client takes a new launch after a failure. The earlier "failed:" event is still
  // recorded, so the wait below looks at ready instead.
  service->script(redeemRoute(), {json(200, sessionBody(1))});
  pushKey();
  pushTunnel();
  request();
  ASSERT_TRUE(spinUntil([&] { return !ready.isEmpty(); }));
  EXPECT_EQ(ready[0].remainingMilliseconds, 1);

  // A non-resuming session whose console is unreachable fails; so does a resuming demo.
  for (bool demo : {false, true}) {
    client.reset();
    events.clear();
    QJsonObject session = this->session();
    // The demo variant reports a resume in progress, which must not turn an unreachable console
    // into something to wait for.
    if (demo) {
      session.insert("sessionMode", "DEMO");
      session.insert("visualState", QJsonObject{{"generation", 2}, {"phase", "RESUMING"}});
    }
    service->script(redeemRoute(), {json(202, preparation("PREPARING"))});
    service->script(pollRoute(), {json(200, QJsonDocument(session).toJson().toStdString())});
    makeClient();
    pushKey();
    // The text passed here makes the tunnel reply a failure, and it must come back unchanged as
    // the text of sessionFailed.
    pushTunnel("console indisponivel pela rede privada");
    request();
    ASSERT_TRUE(advanceUntil([&] { return count("failed:") > 0; }, 5000));
    EXPECT_EQ(last("failed:"), "failed:Falha ao ativar a rede|console indisponivel pela rede privada");
  }
}

TEST_F(SessionFailures, PollRetriesEveryTwoSeconds) {
  // retryAfterMs sets the wait before the first poll, 5 s here. After a failed poll the client
  // uses 2 s instead, which the steps below measure to the millisecond.
  service->script(redeemRoute(), {json(202, preparation("PREPARING", {{"retryAfterMs", 5000}}))});
  service->script(pollRoute(), {json(502, ""), silent(true), silent(true), json(200, sessionBody())});
  makeClient();
  pushKey();
  pushTunnel();
  request();
  ASSERT_TRUE(spinUntil([&] { return count("progress:") == 1; }));
  advance(5000);
  ASSERT_TRUE(waitForRequest(*fake, "GET", kStatusPath, 1));
  // The retry delay starts when the failed reply has been handled, so the progress text has to be
  // seen before the time is moved on.
  ASSERT_TRUE(spinUntil([&] { return count("progress:Reconectando") == 1; }));
  advance(1999, 150);
  EXPECT_EQ(count("GET", kStatusPath), 1u);
  time.advance(1);
  // One more poll raises the count from 1 to 3, because it meets both dropped connections. The
  // fourth answer, the session, is reached after another 2 s.
  ASSERT_TRUE(waitForRequest(*fake, "GET", kStatusPath, 3));
  ASSERT_TRUE(spinUntil([&] { return count("progress:Reconectando") == 2; }));
  advance(1999, 150);
  EXPECT_EQ(count("GET", kStatusPath), 3u);  // the dropped attempt and Qt's own resend
  time.advance(1);
  ASSERT_TRUE(spinUntil([&] { return !ready.isEmpty(); }));
}

// The polling deadline follows the wall clock: the reservation's end for a waiting status,
// 90 s from the redeem otherwise.
TEST_F(SessionFailures, PollingDeadlines) {
  const QDateTime start = time.utcNow();
  service->script(redeemRoute(),
                  {json(202, preparation("SCHEDULED", {{"retryAfterMs", 5000},
                                                      {"serverTime", start.toString(Qt::ISODateWithMs)},
                                                      {"expiresAt", start.addSecs(7200).toString(Qt::ISODate)}}))});
  // These answers carry no expiresAt, so the deadline taken from the redeem has to stay in force
  // across polls.
  service->script(pollRoute(), {json(202, R"({"status":"SCHEDULED","retryAfterMs":5000})")});
  makeClient();
  pushKey();
  request();
  ASSERT_TRUE(spinUntil([&] { return count("progress:") == 1; }));
  // Jumps to 6,000 s after the start: far beyond the 90 s limit of other statuses, yet inside the
  // 7,200 s reservation, so polling must go on.
  time.setUtcNow(start.addSecs(100 * 60));
  advance(5000);
  ASSERT_TRUE(waitForRequest(*fake, "GET", kStatusPath, 1));
  settle();  // the next poll is timed from the handled reply
  advance(5000);
  ASSERT_TRUE(waitForRequest(*fake, "GET", kStatusPath, 2));
  EXPECT_EQ(count("failed:"), 0);
  // Exactly the end of the reservation. The failure is then awaited while time advances, because
  // setting the clock does not by itself stand for the wait until the next poll.
  time.setUtcNow(start.addSecs(7200));
  ASSERT_TRUE(advanceUntil([&] { return count("failed:") > 0; }, 10000));
  EXPECT_EQ(last("failed:"),
            "failed:Preparacao demorou demais|O console nao ficou pronto dentro do prazo. Tente novamente.");

  // TRANSFERRING does not wait for the reservation: it fails once 90 s have passed.
  client.reset();
  events.clear();
  // The clock keeps the value it reached above, so the second half measures from here and not from
  // start.
  const QDateTime again = time.utcNow();
  service->script(redeemRoute(),
                  {json(202, preparation("TRANSFERRING", {{"retryAfterMs", 5000},
                                                         {"expiresAt", again.addSecs(7200).toString(Qt::ISODate)}}))});
  service->script(pollRoute(), {json(202, R"({"status":"TRANSFERRING","retryAfterMs":5000})")});
  makeClient();
  pushKey();
  request();
  ASSERT_TRUE(spinUntil([&] { return count("progress:") == 1; }));
  ASSERT_TRUE(advanceUntil([&] { return count("failed:") > 0; }, 100000, 5000));
  const qint64 elapsed = again.msecsTo(time.utcNow());
  // The failure may not come before 90 s. The upper limit allows one further 5 s poll interval and
  // a margin of 250 ms.
  EXPECT_GE(elapsed, 90000);
  EXPECT_LT(elapsed, 95000 + 250);
  // The first 33 characters are "failed:" and the title with its "|"; the text after it is left
  // out of the comparison.
  EXPECT_EQ(last("failed:").left(33), "failed:Preparacao demorou demais|");
}

TEST_F(SessionFailures, LabModeNeverActivates) {
  QJsonObject session = this->session();
  // A public address, which this mode refuses before it reports any progress.
  session.insert("host", "8.8.8.8");
  service->script(redeemRoute(), {json(200, QJsonDocument(session).toJson().toStdString())});
  makeClient(ProductNetworkMode::LocalGatewayLab);
  pushKey();
  request();
  ASSERT_TRUE(spinUntil([&] { return count("failed:") > 0; }));
  EXPECT_EQ(last("failed:"), "failed:Modo de laboratorio indisponivel|O modo Local Lab aceita somente o IPv4 "
                             "privado do console na LAN do Gateway.");
  // With the fixture's usual host the launch gets one step further, to the progress text, and then
  // fails because the activation itself is unavailable.
  service->script(redeemRoute(), {json(200, sessionBody())});
  events.clear();
  pushKey();
  request();
  ASSERT_TRUE(spinUntil([&] { return count("failed:") > 0; }));
  EXPECT_EQ(events, (QStringList{"progress:Preparando a conexão local...",
                                 "failed:Falha ao ativar a rede|O modo Local Lab nao esta disponivel nesta build."}));
  EXPECT_EQ(scripted_transport::record().requests.size(), 2u);  // two key preparations, no connect
}

}  // namespace
