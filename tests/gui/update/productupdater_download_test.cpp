// The updater's download half: every faulty answer of the scripted service, resumes, the
// verified cache and the free-space rule.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QThread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <unistd.h>

#include "productupdatelocations.h"
#include "updater_fixture.h"

namespace {

// Runs the updater's download against a scripted service and checks the message, the part file and
// the final file after each answer. The fixture first gets a signed catalog accepted, because the
// destination names come from it; a test then scripts the artifact's path, starts a fetch and
// reads the recorded signals. Interrupted transfers must leave a part file that the next fetch
// continues, while content with a wrong digest must leave nothing. The last test repeats a resume
// against a real nginx, whose log shows the request as sent.
const char kInterrupted[] = "Download interrompido. Tente novamente para retomar.";
const char kRefusedServer[] = "Servidor recusou o download seguro.";
const char kBadResume[] = "Retomada de download invalida.";
const char kEncoding[] = "Codificacao de download inesperada.";
const char kSize[] = "Tamanho incorreto ou espaco insuficiente.";
const char kTampered[] = "Arquivo adulterado ou corrompido. Download descartado.";

QByteArray Content(int size) {
  QByteArray c(size, '\0');
  // The pattern repeats only every 251 bytes: it begins 7, 138, 18, and offset 1000 falls at
  // position 247 of the cycle. Bytes joined at a wrong offset therefore don't match the expected
  // content.
  for (int i = 0; i < size; ++i) c[i] = static_cast<char>((i * 131 + 7) % 251);
  return c;
}

// Starts each test with catalog 7 accepted and no artifact fetched. The updater is declared last,
// so it is destroyed before the service it talks to.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.started());
    root_ = ProductUpdateCacheRoot(service_.trust());
    artifact_ = service_.artifactJson("app", "0.6.18", content_);
    service_.serveArtifact(artifact_, content_);
    service_.setCatalog(service_.catalog(7, {artifact_}));
    updater_ = std::make_unique<ProductUpdater>(service_.trust(), root_, [] { return false; });
    vtest::Recorder rec(updater_.get());
    // The names below depend on this check: without an accepted catalog there is no artifact to
    // ask a destination for.
    updater_->check();
    ASSERT_TRUE(rec.waitTerminal());
    ASSERT_EQ(rec.out.catalogReady, 1);
    final_ = updater_->destination(updater_->artifact("app"));
    part_ = final_ + ".part";
    path_ = QUrl(artifact_["url"].toString()).path();
  }
  // Runs one download with a fresh recorder. The result of the wait isn't checked here, so a
  // timeout shows up as an empty outcome in the caller's expectations. The extra 30 ms let a stray
  // second signal arrive before the outcome is copied.
  vtest::Outcome Fetch() {
    vtest::Recorder rec(updater_.get());
    updater_->download("app");
    rec.waitTerminal();
    rec.spin(30);
    return rec.out;
  }
  fakewebapi::Response Answer(int status, const QByteArray &body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    fakewebapi::Response r;
    r.status = status;
    r.body = body.toStdString();
    r.content_type = "application/octet-stream";
    r.headers = std::move(headers);
    return r;
  }
  // The ASSERT lines leave only this helper; the calling test goes on after a failure.
  void ExpectReady(const vtest::Outcome &out) {
    ASSERT_TRUE(out.failed.isEmpty()) << out.failed.join(", ").toStdString();
    ASSERT_EQ(out.ready.size(), 1);
    EXPECT_EQ(out.ready[0].first, "app");
    EXPECT_EQ(out.ready[0].second, final_);
    EXPECT_EQ(vtest::ReadFile(final_), content_);
    EXPECT_FALSE(QFileInfo::exists(part_));
  }

  vtest::TempXdg xdg_;
  vtest::UpdateService service_;
  QByteArray content_ = Content(5000);
  QJsonObject artifact_;
  QString root_, final_, part_, path_;
  std::unique_ptr<ProductUpdater> updater_;
};

TEST_F(Download, WholeFileWithIdentityEncoding) {
  ExpectReady(Fetch());
  const auto requests = service_.requests(path_);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");
  EXPECT_EQ(requests[0].header("Range"), "");
}

TEST_F(Download, FaultyAnswers) {
  // The 4000 bytes from offset 1000 on are what a correct answer to "bytes=1000-" carries, so the
  // resumed rows are wrong only in their Content-Range.
  const QByteArray rest = content_.mid(1000);
  struct Row {
    const char *name;
    int prefix;  // bytes of a part file left before the request
    fakewebapi::Response answer;
    const char *message;
  } rows[] = {
      {"206 without a requested range", 0, Answer(206, content_, {{"Content-Range", "bytes 0-4999/5000"}}), kRefusedServer},
      {"206 with * as total", 1000, Answer(206, rest, {{"Content-Range", "bytes 1000-4999/*"}}), kBadResume},
      {"206 with another first byte", 1000, Answer(206, rest, {{"Content-Range", "bytes 1001-4999/5000"}}), kBadResume},
      {"206 with another last byte", 1000, Answer(206, rest, {{"Content-Range", "bytes 1000-4998/5000"}}), kBadResume},
      {"206 without Content-Range", 1000, Answer(206, rest), kBadResume},
      {"gzip", 0, Answer(200, content_, {{"Content-Encoding", "gzip"}}), kEncoding},
      {"Identity", 0, Answer(200, content_, {{"Content-Encoding", "Identity"}}), kEncoding},
      {"a longer body", 0, Answer(200, content_ + "x"), kSize},
      {"302", 0, Answer(302, "moved", {{"Location", "https://127.0.0.1:1/elsewhere"}}), kRefusedServer},
      {"404", 0, Answer(404, "missing"), kRefusedServer},
  };
  for (Row &row : rows) {
    SCOPED_TRACE(row.name);
    // An earlier row may have left a part file, which would turn the next request into a resume
    // and change the expected message.
    QFile::remove(part_);
    if (row.prefix > 0) {
      ASSERT_TRUE(vtest::WriteFile(part_, content_.left(row.prefix)));
    }
    service_.set(path_, row.answer);
    const vtest::Outcome out = Fetch();
    EXPECT_EQ(out.failed, QStringList{row.message});
    EXPECT_TRUE(out.ready.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(final_));
  }
  // A missing or empty encoding passes.
  QFile::remove(part_);
  // Lower-case "identity" passes, while the table's "Identity" was refused: the value is compared
  // with case.
  service_.set(path_, Answer(200, content_, {{"Content-Encoding", "identity"}}));
  ExpectReady(Fetch());
}

TEST_F(Download, ShortBodyThenResume) {
  fakewebapi::Response cut = Answer(200, content_);
  // The transfer breaks off after 3000 of 5000 bytes, and those 3000 must stay on disk.
  cut.cut_after = 3000;
  service_.set(path_, cut);
  EXPECT_EQ(Fetch().failed, QStringList{kInterrupted});
  EXPECT_EQ(vtest::ReadFile(part_), content_.left(3000));
  fakewebapi::Response closed = Answer(200, content_);
  // This try fails before a single byte arrives. It must not empty the part file it meant to
  // continue.
  closed.close_without_answer = true;
  service_.set(path_, closed);
  EXPECT_EQ(Fetch().failed, QStringList{kInterrupted});
  EXPECT_EQ(vtest::ReadFile(part_), content_.left(3000));  // the part file survives

  service_.unset(path_);  // back to the file server, which honours ranges
  ExpectReady(Fetch());
  // The third request continues at the length of the part file, 3000.
  EXPECT_EQ(service_.requests(path_).back().header("Range"), "bytes=3000-");
}

TEST_F(Download, ResumesAtTheRightOffset) {
  ASSERT_TRUE(QDir().mkpath(root_));
  ASSERT_TRUE(vtest::WriteFile(part_, content_.left(1000)));
  const vtest::Outcome out = Fetch();
  ExpectReady(out);
  const auto requests = service_.requests(path_);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=1000-");
  EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");
  ASSERT_FALSE(out.progress.isEmpty());
  // Progress counts the whole file, prefix included. The first report is thus above 1000 out of
  // 5000, not a small number out of the remaining 4000.
  EXPECT_GT(out.progress.front().first, 1000);
  EXPECT_EQ(out.progress.front().second, 5000);
  EXPECT_EQ(out.progress.back().first, 5000);
}

TEST_F(Download, FullLengthPartFileAndWholeAnswersStartAtZero) {
  ASSERT_TRUE(QDir().mkpath(root_));
  // A part file of full length leaves no byte to ask for, and its content is wrong. The fetch must
  // drop it and send no Range.
  ASSERT_TRUE(vtest::WriteFile(part_, QByteArray(5000, 'z')));
  ExpectReady(Fetch());
  EXPECT_EQ(service_.requests(path_).back().header("Range"), "");

  // With the final file in place, the next fetch would be answered from the cache without a
  // request.
  QFile::remove(final_);
  ASSERT_TRUE(vtest::WriteFile(part_, QByteArray(1000, 'y')));  // a wrong prefix, but answered whole
  // The request asks for bytes from 1000 on, but a 200 carries the whole file. The part file has
  // to restart at zero; appending would give 6000 bytes with a wrong start.
  service_.set(path_, Answer(200, content_));
  ExpectReady(Fetch());
  EXPECT_EQ(service_.requests(path_).back().header("Range"), "bytes=1000-");
}

TEST_F(Download, TamperedContentIsDiscarded) {
  QByteArray bad = content_;
  // Flips one bit of the last byte. The size is still 5000, so the transfer completes and only the
  // digest check can object.
  bad[4999] = bad[4999] ^ 1;
  service_.set(path_, Answer(200, bad));
  EXPECT_EQ(Fetch().failed, QStringList{kTampered});
  // Unlike an interrupted transfer, this one leaves no part file, so no later fetch can build on
  // the bad bytes.
  EXPECT_FALSE(QFileInfo::exists(part_));
  EXPECT_FALSE(QFileInfo::exists(final_));
}

TEST_F(Download, VerifiedCache) {
  ExpectReady(Fetch());
  const size_t before = service_.count(path_);
  ExpectReady(Fetch());  // verified on the pool, no request
  EXPECT_EQ(service_.count(path_), before);
  EXPECT_EQ(updater_->verifiedCache("app"), final_);
  EXPECT_EQ(updater_->verifiedCache("lavapipe"), "");

  // A damaged final file is deleted and fetched again, resuming from the part file.
  ASSERT_TRUE(vtest::WriteFile(final_, QByteArray(5000, 'q')));
  ASSERT_TRUE(vtest::WriteFile(part_, content_.left(1000)));
  EXPECT_EQ(updater_->verifiedCache("app"), "");
  ExpectReady(Fetch());
  EXPECT_EQ(service_.requests(path_).back().header("Range"), "bytes=1000-");

  // Expired: no download, even of the cached file, but the cache still answers.
  updater_->setUtcClock([] { return QDateTime::currentDateTimeUtc().addDays(8); });
  const vtest::Outcome expired = Fetch();
  EXPECT_EQ(expired.failed, QStringList{"Consulte um catalogo atual antes de baixar."});
  EXPECT_EQ(updater_->verifiedCache("app"), final_);
  updater_->setUtcClock(nullptr);
  vtest::Recorder rec(updater_.get());
  // The catalog holds only "app". An id it doesn't hold gets the same message as an expired
  // catalog.
  updater_->download("lavapipe");
  rec.waitTerminal();
  EXPECT_EQ(rec.out.failed, QStringList{"Consulte um catalogo atual antes de baixar."});
}

TEST_F(Download, CheckAndDownloadIgnoredWhileATransferRuns) {
  fakewebapi::Response slow = Answer(200, content_);
  // The delay keeps the transfer open while the calls below arrive.
  slow.delay_ms = 500;
  service_.set(path_, slow);
  vtest::Recorder rec(updater_.get());
  updater_->download("app");
  // The updater is busy as soon as download() returns, before the event loop runs again. The two
  // calls below rely on that.
  ASSERT_TRUE(updater_->busy());
  const size_t checks = service_.count("/api/client/catalogs/stable");
  updater_->check();
  updater_->download("app");
  rec.waitTerminal();
  // Gives a call that was queued instead of ignored time to show itself as a second signal or
  // request.
  rec.spin(200);
  EXPECT_EQ(rec.out.ready.size(), 1);
  EXPECT_EQ(rec.out.terminal(), 1);
  EXPECT_EQ(service_.count("/api/client/catalogs/stable"), checks);
  EXPECT_EQ(service_.count(path_), 1u);
}

TEST_F(Download, CancelDuringTheDigestCheck) {
  // Puts the file in the cache, so the next download starts with a digest check rather than a
  // request.
  ExpectReady(Fetch());
  vtest::Recorder rec(updater_.get());
  updater_->download("app");
  EXPECT_TRUE(updater_->busy());
  updater_->check();  // ignored while the digest check runs
  updater_->cancel();
  // The check may still finish on its pool thread after the cancel. The wait gives its late result
  // time to arrive, and it must not add a second terminal signal.
  rec.spin(500);
  EXPECT_EQ(rec.out.canceled, 1);
  EXPECT_EQ(rec.out.terminal(), 1);
  // Canceling the check must not cost the user the file that was being checked.
  EXPECT_EQ(vtest::ReadFile(final_), content_);
}

TEST_F(Download, FinalNameTakenBeforeTheRename) {
  vtest::Recorder rec(updater_.get());
  // Plants a file at the final name when the last bytes are reported, after the start of the
  // download and before the rename. The connection has to be made before download() so that no
  // report is missed.
  QObject::connect(updater_.get(), &ProductUpdater::progress, [this](qlonglong received, qlonglong total) {
    if (received == total) vtest::WriteFile(final_, "planted");
  });
  updater_->download("app");
  rec.waitTerminal();
  EXPECT_EQ(rec.out.failed, QStringList{"Nao foi possivel ativar o arquivo verificado."});
  // The fetched bytes stay in the part file, and the planted file is not overwritten.
  EXPECT_EQ(vtest::ReadFile(part_), content_);
  EXPECT_EQ(vtest::ReadFile(final_), "planted");
}

TEST_F(Download, FreeSpaceRule) {
  if (geteuid() != 0) {
    if (qgetenv("CI") == "true") FAIL() << "needs root in CI";
    GTEST_SKIP() << "mounting a tmpfs needs root";
  }
  // A small file system of its own makes the free space predictable. The mount hides the catalog
  // files that SetUp stored in this directory, so a catalog has to be stored again below.
  ASSERT_EQ(::mount("tmpfs", QFile::encodeName(root_).constData(), "tmpfs", 0, "size=80m,mode=0700"), 0);
  // Also runs when an ASSERT leaves the test early, and before the fixture's members are
  // destroyed. MNT_DETACH lets the unmount succeed even if a file there is still open.
  struct Unmount {
    QByteArray at;
    ~Unmount() { ::umount2(at.constData(), MNT_DETACH); }
  } unmount{QFile::encodeName(root_)};
  // The stored catalog takes its blocks first; later catalogs of the same size reuse them.
  auto accept = [&](qint64 sequence, qint64 size) {
    QJsonObject a = artifact_;
    a["size"] = size;
    service_.setCatalog(service_.catalog(sequence, {a}));
    vtest::Recorder rec(updater_.get());
    updater_->check();
    return rec.waitTerminal() && rec.out.catalogReady == 1;
  };
  // An eight-digit size makes this catalog about as long as the later ones. The free space
  // measured next then still holds when they replace it.
  ASSERT_TRUE(accept(8, 10000000));
  const qint64 available = QStorageInfo(root_).bytesAvailable();
  // The artifact may use all the space except 67,108,864 bytes. With 80,000,000 bytes available,
  // 12,891,136 would be the largest size that fits.
  const qint64 fits = available - 67108864;
  ASSERT_GT(fits, 1000000);
  for (qint64 size : {fits, fits + 1}) {
    SCOPED_TRACE(size);
    QJsonObject a = artifact_;
    a["size"] = size;
    // Gives sequence 9 for the size that fits and 10 for one byte more, each above the catalog
    // accepted before it.
    service_.setCatalog(service_.catalog(9 + size - fits, {a}));
    vtest::Recorder rec(updater_.get());
    updater_->check();
    ASSERT_TRUE(rec.waitTerminal());
    ASSERT_EQ(rec.out.catalogReady, 1);
    const size_t before = service_.count(path_);
    // The sizes are invented, so no download could complete. The 404 ends the attempt; what counts
    // is whether a request was made at all.
    service_.set(path_, Answer(404, "none"));
    const vtest::Outcome out = Fetch();
    if (size == fits) {
      EXPECT_EQ(service_.count(path_), before + 1);
      // value(0) yields an empty string for an empty list, so a missing failure doesn't read past
      // the end.
      EXPECT_NE(out.failed.value(0), "Espaco insuficiente para baixar a atualizacao.");
    } else {
      // The refusal comes before any request is sent.
      EXPECT_EQ(service_.count(path_), before);
      EXPECT_EQ(out.failed, QStringList{"Espaco insuficiente para baixar a atualizacao."});
    }
    QFile::remove(part_);
  }
}

}  // namespace

namespace {

// A free loopback port (bound once and released).
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  // Port 0 from the zeroed address asks the kernel to choose a port, and getsockname writes the
  // choice back into addr. If either call fails, the result stays -1.
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// The resume path seen from outside: nginx serves the real artifact file over TLS and logs
// status, Range and Accept-Encoding of every request.
TEST(DownloadFromNginx, ResumesWithARangeRequest) {
  if (QStandardPaths::findExecutable("nginx", {"/usr/sbin", "/usr/bin"}).isEmpty()) {
    if (qgetenv("CI") == "true") FAIL() << "nginx-light missing";
    GTEST_SKIP() << "nginx-light is not installed (scripts/setup)";
  }
  vtest::TempXdg xdg;
  vtest::UpdateService service;  // the catalog
  ASSERT_TRUE(service.started());
  const QString dir = xdg.path() + "/nginx";
  ASSERT_TRUE(QDir().mkpath(dir + "/www"));
  // The URL names an IP address, so the certificate needs it as an IP entry in subjectAltName to
  // pass the TLS host check.
  ASSERT_EQ(vtest::Run("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                   "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                   "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem"}),
            0);
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  // Adds to the default authorities instead of replacing them, so those already set stay valid.
  // This has to happen before the updater makes its connections.
  config.addCaCertificates(QSslCertificate::fromPath(dir + "/cert.pem"));
  QSslConfiguration::setDefaultConfiguration(config);
  const int port = FreePort();
  ASSERT_GT(port, 0);
  const QString origin = QString("https://127.0.0.1:%1").arg(port);
  const QByteArray content = Content(200000);
  const QJsonObject artifact = vtest::ArtifactJson("app", "0.6.18", content, origin);
  const QString path = QUrl(artifact["url"].toString()).path();
  // nginx maps a URL path straight below its root, so the artifact is stored under the same path
  // as in its URL.
  ASSERT_TRUE(QDir().mkpath(dir + "/www" + QFileInfo(path).path()));
  ASSERT_TRUE(vtest::WriteFile(dir + "/www" + path, content));
  // %1 is the working directory and %2 the port. With "daemon off" and "master_process off" the
  // server stays the one process that QProcess started, so stopping that process stops nginx. The
  // log format is matched to the letter at the end of the test.
  const QString conf = QString(R"(daemon off;
master_process off;
pid %1/nginx.pid;
error_log %1/error.log;
events { worker_connections 16; }
http {
  log_format vantro '$status "$http_range" "$http_accept_encoding"';
  access_log %1/access.log vantro;
  client_body_temp_path %1/body;
  proxy_temp_path %1/proxy;
  server {
    listen 127.0.0.1:%2 ssl;
    ssl_certificate %1/cert.pem;
    ssl_certificate_key %1/key.pem;
    root %1/www;
  }
}
)").arg(dir).arg(port);
  ASSERT_TRUE(vtest::WriteFile(dir + "/nginx.conf", conf.toUtf8()));
  QProcess nginx;
  nginx.setProcessChannelMode(QProcess::ForwardedChannels);
  nginx.start("nginx", {"-c", dir + "/nginx.conf", "-p", dir});
  ASSERT_TRUE(nginx.waitForStarted(10000));
  // Declared after the process, so it is destroyed first and still finds a valid QProcess, also
  // when an ASSERT returns early.
  vtest::StopOnExit stopNginx(nginx);
  // A started process may not be listening yet. The pid file serves as the sign, awaited for at
  // most 100 times 20 ms, or 2 seconds.
  for (int i = 0; i < 100 && !QFileInfo::exists(dir + "/nginx.pid"); ++i) QThread::msleep(20);

  ProductUpdateTrust trust = service.trust();
  // The catalog still comes from the fake service, but artifacts are now allowed from the nginx
  // origin alone.
  trust.artifactOrigins = {origin};
  service.setCatalog(vtest::SignedEnvelope(vtest::PayloadJson(7, {artifact}, QDateTime::currentDateTimeUtc())));
  const QString root = ProductUpdateCacheRoot(trust);
  ProductUpdater updater(trust, root, [] { return false; });
  vtest::Recorder rec(&updater);
  updater.check();
  ASSERT_TRUE(rec.waitTerminal());
  ASSERT_EQ(rec.out.catalogReady, 1);
  const QString final = updater.destination(updater.artifact("app"));
  ASSERT_TRUE(vtest::WriteFile(final + ".part", content.left(1000)));
  updater.download("app");
  // The same recorder already counted the check's catalogReady, so the download's result is the
  // second terminal signal.
  ASSERT_TRUE(rec.waitTerminal(2));
  ASSERT_EQ(rec.out.ready.size(), 1) << rec.out.failed.join(", ").toStdString();
  EXPECT_FALSE(QFileInfo::exists(final + ".part"));
  QByteArray sum;
  // Takes the digest with an outside tool, independent of the Qt code. sha256sum prints 64 hex
  // digits and then the file name, hence left(64).
  ASSERT_EQ(vtest::Run("sha256sum", {final}, &sum), 0);
  EXPECT_EQ(sum.left(64), artifact["sha256"].toString().toLatin1());
  // Comparing the whole log shows that there was exactly one request and that nginx answered it
  // with 206.
  EXPECT_EQ(vtest::ReadFile(dir + "/access.log"), "206 \"bytes=1000-\" \"identity\"\n");
}

}  // namespace
