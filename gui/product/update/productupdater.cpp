// The updater's catalog half: construction, queries, the catalog check, the stored high water
// and envelope, the restore, and the common failure and cancel paths. GUI thread.
#include "productupdater.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "network/replybodylimit.h"
#include "productupdatecopy.h"
#include "productupdatefiles.h"
#include "productupdatelocations.h"
#include "productupdaterecovery.h"

namespace {

// Fetches the update catalog, adopts it once it is verified and stored, and brings the stored one
// back at construction. check() starts the request; onCatalogFinished() takes the body through
// loadHighWater(), the verification and persistCatalog() before it replaces catalog_, which the
// queries read. reply_ marks the running transfer, and a callback from any other reply is ignored.
// fail() and cancel() both go through teardown() before they emit their signal.
constexpr int kTransferTimeoutMs = 30000;
// The state written by persistCatalog needs at most 110 bytes (27 of fixed text, 64 of digest, 19
// digits), so this leaves ample room.
constexpr qint64 kStateMax = 1024;

QString stateFile(const QString &root) { return root + QStringLiteral("/catalog-state.json"); }
QString catalogFile(const QString &root) { return root + QStringLiteral("/catalog.json"); }

// The file sits beside the component's folder, not in it: "components/D" has
// "components/D.accepted-catalog.json". Empty when the artifact's sha256 is not a proper digest.
QString acceptanceFile(const ProductUpdateTrust &trust, const ProductUpdateArtifact &a) {
  const QString componentRoot = ProductUpdateComponentRoot(trust, a.sha256);
  return componentRoot.isEmpty() ? QString() : componentRoot + QStringLiteral(".accepted-catalog.json");
}

}  // namespace

// root is cleaned because ProductUpdatePathIsSafe refuses any path that differs from its cleaned
// form. Members are initialised in declaration order, so ownNetwork_ has to be declared before
// network_, which may fall back to it. A catalog restored here is announced by no signal.
ProductUpdater::ProductUpdater(ProductUpdateTrust trust, const QString &root, std::function<bool()> sessionBusy,
                               QObject *parent, QNetworkAccessManager *network)
    : QObject(parent),
      trust_(std::move(trust)),
      root_(QDir::cleanPath(root)),
      ownNetwork_(new QNetworkAccessManager(this)),
      network_(network ? network : ownNetwork_),
      sessionBusy_(std::move(sessionBusy)) {
  if (configured() && prepareRoot()) restoreCatalog();
}

ProductUpdater::~ProductUpdater() = default;

bool ProductUpdater::configured() const {
  const QUrl &url = trust_.catalogUrl;
  return !trust_.trustedKeys.isEmpty() && !trust_.artifactOrigins.isEmpty() && url.scheme() == QLatin1String("https") &&
         url.userInfo().isEmpty() && !url.hasQuery() && !url.hasFragment();
}

bool ProductUpdater::busy() const { return (reply_ && !reply_.isNull()) || verifying_; }

// Without a callback the session counts as busy, so a forgotten hook blocks activation rather than
// allowing it.
bool ProductUpdater::sessionBusy() const { return !sessionBusy_ || sessionBusy_(); }

ProductUpdateArtifact ProductUpdater::artifact(const QString &id) const {
  for (const ProductUpdateArtifact &a : catalog_.artifacts) {
    if (a.id == id) return a;
  }
  return {};
}

// The expiry is tested on each call, because a catalog can run out while it is held in memory.
// Comparing with 1 also rules out -2, the result for a text that is not a version.
bool ProductUpdater::newerAppAvailable() const {
  const ProductUpdateArtifact app = artifact(QStringLiteral("app"));
  return !app.id.isEmpty() && catalog_.expiresAt > now() && CompareProductVersions(app.version, trust_.appVersion) == 1;
}

bool ProductUpdater::hasRecoveryBaseline() const {
  ProductUpdateArtifact a;
  QString path;
  return LoadProductRecovery(trust_, root_, trust_.appVersion, &a, &path);
}

// Empty during a transfer or a verification and while the session is busy, so callers must test
// the path before using it.
QString ProductUpdater::pathForActivation(const QString &id) const {
  if (busy() || !sessionBusy_ || sessionBusy_()) return {};
  return verifiedCache(id);
}

// Applies only when the catalog lists the very version that is running. The envelope is read back
// from disk because catalog_ keeps just the parsed values.
bool ProductUpdater::retainRecoveryBaseline() {
  const ProductUpdateArtifact app = artifact(QStringLiteral("app"));
  if (app.id.isEmpty() || app.version != trust_.appVersion || !sessionBusy_ || sessionBusy_()) return false;
  QByteArray envelope;
  if (!ProductUpdateReadSmallFile(catalogFile(root_), kProductUpdateEnvelopeMax, &envelope)) return false;
  return RetainProductRecovery(root_, envelope, app, verifiedCache(QStringLiteral("app")));
}

bool ProductUpdater::prepareRoot() {
  // Checked before mkpath so that nothing is created through a link, and again afterwards, when
  // folders that were missing the first time can be examined.
  if (!ProductUpdatePathIsSafe(root_) || !QDir().mkpath(root_) || !ProductUpdatePathIsSafe(root_)) return false;
  // Leaves the folder to its owner alone (mode 0700 on Linux).
  return QFile::setPermissions(root_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void ProductUpdater::check() {
  // Returns without a signal, so a caller waiting for catalogReady or failed must not count on one
  // here.
  if (busy() || !configured()) return;
  cancelRequested_ = false;
  if (!prepareRoot()) {
    fail(tr("Diretorio de atualizacao indisponivel."));
    return;
  }
  QNetworkRequest request(trust_.catalogUrl);
  // A redirect is not followed: it arrives with a status other than 200, and onCatalogFinished
  // refuses it.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setTransferTimeout(kTransferTimeoutMs);
  // Qt would otherwise ask for a compressed answer and unpack it: the envelope is taken exactly
  // as it arrives, and the limit counts the bytes that arrive.
  request.setRawHeader("Accept-Encoding", "identity");
  QNetworkReply *reply = network_->get(request);
  network::boundReplyBody(reply, kProductUpdateEnvelopeMax);
  reply_ = reply;
  connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
    // Stops an oversized answer while it is still arriving. fail() clears reply_, so a later
    // signal of this reply does nothing.
    if (reply == reply_ && network::replyBodyExceeded(reply)) fail(tr("Catalogo de atualizacao excede o limite."));
  });
  connect(reply, &QNetworkReply::finished, this, [this, reply] { onCatalogFinished(reply); });
}

void ProductUpdater::onCatalogFinished(QNetworkReply *reply) {
  if (reply != reply_) return;
  QByteArray body;
  // reply_ is still set here, so the teardown in fail() disposes of the reply; after the lines
  // below it is already released.
  if (!network::readBoundedBody(reply, &body)) {
    fail(tr("Catalogo de atualizacao excede o limite."));
    return;
  }
  const bool usable = reply->error() == QNetworkReply::NoError &&
                      reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
  reply->deleteLater();
  reply_ = nullptr;
  if (!usable) {
    fail(tr("Sem conexao para verificar atualizacoes. A versao instalada foi preservada."));
    return;
  }
  qint64 sequence = 0;
  QByteArray digest;
  ProductUpdateCatalog verified;
  // Each step runs only if the one before succeeded. An unreadable high water refuses the catalog
  // instead of counting as a first run, and a catalog that cannot be stored is not used. catalog_
  // keeps its earlier value in all these cases.
  if (!loadHighWater(&sequence, &digest) ||
      !VerifyProductUpdateCatalog(body, trust_, sequence, digest, now(), &verified) ||
      !persistCatalog(body, verified)) {
    fail(tr("Catalogo recusado. Nenhuma atualizacao foi aplicada."));
    return;
  }
  catalog_ = verified;
  // Reads catalog_, so it must follow the assignment above.
  refreshAcceptance(body);
  emit catalogReady();
}

// An installed component's acceptance file follows the newest catalog that still lists it.
void ProductUpdater::refreshAcceptance(const QByteArray &envelope) {
  for (const ProductUpdateArtifact &a : catalog_.artifacts) {
    if (a.id != QLatin1String("lavapipe")) continue;
    const QString path = acceptanceFile(trust_, a);
    // Only an acceptance file that already exists is renewed; none is created here.
    if (path.isEmpty() || !ProductUpdatePathIsSafe(path) || !QFileInfo::exists(path)) continue;
    if (!VerifyProductUpdateFile(destination(a), a)) continue;
    // A failed write leaves the previous acceptance file in place and does not fail the check.
    ProductUpdateWriteAtomic(path, envelope);
  }
}

bool ProductUpdater::loadHighWater(qint64 *sequence, QByteArray *digest) const {
  *sequence = 0;
  digest->clear();
  const QString path = stateFile(root_);
  if (!ProductUpdatePathIsSafe(path)) return false;
  // No file means a first run: true with sequence 0 and an empty digest. exists() follows links
  // and is false for a dangling one, hence the separate link test.
  if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) return true;
  QByteArray bytes;
  if (!ProductUpdateReadSmallFile(path, kStateMax, &bytes)) return false;
  const QJsonObject state = QJsonDocument::fromJson(bytes).object();
  bool ok = false;
  *sequence = state.value(QStringLiteral("sequence")).toString().toLongLong(&ok, 10);
  *digest = state.value(QStringLiteral("digest")).toString().toLatin1();
  // The outputs may already be filled when this is false, so callers must go by the result. A
  // sequence stored as a JSON number reads as an empty text and fails too.
  return ok && *sequence >= 1 && digest->size() == 64;
}

bool ProductUpdater::persistCatalog(const QByteArray &envelope, const ProductUpdateCatalog &verified) {
  qint64 sequence = 0;
  QByteArray digest;
  if (loadHighWater(&sequence, &digest) && sequence == verified.sequence && digest == verified.digest) {
    QByteArray stored;
    // Equal digests cover only the payload; the envelope around it may still differ, so the whole
    // bytes are compared before the writes are skipped.
    if (ProductUpdateReadSmallFile(catalogFile(root_), kProductUpdateEnvelopeMax, &stored) && stored == envelope) {
      return true;
    }
  }
  // Needs no JSON escaping, as the digest is hexadecimal and the sequence is digits.
  const QByteArray state = "{\"digest\":\"" + verified.digest + "\",\"sequence\":\"" +
                           QByteArray::number(verified.sequence) + "\"}";
  // The high water goes first: if the second write fails, the stored mark is ahead of the stored
  // envelope, never behind it.
  if (!ProductUpdateWriteAtomic(stateFile(root_), state)) return false;
  return ProductUpdateWriteAtomic(catalogFile(root_), envelope);
}

bool ProductUpdater::restoreCatalog() {
  qint64 sequence = 0;
  QByteArray digest;
  if (!loadHighWater(&sequence, &digest) || sequence == 0) return false;
  QByteArray envelope;
  if (!ProductUpdateReadSmallFile(catalogFile(root_), kProductUpdateEnvelopeMax, &envelope)) return false;
  // May write straight into catalog_, because a failed check leaves its output untouched.
  if (VerifyProductUpdateCatalog(envelope, trust_, sequence, digest, now(), &catalog_)) return true;
  // Expired: it still vouches for the component it accepted, if that is intact.
  ProductUpdateCatalog past;
  if (!VerifyProductUpdateCatalog(envelope, trust_, sequence, digest, ProductUpdateEnvelopeIssuedAt(envelope), &past)) {
    return false;
  }
  for (const ProductUpdateArtifact &a : past.artifacts) {
    if (a.id != QLatin1String("lavapipe")) continue;
    const QString path = acceptanceFile(trust_, a);
    QByteArray accepted;
    // Reading at most envelope.size() bytes is enough: a longer file could not be equal.
    if (path.isEmpty() || !ProductUpdateReadSmallFile(path, envelope.size(), &accepted) || accepted != envelope) continue;
    if (!VerifyProductUpdateFile(destination(a), a)) continue;
    catalog_.sequence = past.sequence;
    catalog_.digest = past.digest;
    catalog_.expiresAt = past.expiresAt;
    // Keeps just this artifact and the past expiry, so newerAppAvailable() finds no "app" entry in
    // an expired catalog.
    catalog_.artifacts = {a};
    return true;
  }
  return false;
}

void ProductUpdater::teardown() {
  if (reply_) {
    QNetworkReply *reply = reply_;
    // Cleared and disconnected before abort(), which emits finished at once and would otherwise
    // re-enter onCatalogFinished.
    reply_ = nullptr;
    disconnect(reply, nullptr, this, nullptr);
    reply->abort();
    reply->deleteLater();
  }
  if (partFile_.isOpen()) partFile_.close();
}

void ProductUpdater::fail(const QString &message) {
  teardown();
  // Emitted last, when reply_ is already empty, so a slot may start a new check directly unless
  // verifying_ is set.
  emit failed(message);
}

void ProductUpdater::cancel() {
  // Stays set until the next check() clears it.
  cancelRequested_ = true;
  teardown();
  emit canceled();
}
