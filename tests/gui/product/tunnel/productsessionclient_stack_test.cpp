// The session client against the local stack as a user starts it (tests/tools/vantro-stack):
// the client runs in the stack's client namespace and redeems the stack's launch link with the
// stand-alone session service; the service lets the client's key into the wireguard-go gateway
// and signs its tunnel authorization, and the tunnel reaches vantro-console behind the gateway.
// Needs root and namespaces: skipped with a message outside CI when they are missing, failed in CI.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "harness/netns_harness.h"
#include "manual_time_source.h"
#include "productsessionclient.h"

namespace {

// The stack script as a child process, its output in a file; SIGTERM ends it.
class Stack {
 public:
  ~Stack() { stop(); }

  // Starts the stack and waits (60 s at most) for "stack ready"; false with its output in *err.
  bool start(std::string *err) {
    char tmpl[] = "/tmp/vantro-stack-test-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) return false;
    out_path_ = tmpl;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fd, 1);
    posix_spawn_file_actions_adddup2(&fa, fd, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> argv{"/bin/bash", VANTRO_STACK_SCRIPT, "--console", VANTRO_CONSOLE_PROGRAM,
                                  "--service", VANTRO_SERVICE_PROGRAM, "--", "--size", "320x240", "--frames", "20"};
    std::vector<char *> args;
    for (std::string &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fd);
    if (rc != 0) return false;
    for (int i = 0; i < 600; ++i) {
      const std::string text = output();
      if (text.find("stack ready") != std::string::npos) {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
          const size_t eq = line.find('=');
          if (eq != std::string::npos && line.find(' ') > eq) settings_[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return true;
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(100000);
    }
    *err = output();
    return false;
  }

  // The stack's exit status after SIGTERM; -1 when it did not end within ten seconds.
  int stop() {
    if (pid_ < 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        unlink(out_path_.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(100000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }

  bool running() const { return pid_ >= 0; }
  std::string setting(const std::string &key) const {
    auto it = settings_.find(key);
    return it == settings_.end() ? std::string() : it->second;
  }
  std::string output() const {
    std::ifstream in(out_path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string service_log() const {
    std::ifstream in(setting("SERVICE_LOG"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  pid_t pid_ = -1;
  std::string out_path_;
  std::map<std::string, std::string> settings_;
};

// One session client in the stack's client namespace, trusting the service's certificate and
// sending to the service on the namespace's loopback.
class StackClient {
 public:
  explicit StackClient(const Stack &stack) : in_(stack.setting("CLIENT_NS")), app_(argc_, argv_) {
    QCoreApplication::setOrganizationName("Marlesk Games");
    QCoreApplication::setApplicationName("Vantro");
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "HOME"})
      qputenv(name, home_.path().toUtf8());
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(tls.caCertificates() +
                          QSslCertificate::fromPath(QString::fromStdString(stack.setting("SERVICE_CERT"))));
    QSslConfiguration::setDefaultConfiguration(tls);
    qputenv("QUORVEL_SESSION_API_URL", "https://127.0.0.1/api/client/sessions/redeem");
    time.wallUtc = QDateTime::currentDateTimeUtc();
    client_ = std::make_unique<ProductSessionClient>(ProductNetworkMode::WireGuardTunnel, &time, nullptr);
    QObject::connect(client_.get(), &ProductSessionClient::sessionReady,
                     [this](const ProductSessionInfo &info) { outcome = "ready"; ready = info; });
    QObject::connect(client_.get(), &ProductSessionClient::sessionFailed,
                     [this](const QString &title, const QString &text) { outcome = "failed:" + title + "|" + text; });
    QObject::connect(client_.get(), &ProductSessionClient::sessionEnded,
                     [this](const QString &title, const QString &text) { outcome = "ended:" + title + "|" + text; });
  }
  ~StackClient() {
    client_.reset();
    qunsetenv("QUORVEL_SESSION_API_URL");
  }
  bool inNamespace() const { return in_.ok(); }
  ProductSessionClient &client() { return *client_; }

  // The outcome of a request for the token, within 30 s. The client's own waits (the poll the
  // service asks for after the redeem) pass once they are the next thing due.
  QString request(const QString &token) {
    outcome.clear();
    client_->requestSession({QUrl(), token});
    QElapsedTimer timer;
    timer.start();
    while (outcome.isEmpty() && timer.elapsed() < 30000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      const std::vector<qint64> due = time.pendingDelays();
      if (!due.empty() && due.front() <= kShortWaitMs) time.advance(due.front());
    }
    return outcome;
  }
  QString waitOutcome(int ms = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (outcome.isEmpty() && timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return outcome;
  }
  // Runs the event loop until pred holds, at most ms.
  template <typename Pred>
  bool spin(Pred pred, int ms = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!pred() && timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return pred();
  }

  static constexpr qint64 kShortWaitMs = 250;
  product_test::ManualTimeSource time;
  QString outcome;
  ProductSessionInfo ready;

 private:
  // The application object and the network threads it starts live in the client namespace.
  vantro_harness::ScopedNetns in_;
  QTemporaryDir home_;
  int argc_ = 1;
  char name_[25] = "gui_product_tunnel_tests";
  char *argv_[2] = {name_, nullptr};
  QCoreApplication app_;
  std::unique_ptr<ProductSessionClient> client_;
};

QString tokenOf(const std::string &link) {
  return QUrlQuery(QUrl(QString::fromStdString(link))).queryItemValue("token");
}

class SessionStack : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!vantro_harness::HarnessAvailable(&why)) {
      if (vantro_harness::InCi()) FAIL() << "namespace harness unavailable: " << why;
      GTEST_SKIP() << "namespace harness unavailable: " << why;
    }
    if (std::string(VANTRO_TEST_SIGNING_KEY).empty()) GTEST_SKIP() << "this build verifies with a key of its own";
    ASSERT_TRUE(stack.start(&why)) << why;
  }
  void TearDown() override {
    if (stack.running()) {
      EXPECT_EQ(stack.stop(), 0) << stack.output();
    }
  }
  Stack stack;
};

TEST_F(SessionStack, LaunchLinkGivesASessionWhoseTunnelReachesTheConsole) {
  const QString token = tokenOf(stack.setting("LAUNCH_LINK"));
  ASSERT_FALSE(token.isEmpty()) << stack.output();
  StackClient c(stack);
  ASSERT_TRUE(c.inNamespace());
  ASSERT_EQ(c.request(token), "ready") << stack.service_log();
  EXPECT_EQ(c.ready.host.toStdString(), stack.setting("CONSOLE_ADDR"));
  EXPECT_EQ(c.ready.registKey.left(8), QByteArray("bdfa5669"));
  EXPECT_GT(c.ready.remainingMilliseconds, 3500000);
  // The reports reach the service; ending the session there ends it in the client.
  c.client().confirmConnected();
  for (const char *line : {": activity CONNECTING\n", ": activity CONNECTED\n", ": connected\n"})
    EXPECT_TRUE(c.spin([&] { return stack.service_log().find(line) != std::string::npos; })) << line << stack.service_log();
  c.outcome.clear();
  const auto end = vantro_harness::RunCommand(
      {"ip", "netns", "exec", stack.setting("CLIENT_NS"), "curl", "-sf", "-X", "POST", "https://api.vantro.invalid/stack/end"});
  ASSERT_EQ(end.status, 0) << end.out;
  c.time.advance(3000);  // the watch's next look
  EXPECT_EQ(c.waitOutcome(), "ended:Sessao encerrada|A sessao foi encerrada.");
  // A second session from the same link.
  EXPECT_EQ(c.request(token), "ready") << stack.service_log();
}

TEST_F(SessionStack, RefusedLinksFailWithTheServiceMessages) {
  StackClient c(stack);
  ASSERT_TRUE(c.inNamespace());
  const struct {
    const char *token;
    const char *outcome;
  } cases[] = {
      {"expired-launch-token-0000", "failed:Link expirado|Este link de acesso expirou. Gere um novo no portal."},
      {"refused-launch-token-0000", "failed:Acesso bloqueado|Seu acesso foi bloqueado."},
      {"unknown-launch-token-0000", "failed:Acesso indisponivel|Link de acesso desconhecido."},
  };
  for (const auto &k : cases) EXPECT_EQ(c.request(k.token), k.outcome) << k.token;
  // A service that takes the redeem and never answers: the client's reply time-out ends it.
  c.outcome.clear();
  c.client().requestSession({QUrl(), "silent-launch-token-00000"});
  ASSERT_TRUE(c.spin([&] { return stack.service_log().find("redeem: left unanswered\n") != std::string::npos; }))
      << stack.service_log();
  c.time.advance(10000);
  EXPECT_EQ(c.waitOutcome(5000), "failed:Falha de conexao|A API demorou para responder.");
  EXPECT_EQ(stack.service_log().find("session "), std::string::npos) << "no session may be made";
}

}  // namespace
