// The session client and the demo queue against the test service (vantro-service on loopback)
// serving certificates made here with openssl: one of a trusted authority for 127.0.0.1 is
// taken; an expired one, one for another host and one of an unknown authority are refused
// before a request reaches the service.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <memory>

#include "gui/scripted_transport.h"
#include "platform/foreground.h"
#include "platform/machine_id.h"
#include "productdemoqueue.h"
#include "productsessionclient.h"
#include "session_fixture.h"

using namespace product_test;

namespace {

constexpr char kLaunchToken[] = "launch-token-0123456789abcdef";
// A run of 43 letters, given both to the service as --demo-token and to the queue's bind(), so the
// two sides agree on it.
const QString kDemoToken = QString(43, QLatin1Char('q'));
constexpr char kClientKey[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Certificates of two authorities (one trusted by the client, one not) and the service's
// leaves, made with the openssl program in a temporary folder.
class Certificates {
 public:
  // Writes the config that leaf() passes to "openssl ca", then creates both authorities. The
  // relative paths in it (index.txt, serial, new_certs_dir) resolve because run() starts openssl
  // inside the temporary folder.
  bool make() {
    if (!dir_.isValid()) return false;
    QFile config(path("ca.cnf"));
    if (!config.open(QIODevice::WriteOnly)) return false;
    // copy_extensions=copy carries the subjectAltName from the request into the signed leaf.
    // Without it the leaf would name no address, and even the good case would fail the host check.
    config.write("[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\nserial=serial\nnew_certs_dir=.\n"
                 "default_md=sha256\npolicy=p\ncopy_extensions=copy\nunique_subject=no\n[p]\ncommonName=supplied\n");
    config.close();
    return authority("trusted") && authority("unknown");
  }
  // A leaf for the service signed by `issuer`, valid from `start` to `end` (openssl's
  // YYYYMMDDHHMMSSZ), naming `names` (subjectAltName text); the PEM file with the key in it.
  QString leaf(const QString &name, const QString &issuer, const QString &names, const QString &start,
               const QString &end) {
    // Each leaf starts from an empty index, so nothing issued earlier can affect it. The file must
    // still exist, because "openssl ca" will not run without its database.
    QFile::remove(path("index.txt"));
    QFile index(path("index.txt"));
    if (!index.open(QIODevice::WriteOnly)) return {};
    index.close();
    QFile serial(path("serial"));
    if (!serial.open(QIODevice::WriteOnly)) return {};
    // The serial file holds hexadecimal digits in pairs, hence the padding: the first leaf gets
    // "01", the sixteenth "10".
    serial.write(QByteArray::number(++serial_, 16).rightJustified(2, '0') + "\n");
    serial.close();
    // The first command makes the key and the signing request, the second signs it. "openssl ca"
    // does the signing because it takes explicit start and end dates, which a certificate that has
    // already expired needs. The output files are named after the leaf in the folder the
    // authorities share, so a leaf must not be called "trusted" or "unknown".
    if (!run({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
              "/CN=" + name, "-addext", "subjectAltName=" + names, "-keyout", name + ".key", "-out", name + ".csr"}) ||
        !run({"ca", "-batch", "-config", "ca.cnf", "-cert", issuer + ".pem", "-keyfile", issuer + ".key", "-in",
              name + ".csr", "-out", name + ".crt", "-notext", "-startdate", start, "-enddate", end}))
      return {};
    QFile out(path(name + ".pem"));
    if (!out.open(QIODevice::WriteOnly)) return {};
    for (const QString &part : {name + ".crt", name + ".key"}) {
      QFile in(path(part));
      if (!in.open(QIODevice::ReadOnly)) return {};
      out.write(in.readAll());
    }
    return path(name + ".pem");
  }
  QString path(const QString &name) const { return dir_.filePath(name); }

 private:
  // Makes a self-signed certificate and its key as name.pem and name.key, the two files leaf()
  // looks up from its issuer argument.
  bool authority(const QString &name) {
    return run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "3650",
                "-subj", "/CN=Vantro test authority " + name, "-keyout", name + ".key", "-out", name + ".pem"});
  }
  // Returns false if openssl cannot start, runs past 30 seconds or exits with a nonzero code. The
  // failure is recorded here with the merged output, so callers only pass the false on.
  bool run(const QStringList &args) {
    QProcess p;
    p.setWorkingDirectory(dir_.path());
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start("openssl", args);
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
      ADD_FAILURE() << "openssl " << args.join(' ').toStdString() << ": " << p.readAll().toStdString();
      return false;
    }
    return true;
  }
  // Deleted with this object, so paths handed out by path() and leaf() are good only while it
  // lives.
  QTemporaryDir dir_;
  int serial_ = 0;
};

// vantro-service on a free loopback port with the given certificate; stopped with the object.
class Service {
 public:
  // Port 0 lets the system pick a free port, so the address has to be read back from what the
  // service prints. Succeeds only when both the "ready" line and an "api" line have been seen.
  bool start(const QString &certificate) {
    service_.setProcessChannelMode(QProcess::MergedChannels);
    service_.start(VANTRO_SERVICE_PROGRAM,
                   {"--port", "0", "--certificate", certificate, "--token", kLaunchToken, "--demo-token", kDemoToken,
                    "--console-address", "10.66.0.1", "--client-address", "10.66.0.2", "--gateway-endpoint",
                    "127.0.0.1:51820", "--gateway-key", kClientKey});
    if (!service_.waitForStarted(5000)) return false;
    QElapsedTimer t;
    t.start();
    // Reads in slices of at most 100 ms, so the loop also notices the 30 second limit and a
    // service that exits early.
    while (!output_.contains("\nready\n") && t.elapsed() < 30000 && service_.state() == QProcess::Running) {
      service_.waitForReadyRead(100);
      output_ += QString::fromUtf8(service_.readAll());
    }
    const QRegularExpressionMatch api = QRegularExpression("^api (https://[^/]+)/", QRegularExpression::MultilineOption).match(output_);
    base_ = api.captured(1);
    return output_.contains("\nready\n") && !base_.isEmpty();
  }
  ~Service() {
    service_.terminate();
    if (!service_.waitForFinished(10000)) service_.kill();
  }
  QString base() const { return base_; }
  // Reading drains the process's buffer, so new text is appended to what start() collected.
  // Callers can poll this and still find earlier lines.
  QString output() {
    output_ += QString::fromUtf8(service_.readAll());
    return output_;
  }

 private:
  QProcess service_;
  QString output_, base_;
};

// Redirects process-wide settings for each test and puts them back in TearDown: the default TLS
// configuration, the machine id path, the foreground override and the endpoint variable.
class ServiceCertificate : public ::testing::Test {
 protected:
  void SetUp() override {
    sessionApp();
    ASSERT_TRUE(certificates.make());
    // The client trusts the first authority only, as it would a public one.
    saved = QSslConfiguration::defaultConfiguration();
    QSslConfiguration config = saved;
    // Replaces the whole list of authorities instead of adding to it, so a leaf signed by
    // "unknown" has no accepted issuer.
    config.setCaCertificates(QSslCertificate::fromPath(certificates.path("trusted.pem")));
    QSslConfiguration::setDefaultConfiguration(config);
    QFile id(certificates.path("machine-id"));
    ASSERT_TRUE(id.open(QIODevice::WriteOnly));
    id.write("0123456789abcdef0123456789abcdef\n");
    id.close();
    platform::set_machine_id_path(certificates.path("machine-id").toStdString());
    platform::set_foreground_for_tests(true);
    // qgetenv() returns an empty array for an unset variable as well as an empty one. This flag
    // lets TearDown tell them apart and unset or restore accordingly.
    hadEndpoint = qEnvironmentVariableIsSet("QUORVEL_SESSION_API_URL");
    savedEndpoint = qgetenv("QUORVEL_SESSION_API_URL");
  }
  void TearDown() override {
    QSslConfiguration::setDefaultConfiguration(saved);
    platform::set_machine_id_path("");
    platform::set_foreground_for_tests(std::nullopt);
    if (hadEndpoint)
      qputenv("QUORVEL_SESSION_API_URL", savedEndpoint);
    else
      qunsetenv("QUORVEL_SESSION_API_URL");
  }

  Certificates certificates;
  QSslConfiguration saved;
  ManualTimeSource time;
  bool hadEndpoint = false;
  QByteArray savedEndpoint;
};

// Each refused case differs from "good" in one property (end date, names or issuer), so a refusal
// can be traced to that property. Both clients run against the same service, and both the client's
// failure signal and the service's log are checked.
TEST_F(ServiceCertificate, OnlyAValidCertificateOfATrustedAuthorityForTheHostIsTaken) {
  const QString valid = "20200101000000Z", far = "20450101000000Z";
  const struct {
    const char *name;
    const char *issuer;
    const char *names;
    QString start, end;
    bool taken;
  } cases[] = {
      {"good", "trusted", "IP:127.0.0.1", valid, far, true},
      {"expired", "trusted", "IP:127.0.0.1", valid, "20210101000000Z", false},
      {"otherhost", "trusted", "DNS:service.vantro.invalid,IP:127.0.0.2", valid, far, false},
      {"unknownissuer", "unknown", "IP:127.0.0.1", valid, far, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const QString pem = certificates.leaf(c.name, c.issuer, c.names, c.start, c.end);
    ASSERT_FALSE(pem.isEmpty());
    // A new service for each case keeps its log free of earlier cases' lines. Declared before the
    // client and the queue, it is also destroyed after them.
    Service service;
    ASSERT_TRUE(service.start(pem)) << service.output().toStdString();
    // Set before the client is built, since the request below carries an empty URL.
    qputenv("QUORVEL_SESSION_API_URL", (service.base() + "/api/client/sessions/redeem").toUtf8());

    // The session client's redeem.
    scripted_transport::reset();
    // The two replies are queued before the request starts. The first carries the same key the
    // service was given as --gateway-key.
    scripted_transport::push_reply(std::string(R"({"success":true,"result":{"publicKey":")") + kClientKey + "\"}}");
    scripted_transport::push_reply(R"({"success":true,"result":{}})");
    ProductSessionClient client(ProductNetworkMode::WireGuardTunnel, &time, nullptr);
    QSignalSpy failed(&client, &ProductSessionClient::sessionFailed);
    client.requestSession({QUrl(), kLaunchToken});
    // Waits for either outcome, so a wrong result ends the wait early and is reported by the
    // checks below, not by a 20 second timeout.
    EXPECT_TRUE(spinUntil([&] { return failed.count() > 0 || service.output().contains(": redeemed"); }, 20000));
    // value() yields an empty default when no failure was recorded, so building the message is
    // fine in the good case too.
    EXPECT_EQ(failed.count() == 0, c.taken) << failed.value(0).value(1).toString().toStdString();
    EXPECT_EQ(service.output().contains(": redeemed"), c.taken) << service.output().toStdString();

    // The demo queue's bind.
    ProductDemoQueue queue(QUrl(service.base()), nullptr, &time);
    QSignalSpy queueFailed(&queue, &ProductDemoQueue::failed);
    queue.bind(kDemoToken);
    EXPECT_TRUE(spinUntil([&] { return queueFailed.count() > 0 || service.output().contains("demo: waiting"); }, 20000));
    EXPECT_EQ(queueFailed.count() == 0, c.taken);
    if (!c.taken) {
      EXPECT_EQ(queueFailed.value(0).value(0).toString(), QString("Não foi possível acompanhar a fila de testes."));
    }
    // Checked on the service's side as well: for a refused certificate the log must show that no
    // bind arrived.
    EXPECT_EQ(service.output().contains("demo: bound device"), c.taken) << service.output().toStdString();
  }
}

}  // namespace
