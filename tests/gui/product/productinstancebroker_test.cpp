/*
 * Checks how one running instance is found and how later starts hand their launch link, or a plain
 * request for focus, over to it. The link rule is tested first on its own, without any socket. The
 * socket tests then come in three kinds: two brokers in one process, a raw peer that sends broken
 * or foreign messages, and real processes of the small peer program that race, get killed or run
 * as another user. All socket tests share a fixture that points the runtime folder and login
 * session to temporary values through the environment, which must happen before a broker starts or
 * a server path is asked for.
 */
#include "productinstancebroker.h"
#include "productsessionrequest.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "gui/product/test_app.h"

namespace {

using product_test::spinFor;
using product_test::spinUntil;

// Makes a token of an exact length, for the limits of the link rule.
QString token(int length, QChar fill = QLatin1Char('a')) { return QString(length, fill); }

using product_test::inCi;

// Every test gets its own runtime folder and login session, so nothing outside it is touched.
class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    product_test::app();
    ASSERT_TRUE(runtime_.isValid());
    qputenv("XDG_RUNTIME_DIR", runtime_.path().toLocal8Bit());
    qputenv("XDG_SESSION_ID", "brokertest");
  }
  void TearDown() override {
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_SESSION_ID");
  }
  // The expected socket path: the runtime folder, then the fixed name with the login session as
  // its ending.
  QString socketPath() const { return runtime_.path() + "/MarleskGames.Vantro.brokertest"; }

  QTemporaryDir runtime_;
};

// A demo link needs a token of exactly 43 characters, an iniciar link one of 20 to 200. Scheme and
// host are matched without regard to case, and a dot in the token is refused while underscore and
// hyphen pass. Spaces around the token are not counted: two in front and one behind 30 letters
// leave 30.
TEST(LaunchLinkRule, TableOfLinks) {
  struct Row {
    QString link;
    bool valid;
  };
  const std::vector<Row> rows = {
      {"quorvel://DEMO?token=" + token(43), true},
      {"quorvel://demo?token=" + token(42), false},
      {"quorvel://demo?token=" + token(44), false},
      {"quorvel://iniciar?token=" + token(20), true},
      {"quorvel://iniciar?token=" + token(200), true},
      {"quorvel://iniciar?token=" + token(19), false},
      {"quorvel://iniciar?token=" + token(201), false},
      {"quorvel://iniciar?token=%20%20" + token(30) + "%20", true},
      {"quorvel://iniciar?token=" + token(20) + ".b", false},
      {"quorvel://iniciar?token=Ab_-09" + token(20, 'Z'), true},
      {"QUORVEL://iniciar?token=" + token(20), true},
      {"quorvel://INICIAR?token=" + token(20), true},
      {"quorvel://outro?token=" + token(20), false},
      {"quorvel://iniciar", false},
      {"quorvel://iniciar?tok=" + token(20), false},
      {"https://iniciar?token=" + token(20), false},
      {"quorvel://ini%20ciar?token=" + token(20), false},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(ProductInstanceBroker::isValidLaunchUrl(QUrl(row.link, QUrl::TolerantMode)), row.valid)
        << row.link.toStdString();
  }
  // The bracket that is never closed makes the host unreadable, so QUrl itself is invalid although
  // scheme and token look right. The rule must refuse that as well as an empty URL.
  QUrl invalid(QStringLiteral("quorvel://[bad?token=") + token(20));
  EXPECT_FALSE(invalid.isValid());
  EXPECT_FALSE(ProductInstanceBroker::isValidLaunchUrl(invalid));
  EXPECT_FALSE(ProductInstanceBroker::isValidLaunchUrl(QUrl()));
}

// The request keeps the link as it came, with its encoded spaces, and trims just the token: 1 + 25
// + 2 characters become 25. A link without a token gives an empty one.
TEST(LaunchLinkRule, RequestCarriesTheTrimmedToken) {
  const QUrl link("quorvel://iniciar?token=%20" + token(25) + "%20%20", QUrl::TolerantMode);
  const ProductSessionRequest request = productSessionRequestFromUrl(link);
  EXPECT_EQ(request.url, link);
  EXPECT_EQ(request.token, token(25));
  EXPECT_TRUE(productSessionRequestFromUrl(QUrl("quorvel://iniciar")).token.isEmpty());
}

TEST_F(BrokerTest, ServerNameFollowsTheLoginSession) {
  EXPECT_EQ(ProductInstanceBroker::serverName(), "MarleskGames.Vantro.brokertest");
  EXPECT_EQ(ProductInstanceBroker::serverPath(), socketPath());
  // A value that could leave the runtime folder is not taken as a session name.
  qputenv("XDG_SESSION_ID", "../x");
  // With the slash kept, the name would point to a place outside the runtime folder.
  EXPECT_FALSE(ProductInstanceBroker::serverName().contains('/'));
}

// Without a runtime directory the socket goes into a folder under the temporary directory that
// carries the user's number. Asking for the path already creates it.
TEST_F(BrokerTest, PrivateFolderWithoutRuntimeDirectory) {
  QTemporaryDir tmp;
  qunsetenv("XDG_RUNTIME_DIR");
  qputenv("TMPDIR", tmp.path().toLocal8Bit());
  const QString dir = tmp.path() + "/vantro-runtime-" + QString::number(getuid());
  EXPECT_EQ(ProductInstanceBroker::serverPath(), dir + "/MarleskGames.Vantro.brokertest");
  // lstat looks at the entry itself and does not follow a symbolic link, so the mode checked is
  // that of the folder. 0700 keeps other users out.
  struct stat st {};
  ASSERT_EQ(lstat(QFile::encodeName(dir).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder others may enter is not used.
  ASSERT_EQ(chmod(QFile::encodeName(dir).constData(), 0755), 0);
  // With mode 0755 the path comes back empty, and a start then neither listens nor forwards but
  // reports Unavailable.
  EXPECT_TRUE(ProductInstanceBroker::serverPath().isEmpty());
  ProductInstanceBroker broker;
  EXPECT_EQ(broker.startOrForward(QUrl()), ProductInstanceBroker::Unavailable);
  qunsetenv("TMPDIR");
}

// Both ends share one thread, so the first broker receives the message just when the event loop
// runs; that is why each check spins. An empty link is sent as a request for focus and must not
// add a launch.
TEST_F(BrokerTest, ForwardAndReceiveInOneProcess) {
  ProductInstanceBroker instance;
  ASSERT_EQ(instance.startOrForward(QUrl()), ProductInstanceBroker::Listening);
  QSignalSpy launches(&instance, &ProductInstanceBroker::launchRequested);
  QSignalSpy focus(&instance, &ProductInstanceBroker::activationRequested);
  const QUrl link("quorvel://iniciar?token=" + token(30));
  ProductInstanceBroker second;
  EXPECT_EQ(second.startOrForward(link), ProductInstanceBroker::Forwarded);
  ASSERT_TRUE(spinUntil([&] { return launches.size() == 1; }));
  EXPECT_EQ(launches.at(0).at(0).toUrl(), link);
  EXPECT_TRUE(second.forward(QUrl()));
  ASSERT_TRUE(spinUntil([&] { return focus.size() == 1; }));
  EXPECT_EQ(launches.size(), 1);
}

// A plain local server takes the instance's place. The token of 5 characters is too short, and the
// link must be refused before a connection is even opened, so nothing may be pending on the
// server.
TEST_F(BrokerTest, InvalidLinkIsNeverWritten) {
  QLocalServer raw;
  ASSERT_TRUE(raw.listen(socketPath()));
  ProductInstanceBroker broker;
  EXPECT_FALSE(broker.forward(QUrl("quorvel://iniciar?token=" + token(5))));
  spinFor(50);
  EXPECT_FALSE(raw.hasPendingConnections());
}

// Raw peers write what they like: split messages, oversized ones, foreign types and versions.
class RawPeerTest : public BrokerTest {
 protected:
  // The base SetUp has to come first, as it sets the environment from which the broker takes its
  // socket path.
  void SetUp() override {
    BrokerTest::SetUp();
    broker_ = std::make_unique<ProductInstanceBroker>();
    ASSERT_EQ(broker_->startOrForward(QUrl()), ProductInstanceBroker::Listening);
    launches_ = std::make_unique<QSignalSpy>(broker_.get(), &ProductInstanceBroker::launchRequested);
    focus_ = std::make_unique<QSignalSpy>(broker_.get(), &ProductInstanceBroker::activationRequested);
  }
  // socat between its standard streams and the instance socket.
  void startSocat() {
    socat_.setProgram("socat");
    socat_.setArguments({"-", "UNIX-CONNECT:" + socketPath()});
    socat_.start();
    ASSERT_TRUE(socat_.waitForStarted());
  }
  // True once socat has ended within the given time. It ends when the instance closes the
  // connection, which is how the tests notice a disconnect.
  bool socatEnded(int ms) {
    return spinUntil([&] { return socat_.state() == QProcess::NotRunning; }, ms);
  }
  // Counts both signals together, so that a zero rules out any reaction to a message.
  int emitted() const { return launches_->size() + focus_->size(); }

  std::unique_ptr<ProductInstanceBroker> broker_;
  std::unique_ptr<QSignalSpy> launches_, focus_;
  QProcess socat_;
};

TEST_F(RawPeerTest, MessageInTwoPartsIsAccepted) {
  startSocat();
  const QUrl link("quorvel://demo?token=" + token(43, 'Q'));
  const QByteArray message =
      QJsonDocument(QJsonObject{{"version", 1}, {"type", "launch"}, {"url", link.toString()}}).toJson(QJsonDocument::Compact);
  // The keys are written in sorted order, so the first 17 bytes are {"type":"launch", and cannot
  // be read as a whole message yet. The instance must keep them and wait for the rest.
  socat_.write(message.left(17));
  spinFor(100);
  EXPECT_EQ(emitted(), 0);
  socat_.write(message.mid(17));
  ASSERT_TRUE(spinUntil([&] { return launches_->size() == 1; }));
  EXPECT_EQ(launches_->at(0).at(0).toUrl(), link);
  EXPECT_TRUE(socatEnded(3000)) << "the instance disconnects after a version-1 message";
}

// Apart from its size this is a complete focus message, so the missing signal can come from
// nothing but the length.
TEST_F(RawPeerTest, OversizedMessageAbortsTheConnection) {
  startSocat();
  QByteArray message = R"({"version":1,"type":"focus","pad":")";
  // The filler makes up for the start and the 2 closing bytes, giving 4097 in all, one more than 4
  // KiB.
  message += QByteArray(4097 - message.size() - 2, 'x') + "\"}";
  ASSERT_EQ(message.size(), 4097);
  socat_.write(message);
  EXPECT_TRUE(socatEnded(3000));
  spinFor(50);
  EXPECT_EQ(emitted(), 0);
}

// The type is compared with regard to case, so Focus is unknown and ends the connection. A message
// of version 2 is not answered and not acted on, but the connection stays until the peer closes
// its side.
TEST_F(RawPeerTest, ForeignTypeDisconnectsAndOtherVersionWaits) {
  startSocat();
  socat_.write(R"({"version":1,"type":"Focus"})");
  EXPECT_TRUE(socatEnded(3000));
  EXPECT_EQ(emitted(), 0);

  startSocat();
  socat_.write(R"({"version":2,"type":"focus"})");
  EXPECT_FALSE(socatEnded(400)) << "another version keeps the connection";
  EXPECT_EQ(emitted(), 0);
  socat_.closeWriteChannel();
  EXPECT_TRUE(socatEnded(3000));
  EXPECT_EQ(emitted(), 0);
}

// Sends 120 streams, of which rounds 0, 4, 8 and so on, 30 in all, are valid. The fixed seed makes
// each run send the same bytes, so a failure can be repeated.
TEST_F(RawPeerTest, RandomStreamsEmitOnlyForValidMessages) {
  QRandomGenerator rng(54);
  const QByteArray valid = R"({"version":1,"type":"focus"})";
  int expected = 0;
  for (int round = 0; round < 120; ++round) {
    QByteArray stream;
    const bool sendValid = round % 4 == 0;
    if (sendValid) {
      stream = valid;
      ++expected;
    } else {
      stream.resize(static_cast<qsizetype>(rng.bounded(1, 5000)));
      for (char &c : stream) c = static_cast<char>(rng.bounded(256));
      // Now and then a JSON-looking start, so the parser gets past the first byte.
      if (round % 4 == 1) stream.prepend(R"({"version":1,"type":)");
    }
    QLocalSocket client;
    client.connectToServer(socketPath());
    ASSERT_TRUE(client.waitForConnected(1000));
    qsizetype at = 0;
    // The instance may drop the connection in the middle of a bad stream, and the loop then stops
    // writing. Pieces of 1 to 699 bytes make messages arrive split at varying places.
    while (at < stream.size() && client.state() == QLocalSocket::ConnectedState) {
      const qsizetype part = std::min<qsizetype>(stream.size() - at, rng.bounded(1, 700));
      client.write(stream.mid(at, part));
      client.flush();
      at += part;
      spinFor(1);
    }
    if (sendValid) {
      // Waits for the signal before the abort below, which could otherwise discard a valid message
      // that has not been read yet.
      ASSERT_TRUE(spinUntil([&] { return focus_->size() == expected; }));
    }
    client.abort();
    spinFor(2);
  }
  spinFor(50);
  EXPECT_EQ(focus_->size(), expected);
  EXPECT_EQ(launches_->size(), 0);
}

// The broker as two real processes of a small program.
class BrokerProcessTest : public BrokerTest {
 protected:
  struct Peer {
    std::unique_ptr<QProcess> process;
    int result = -1;
    QByteArray output;
  };

  // The peer gets its folder and session through its own environment, so peers of different
  // sessions can run side by side. A startAt of 0 leaves the variable out, and the peer starts at
  // once.
  std::unique_ptr<QProcess> startPeer(const QString &link, const QString &session, qint64 startAt = 0) {
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime_.path());
    env.insert("XDG_SESSION_ID", session);
    if (startAt) env.insert("VANTRO_TEST_START_AT", QString::number(startAt));
    process->setProcessEnvironment(env);
    process->setProgram(VANTRO_BROKER_PEER);
    if (!link.isEmpty()) process->setArguments({link});
    process->start();
    return process;
  }

  // Waits for the "result=N" line; -1 on none.
  int resultOf(QProcess &process, int ms = 10000) {
    // Stops waiting as well when the process ends, because a forwarding peer prints its line and
    // exits. Its output can still be read after that.
    if (!spinUntil([&] { return process.canReadLine() || process.state() == QProcess::NotRunning; }, ms)) return -1;
    const QByteArray line = process.readLine().trimmed();
    if (!line.startsWith("result=")) return -1;
    return line.mid(7).toInt();
  }

  // Reading takes the output away from the process, so it is gathered in seen. Passing the same
  // array again finds text that came in together with an earlier match.
  bool outputContains(QProcess &process, const QByteArray &text, QByteArray *seen, int ms = 5000) {
    return spinUntil([&] {
      *seen += process.readAll();
      return seen->contains(text);
    }, ms);
  }

  // A listening peer ends when its standard input closes; one that does not within 5 seconds is
  // killed.
  void stop(QProcess &process) {
    process.closeWriteChannel();
    if (!process.waitForFinished(5000)) process.kill();
    process.waitForFinished(2000);
  }
};

// In the peer's output 0 means it became the instance and 1 that it handed over. A peer that does
// not listen returns the same number as its exit code.
TEST_F(BrokerProcessTest, SecondStartHandsOverLinkOrFocus) {
  auto first = startPeer({}, "one");
  ASSERT_EQ(resultOf(*first), 0);
  const QString link = "quorvel://iniciar?token=" + token(40, 'k');
  auto second = startPeer(link, "one");
  EXPECT_EQ(resultOf(*second), 1);
  QByteArray seen;
  EXPECT_TRUE(outputContains(*first, "launch " + link.toUtf8(), &seen)) << seen.constData();
  auto third = startPeer({}, "one");
  EXPECT_EQ(resultOf(*third), 1);
  EXPECT_TRUE(outputContains(*first, "activation", &seen)) << seen.constData();
  second->waitForFinished(3000);
  EXPECT_EQ(second->exitCode(), 1);
  stop(*third);
  stop(*first);
}

// Both peers share the runtime folder and differ just in the session, so each must find its own
// socket name free and listen.
TEST_F(BrokerProcessTest, LoginSessionsDoNotSeeEachOther) {
  auto first = startPeer({}, "one");
  auto second = startPeer({}, "two");
  EXPECT_EQ(resultOf(*first), 0);
  EXPECT_EQ(resultOf(*second), 0);
  stop(*first);
  stop(*second);
}

TEST_F(BrokerProcessTest, SimultaneousStartsMakeOneInstancePerPair) {
  constexpr int kPairs = 20;
  // The start lies 2.5 seconds ahead so that all 40 processes can be up and waiting by then. The
  // peer ignores a wait of 10 seconds or more, so this must stay below that.
  const qint64 startAt = QDateTime::currentMSecsSinceEpoch() + 2500;
  std::vector<std::unique_ptr<QProcess>> peers;
  for (int pair = 0; pair < kPairs; ++pair) {
    for (int side = 0; side < 2; ++side) peers.push_back(startPeer({}, "pair" + QString::number(pair), startAt));
  }
  for (int pair = 0; pair < kPairs; ++pair) {
    // The two sides of a pair sit next to each other: pair 3 is at 6 and 7. One must answer 0 and
    // the other 1, so two instances, two forwards or a missing answer all fail.
    const int a = resultOf(*peers[2 * pair]);
    const int b = resultOf(*peers[2 * pair + 1]);
    EXPECT_EQ((a == 0) + (b == 0), 1) << "pair " << pair << ": " << a << " and " << b;
    EXPECT_EQ((a == 1) + (b == 1), 1) << "pair " << pair << ": " << a << " and " << b;
  }
  for (auto &peer : peers) stop(*peer);
}

// A killed instance cannot remove its socket file. The next start must see that nobody answers
// there and take the place over, and the third start shows that the new socket really accepts a
// hand-over.
TEST_F(BrokerProcessTest, StartAfterKilledInstanceListens) {
  auto first = startPeer({}, "one");
  ASSERT_EQ(resultOf(*first), 0);
  ::kill(static_cast<pid_t>(first->processId()), SIGKILL);
  // The process must be gone before the next start, or that one could still reach it.
  first->waitForFinished(3000);
  ASSERT_TRUE(QFile::exists(runtime_.path() + "/MarleskGames.Vantro.one")) << "the socket file stays behind";
  auto second = startPeer({}, "one");
  EXPECT_EQ(resultOf(*second), 0);
  auto third = startPeer({}, "one");
  EXPECT_EQ(resultOf(*third), 1);
  stop(*third);
  stop(*second);
}

// Another user in a runtime folder everybody may write.
TEST_F(BrokerProcessTest, PeersOfAnotherUserAreDropped) {
  // Running a peer as another user takes root. In CI the lack of it is a failure, so that the test
  // cannot be skipped there unnoticed.
  if (getuid() != 0) {
    if (inCi()) FAIL() << "needs root to run a peer as another user";
    GTEST_SKIP() << "needs root to run a peer as another user";
  }
  // Lets the other user create a socket in this folder, which the temporary directory's own mode
  // would prevent.
  ASSERT_EQ(chmod(QFile::encodeName(runtime_.path()).constData(), 0777), 0);
  const QString path = runtime_.path() + "/MarleskGames.Vantro.one";
  QProcess intruder;
  // The foreign listener takes the instance's path first. It copies what it receives to its
  // output, which must stay empty, and unlink-close=0 leaves the socket file in place when it
  // ends.
  intruder.start("runuser", {"-u", "nobody", "--", "socat", "-u", "UNIX-LISTEN:" + path + ",unlink-close=0", "-"});
  ASSERT_TRUE(spinUntil([&] { return QFile::exists(path); }, 5000));

  // The start carries a link, so there is something that would be sent if the foreign listener
  // were taken for the instance.
  auto first = startPeer("quorvel://iniciar?token=" + token(30), "one");
  EXPECT_EQ(resultOf(*first), 0) << "the start becomes the instance itself";
  intruder.waitForFinished(3000);
  EXPECT_TRUE(intruder.readAllStandardOutput().isEmpty()) << "the foreign listener received bytes";

  // The same user's connection, had the socket been opened to everybody, is still dropped.
  ASSERT_EQ(chmod(QFile::encodeName(path).constData(), 0777), 0);
  // The mode no longer stops this connection, so it has to be the check of the peer's user that
  // drops it. The message itself is a valid focus request, and no activation may follow.
  QProcess visitor;
  visitor.start("runuser", {"-u", "nobody", "--", "socat", "-", "UNIX-CONNECT:" + path});
  ASSERT_TRUE(visitor.waitForStarted());
  visitor.write(R"({"version":1,"type":"focus"})");
  EXPECT_TRUE(spinUntil([&] { return visitor.state() == QProcess::NotRunning; }, 5000));
  QByteArray seen;
  EXPECT_FALSE(outputContains(*first, "activation", &seen, 300)) << seen.constData();
  stop(*first);
}

}  // namespace
