// The updater's catalog half against the fake service over real TLS.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QThread>
#include <sys/stat.h>

#include "productupdatelocations.h"
#include "updater_fixture.h"

namespace {

// Checks how the updater fetches, accepts, stores and restores its catalog, using a fake service
// over TLS. An accepted catalog leaves two files in the cache root: the envelope as received, and
// a small state file with the payload's digest and the sequence. Many tests make a second updater
// on the same root, which stands for a restart and shows what can be restored from those files.
// The others script faulty answers or damage the files, then check both the message and what
// stayed on disk.
const char kConnection[] = "Sem conexao para verificar atualizacoes. A versao instalada foi preservada.";
const char kRefused[] = "Catalogo recusado. Nenhuma atualizacao foi aplicada.";
const char kLimit[] = "Catalogo de atualizacao excede o limite.";

// Unlike the download fixture, this one makes no updater in SetUp, because many tests must arrange
// the files in the root before one is constructed.
class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.started());
    trust_ = service_.trust();
    root_ = ProductUpdateCacheRoot(trust_);
  }
  // Each call works on the same trust and root, so a further updater sees what an earlier one
  // stored. By default no session is busy.
  std::unique_ptr<ProductUpdater> Make(std::function<bool()> busy = [] { return false; }) {
    return std::make_unique<ProductUpdater>(trust_, root_, busy);
  }
  // The content includes the version, so different versions also get different digests.
  QJsonObject App(const QString &version = "0.6.18") { return service_.artifactJson("app", version, "app " + version.toUtf8()); }
  QJsonObject Lavapipe(const QByteArray &content = "lavapipe archive") {
    return service_.artifactJson("lavapipe", "1.0.0", content);
  }
  // One check; its outcome.
  vtest::Outcome Check(ProductUpdater *u) {
    // A new recorder per check keeps the counts of earlier checks out of the outcome.
    vtest::Recorder rec(u);
    u->check();
    rec.waitTerminal();
    rec.spin(50);
    return rec.out;
  }
  QString State() const { return root_ + "/catalog-state.json"; }
  QString Envelope() const { return root_ + "/catalog.json"; }

  vtest::TempXdg xdg_;
  vtest::UpdateService service_;
  ProductUpdateTrust trust_;
  QString root_;
};

TEST_F(Updater, AcceptsAndStoresACatalog) {
  const QByteArray envelope = service_.catalog(7, {App(), Lavapipe()});
  service_.setCatalog(envelope);
  auto u = Make();
  const vtest::Outcome out = Check(u.get());
  EXPECT_EQ(out.catalogReady, 1);
  EXPECT_TRUE(out.failed.isEmpty());
  EXPECT_EQ(vtest::ReadFile(Envelope()), envelope);
  // The state's digest covers the decoded payload, not the envelope text around it.
  const QByteArray payload = QByteArray::fromBase64(QJsonDocument::fromJson(envelope).object()["payload"].toString().toLatin1());
  // The state is compared byte for byte: compact JSON, digest first, and the sequence as a string.
  EXPECT_EQ(vtest::ReadFile(State()), "{\"digest\":\"" + vtest::Sha256Hex(payload) + "\",\"sequence\":\"7\"}");
  struct stat st;
  ASSERT_EQ(::stat(QFile::encodeName(root_).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(u->artifact("app").version, "0.6.18");
  EXPECT_TRUE(u->newerAppAvailable());
  // Only GET, no extra headers of ours.
  ASSERT_EQ(service_.count(service_.catalogPath()), 1u);

  // The same catalog again: accepted, neither file rewritten.
  const QDateTime stateTime = QFileInfo(State()).lastModified(), envTime = QFileInfo(Envelope()).lastModified();
  // A file that is replaced through a rename gets another inode, so this catches a rewrite that
  // the timestamps might not show.
  const ino_t inode = [&] { struct stat s; ::stat(QFile::encodeName(State()).constData(), &s); return s.st_ino; }();
  // Moves the clock on, so that a rewrite would get a visibly later time.
  QThread::msleep(20);
  EXPECT_EQ(Check(u.get()).catalogReady, 1);
  EXPECT_EQ(QFileInfo(State()).lastModified(), stateTime);
  EXPECT_EQ(QFileInfo(Envelope()).lastModified(), envTime);
  struct stat again;
  ::stat(QFile::encodeName(State()).constData(), &again);
  EXPECT_EQ(again.st_ino, inode);

  // A restart restores it without a request.
  auto restarted = Make();
  EXPECT_EQ(restarted->artifact("app").version, "0.6.18");
  // The two requests are the two checks above; constructing the restarted updater added none.
  EXPECT_EQ(service_.count(service_.catalogPath()), 2u);

  // A lower sequence changes nothing.
  service_.setCatalog(service_.catalog(6, {App("0.6.19")}));
  const vtest::Outcome lower = Check(u.get());
  EXPECT_EQ(lower.failed, QStringList{kRefused});
  EXPECT_EQ(vtest::ReadFile(Envelope()), envelope);
  EXPECT_EQ(u->artifact("app").version, "0.6.18");
}

TEST_F(Updater, EnvelopeWriteFailureLeavesNothingToRestore) {
  service_.setCatalog(service_.catalog(7, {App()}));
  // A directory under the envelope's name makes writing that file fail.
  ASSERT_TRUE(QDir().mkpath(Envelope()));
  auto u = Make();
  EXPECT_EQ(Check(u.get()).failed, QStringList{kRefused});
  // The state already holds sequence 7 although the envelope couldn't be stored, so the state is
  // written first. Turned round, a failure between the two writes could leave a new envelope
  // beside an old state.
  EXPECT_TRUE(vtest::ReadFile(State()).contains("\"sequence\":\"7\""));
  QDir(Envelope()).removeRecursively();
  auto restarted = Make();
  // A state file without its envelope restores nothing.
  EXPECT_TRUE(restarted->artifact("app").id.isEmpty());
}

TEST_F(Updater, RedirectsAndOversizedBodies) {
  fakewebapi::Response redirect;
  redirect.status = 302;
  // The target is on the same origin and holds a valid catalog, so the failure can only come from
  // not following redirects.
  redirect.headers.push_back({"Location", service_.origin().toStdString() + "/elsewhere"});
  service_.set(service_.catalogPath(), redirect);
  fakewebapi::Response target;
  target.body = service_.catalog(7, {App()}).toStdString();
  service_.set("/elsewhere", target);
  auto u = Make();
  EXPECT_EQ(Check(u.get()).failed, QStringList{kConnection});
  EXPECT_EQ(service_.count("/elsewhere"), 0u);

  fakewebapi::Response big;
  // One byte above the limit of 262,144.
  big.body = std::string(262145, ' ');
  service_.set(service_.catalogPath(), big);
  vtest::Recorder rec(u.get());
  u->check();
  rec.waitTerminal();
  rec.spin(300);
  EXPECT_EQ(rec.out.failed, QStringList{kLimit});
  // Neither the redirect nor the oversized body may leave a state file behind.
  EXPECT_FALSE(QFileInfo::exists(State()));

  for (int status : {404, 500}) {
    fakewebapi::Response r;
    r.status = status;
    service_.set(service_.catalogPath(), r);
    EXPECT_EQ(Check(u.get()).failed, QStringList{kConnection});
  }
  fakewebapi::Response dropped;
  dropped.close_without_answer = true;
  service_.set(service_.catalogPath(), dropped);
  EXPECT_EQ(Check(u.get()).failed, QStringList{kConnection});
}

// The catalog is taken as the service sends it: the request asks for no content coding, and a
// compressed answer is not unpacked, so the signature check and the size limit see the bytes
// that arrived.
TEST_F(Updater, CatalogIsTakenAsReceived) {
  const QByteArray envelope = service_.catalog(7, {App()});
  fakewebapi::Response packed;
  // qCompress puts a four-byte length before the zlib data; mid(4) removes it.
  packed.body = qCompress(envelope).mid(4).toStdString();  // a zlib stream, as "deflate" sends it
  packed.headers.push_back({"Content-Encoding", "deflate"});
  service_.set(service_.catalogPath(), packed);
  auto u = Make();
  // The message is the one for a refused catalog, not for a failed connection: the transfer
  // worked, and the packed bytes failed as a catalog.
  EXPECT_EQ(Check(u.get()).failed, QStringList{kRefused});
  EXPECT_FALSE(QFileInfo::exists(Envelope()));
  const auto sent = service_.requests(service_.catalogPath());
  ASSERT_EQ(sent.size(), 1u);
  const std::string coding = sent[0].header("Accept-Encoding");
  EXPECT_TRUE(coding.empty() || coding == "identity") << coding;

  // More than 262,144 bytes on the wire that would unpack to fewer: over the limit.
  QByteArray noise(262100, Qt::Uninitialized);
  QRandomGenerator random(84);
  for (char &c : noise) c = char(random.bounded(256));
  packed.body = qCompress(noise, 9).mid(4).toStdString();
  ASSERT_GT(packed.body.size(), 262144u);
  service_.set(service_.catalogPath(), packed);
  EXPECT_EQ(Check(u.get()).failed, QStringList{kLimit});
}

TEST_F(Updater, DamagedStateRefusesEverything) {
  service_.setCatalog(service_.catalog(7, {App()}));
  // A digest of the right length and alphabet, so that the rows using it whole fail for their
  // sequence alone.
  const QByteArray digest(64, 'a');
  // In turn: too long, not JSON, no sequence, sequence zero, a digest of 63 digits, and a sequence
  // given as a number instead of a string.
  const QByteArray rows[] = {
      QByteArray(1025, ' '),
      "not json",
      "{\"digest\":\"" + digest + "\"}",
      "{\"digest\":\"" + digest + "\",\"sequence\":\"0\"}",
      "{\"digest\":\"" + digest.left(63) + "\",\"sequence\":\"7\"}",
      "{\"digest\":\"" + digest + "\",\"sequence\":7}",
  };
  for (const QByteArray &state : rows) {
    SCOPED_TRACE(state.left(60).toStdString());
    ASSERT_TRUE(QDir().mkpath(root_));
    ASSERT_TRUE(vtest::WriteFile(State(), state));
    auto u = Make();
    EXPECT_EQ(Check(u.get()).failed, QStringList{kRefused});
    // The damaged file stays as it was. Replacing it with the fetched catalog's state would lose
    // track of which sequence had been accepted before.
    EXPECT_EQ(vtest::ReadFile(State()), state);
    EXPECT_FALSE(u->restoreCatalog());
  }
}

TEST_F(Updater, RestoreNeedsTheStateAndKeepsOnlyAnIntactComponentWhenExpired) {
  const QByteArray archive = "lavapipe archive bytes";
  const QJsonObject lavapipe = Lavapipe(archive);
  // Signed 30 days ago, so the catalog has expired by now although its signature is good.
  const QDateTime signedAt = QDateTime::currentDateTimeUtc().addDays(-30);
  const QByteArray expired = service_.catalog(5, {App(), lavapipe}, signedAt);
  ASSERT_TRUE(QDir().mkpath(root_));
  ASSERT_TRUE(vtest::WriteFile(Envelope(), expired));
  EXPECT_TRUE(Make()->artifact("app").id.isEmpty());  // no state file: nothing restored

  const QByteArray payload = QByteArray::fromBase64(QJsonDocument::fromJson(expired).object()["payload"].toString().toLatin1());
  // Now the state matches the envelope. From here on one condition is added at a time, and the
  // component must stay unavailable until the last is met.
  ASSERT_TRUE(vtest::WriteFile(State(), "{\"digest\":\"" + vtest::Sha256Hex(payload) + "\",\"sequence\":\"5\"}"));
  EXPECT_TRUE(Make()->artifact("lavapipe").id.isEmpty());  // component not installed

  const QString sha = lavapipe["sha256"].toString();
  // The acceptance file lies beside the component's directory, with the suffix added to the
  // directory's name.
  const QString acceptance = ProductUpdateComponentRoot(trust_, sha) + ".accepted-catalog.json";
  ASSERT_TRUE(QDir().mkpath(QFileInfo(acceptance).path()));
  ASSERT_TRUE(vtest::WriteFile(acceptance, expired));
  EXPECT_TRUE(Make()->artifact("lavapipe").id.isEmpty());  // archive missing
  // The bytes are those the catalog's digest was made from; the archive has to be intact, not
  // merely present.
  ASSERT_TRUE(vtest::WriteFile(root_ + "/" + sha + ".zip", archive));
  auto u = Make();
  EXPECT_EQ(u->artifact("lavapipe").sha256, sha);
  // The app from the same expired catalog isn't offered; only the installed component survives the
  // expiry.
  EXPECT_TRUE(u->artifact("app").id.isEmpty());
  EXPECT_FALSE(u->newerAppAvailable());
  // The added space leaves the JSON's meaning unchanged, so the acceptance file has to equal the
  // stored envelope byte for byte.
  ASSERT_TRUE(vtest::WriteFile(acceptance, expired + " "));
  EXPECT_TRUE(Make()->artifact("lavapipe").id.isEmpty());  // another acceptance
}

TEST_F(Updater, AcceptanceFileFollowsTheNewestCatalog) {
  const QByteArray archive = "installed component";
  const QJsonObject lavapipe = Lavapipe(archive);
  const QString sha = lavapipe["sha256"].toString();
  const QString acceptance = ProductUpdateComponentRoot(trust_, sha) + ".accepted-catalog.json";
  const QByteArray envelope = service_.catalog(8, {lavapipe});
  service_.setCatalog(envelope);
  auto u = Make();
  ASSERT_TRUE(QDir().mkpath(root_));
  // The archive is in place, which leaves the missing acceptance file as the reason why none is
  // written.
  ASSERT_TRUE(vtest::WriteFile(root_ + "/" + sha + ".zip", archive));
  ASSERT_EQ(Check(u.get()).catalogReady, 1);
  EXPECT_FALSE(QFileInfo::exists(acceptance));  // never created
  ASSERT_TRUE(QDir().mkpath(QFileInfo(acceptance).path()));
  // The old content needn't be a catalog: the file's presence is enough for the next accepted one
  // to replace it.
  ASSERT_TRUE(vtest::WriteFile(acceptance, "older"));
  const QByteArray newer = service_.catalog(9, {lavapipe});
  service_.setCatalog(newer);
  ASSERT_EQ(Check(u.get()).catalogReady, 1);
  EXPECT_EQ(vtest::ReadFile(acceptance), newer);
}

TEST_F(Updater, Queries) {
  // Changes a copy of the working trust, so each line below tests one change alone.
  auto variant = [&](std::function<void(ProductUpdateTrust &)> change) {
    ProductUpdateTrust t = trust_;
    change(t);
    return ProductUpdater(t, root_, [] { return false; }).configured();
  };
  // The control: with nothing changed the updater is configured, so every false below comes from
  // its own change.
  EXPECT_TRUE(variant([](ProductUpdateTrust &) {}));
  EXPECT_FALSE(variant([](ProductUpdateTrust &t) { t.catalogUrl.setScheme("http"); }));
  EXPECT_FALSE(variant([](ProductUpdateTrust &t) { t.catalogUrl.setUserName("user"); }));
  EXPECT_FALSE(variant([](ProductUpdateTrust &t) { t.catalogUrl.setQuery("a=1"); }));
  EXPECT_FALSE(variant([](ProductUpdateTrust &t) { t.catalogUrl.setFragment("f"); }));
  EXPECT_FALSE(variant([](ProductUpdateTrust &t) { t.trustedKeys.clear(); }));
  EXPECT_FALSE(variant([](ProductUpdateTrust &t) { t.artifactOrigins.clear(); }));

  ProductUpdateTrust none = trust_;
  none.trustedKeys.clear();
  const QString unconfiguredRoot = xdg_.path() + "/unconfigured";
  ProductUpdater unconfigured(none, unconfiguredRoot, nullptr);
  vtest::Recorder rec(&unconfigured);
  unconfigured.check();
  rec.spin(100);
  // An unconfigured updater ignores the check without a signal, so a caller must not wait for one.
  EXPECT_EQ(rec.out.terminal(), 0);
  EXPECT_EQ(service_.count(service_.catalogPath()), 0u);
  EXPECT_FALSE(QFileInfo::exists(unconfiguredRoot));  // not even prepared

  ProductUpdater noPredicate(trust_, root_, nullptr);
  // Without a predicate the session counts as busy, and no path is handed out for activation.
  EXPECT_TRUE(noPredicate.sessionBusy());
  EXPECT_TRUE(noPredicate.pathForActivation("app").isEmpty());

  // The running version is not newer; an expired catalog offers nothing newer.
  service_.setCatalog(service_.catalog(7, {App("0.6.17")}));
  auto u = Make();
  ASSERT_EQ(Check(u.get()).catalogReady, 1);
  EXPECT_FALSE(u->newerAppAvailable());
  service_.setCatalog(service_.catalog(8, {App("0.6.18")}));
  ASSERT_EQ(Check(u.get()).catalogReady, 1);
  EXPECT_TRUE(u->newerAppAvailable());
  // The catalog signed a moment ago is out of date eight days later. The answer changes with the
  // clock alone, without a new check.
  u->setUtcClock([] { return QDateTime::currentDateTimeUtc().addDays(8); });
  EXPECT_FALSE(u->newerAppAvailable());
}

TEST_F(Updater, IgnoredWhileBusyAndSilentWhenDestroyedOrCanceled) {
  fakewebapi::Response slow;
  slow.body = service_.catalog(7, {App()}).toStdString();
  // The answer takes 400 ms; the waits of 600 and 700 ms below are longer, so a late or second
  // answer would still be seen.
  slow.delay_ms = 400;
  service_.set(service_.catalogPath(), slow);
  auto u = Make();
  vtest::Recorder rec(u.get());
  u->check();
  EXPECT_TRUE(u->busy());
  u->check();  // ignored
  u->download("app");  // ignored
  rec.waitTerminal();
  rec.spin(600);
  EXPECT_EQ(rec.out.catalogReady, 1);
  EXPECT_EQ(rec.out.terminal(), 1);
  EXPECT_EQ(service_.count(service_.catalogPath()), 1u);

  u->check();
  u->cancel();
  rec.spin(700);
  EXPECT_EQ(rec.out.canceled, 1);
  // The recorder is still the first one: one signal from the finished check and one from the
  // cancel.
  EXPECT_EQ(rec.out.terminal(), 2);

  auto doomed = Make();
  vtest::Recorder gone(doomed.get());
  doomed->check();
  // Destroys the updater while its request is under way. The answer that comes later must not
  // reach a signal or the freed object.
  doomed.reset();
  gone.spin(700);
  EXPECT_EQ(gone.out.terminal(), 0);
}

TEST_F(Updater, RetainsTheBaselineOnlyForTheRunningVersionWhenIdle) {
  const QByteArray installer = "installer of the running version";
  const QJsonObject running = service_.artifactJson("app", "0.6.17", installer);
  service_.setCatalog(service_.catalog(7, {running}));
  bool busy = true;
  // The predicate captures the variable by reference, so changing it later changes what the
  // updater sees.
  auto u = Make([&] { return busy; });
  ASSERT_EQ(Check(u.get()).catalogReady, 1);
  // Puts the installer into the cache directly, under its digest as the name, where a download
  // would have left it.
  ASSERT_TRUE(vtest::WriteFile(root_ + "/" + running["sha256"].toString() + ".exe", installer));
  EXPECT_FALSE(u->retainRecoveryBaseline());  // a session is busy
  // The refusal comes before anything is written, not even the directory.
  EXPECT_FALSE(QFileInfo::exists(root_ + "/recovery"));
  busy = false;
  EXPECT_TRUE(u->retainRecoveryBaseline());
  EXPECT_TRUE(u->hasRecoveryBaseline());
  EXPECT_EQ(vtest::ReadFile(root_ + "/recovery/catalog.json"), vtest::ReadFile(Envelope()));

  service_.setCatalog(service_.catalog(8, {App("0.6.18")}));
  ASSERT_EQ(Check(u.get()).catalogReady, 1);
  // No session is busy now. The refusal comes from the catalog, which offers 0.6.18 while 0.6.17
  // is running.
  EXPECT_FALSE(u->retainRecoveryBaseline());  // not the running version
}

}  // namespace
