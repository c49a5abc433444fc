// The updater's download half: resumable transfers into a part file, the one-time answer check,
// the digest check on the global pool and the verified cache. GUI thread; digest checks on
// the pool behind a future watcher owned by the updater.
#include <QFileInfo>
#include <QFutureWatcher>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStorageInfo>
#include <QThreadPool>

#include <memory>

#include "platform/files.h"
#include "pool/poolhandover.h"
#include "productupdatefiles.h"
#include "productupdater.h"

namespace {

// Brings one catalog artifact into the verified cache, or finds it there already. download()
// checks a cached file first and otherwise goes to startDownload(), which fills a part file named
// after the artifact's digest. When the reply ends, verifyThen() checks that file on the pool, and
// a match is moved to its final name and announced with ready(). While reply_ or verifying_ is set
// a new download is refused; cancelRequested_ drops whatever would follow a digest check.
constexpr int kTransferTimeoutMs = 30000;
constexpr qint64 kReadBlock = 131072;
constexpr qint64 kFreeReserve = 67108864;  // 64 MiB left over after the download

// Per-transfer state shared by the reader and the finisher.
struct Transfer {
  // Length of the part file when the request goes out; above 0, just the remaining bytes are asked
  // for.
  qint64 offset = 0;
  ProductUpdateArtifact artifact;
  QString finalPath;
  // Set once status and headers have passed, so later chunks skip that check.
  bool accepted = false;
};

}  // namespace

QString ProductUpdater::destination(const ProductUpdateArtifact &artifact) const {
  return root_ + u'/' + artifact.sha256 + u'.' + artifact.format;
}

// Checks on the calling thread and returns only with the result, unlike verifyThen(). An unknown
// id and a file that does not match both give an empty string.
QString ProductUpdater::verifiedCache(const QString &id) const {
  const ProductUpdateArtifact a = artifact(id);
  if (a.id.isEmpty()) return {};
  const QString path = destination(a);
  return VerifyProductUpdateFile(path, a) ? path : QString();
}

void ProductUpdater::verifyThen(const QString &path, const ProductUpdateArtifact &artifact,
                                std::function<void(bool)> done) {
  verifying_ = true;
  const auto verified = std::make_shared<PoolResult<bool>>();
  auto *watcher = new QFutureWatcher<void>(this);
  // Connected before the future is set, so a check that ends quickly is not missed. The shared
  // result outlives whichever of the pool task and this handler ends first.
  connect(watcher, &QFutureWatcher<void>::finished, this, [this, watcher, verified, done] {
    watcher->deleteLater();
    // Cleared before done runs, because done may emit ready() and a slot may then call download()
    // again, which refuses while this is set.
    verifying_ = false;
    if (cancelRequested_) return;
    done(verified->take());
  });
  watcher->setFuture(RunOnPool(QThreadPool::globalInstance(),
                               [path, artifact, verified] { verified->put(VerifyProductUpdateFile(path, artifact)); }));
}

void ProductUpdater::download(const QString &id) {
  // Returns without any signal, so a caller waiting for ready() or failed() must know the updater
  // is idle and configured.
  if (reply_ || verifying_ || !configured()) return;
  cancelRequested_ = false;
  const ProductUpdateArtifact a = artifact(id);
  if (a.id.isEmpty() || !(catalog_.expiresAt > now())) {
    fail(tr("Consulte um catalogo atual antes de baixar."));
    return;
  }
  const QString finalPath = destination(a);
  // exists() follows links and is false for a dangling one; the second test sends that case
  // through the check as well.
  if (!QFileInfo::exists(finalPath) && !QFileInfo(finalPath).isSymLink()) {
    startDownload(a);
    return;
  }
  verifyThen(finalPath, a, [this, a, finalPath](bool ok) {
    if (ok) {
      emit ready(a.id, finalPath);
    } else {
      startDownload(a);
    }
  });
}

void ProductUpdater::startDownload(const ProductUpdateArtifact &artifact) {
  if (cancelRequested_) return;
  auto t = QSharedPointer<Transfer>::create();
  t->artifact = artifact;
  t->finalPath = destination(artifact);
  const QString partPath = t->finalPath + QStringLiteral(".part");
  QFileInfo existing(t->finalPath);
  // What still stands under the final name here did not pass the check; it is removed so that the
  // name is free for the finished part file.
  if (existing.exists() || existing.isSymLink()) {
    if (!ProductUpdatePathIsSafe(t->finalPath) || !QFile::remove(t->finalPath)) {
      fail(tr("Cache de atualizacao invalido."));
      return;
    }
  }
  if (!prepareRoot() || !ProductUpdatePathIsSafe(t->finalPath) || !ProductUpdatePathIsSafe(partPath)) {
    fail(tr("Caminho de atualizacao inseguro."));
    return;
  }
  partFile_.setFileName(partPath);
  if (!OpenProductUpdateFile(&partFile_, QIODevice::ReadWrite)) {
    fail(tr("Nao foi possivel preparar o download."));
    return;
  }
  t->offset = partFile_.size();
  // A part file of full length or more leaves no range to ask for, so it starts over. With size
  // 1000, a part of 400 resumes at 400 and one of 1000 restarts at 0.
  if (t->offset >= artifact.size) {
    if (!partFile_.resize(0)) {
      fail(tr("Nao foi possivel preparar o download."));
      return;
    }
    t->offset = 0;
  }
  QStorageInfo volume(root_);
  volume.refresh();
  const qint64 missing = artifact.size - t->offset;
  const qint64 available = volume.bytesAvailable();
  // Only the missing bytes count: 200 MiB with 50 MiB already in the part file needs 150 + 64 =
  // 214 MiB free. Testing available < missing first keeps the subtraction from going negative.
  if (!volume.isValid() || volume.isReadOnly() || missing < 0 || available < 0 || available < missing ||
      available - missing < kFreeReserve) {
    fail(tr("Espaco insuficiente para baixar a atualizacao."));
    return;
  }
  if (!partFile_.seek(t->offset)) {
    fail(tr("Nao foi possivel preparar o download."));
    return;
  }
  QNetworkRequest request(artifact.url);
  // Redirects are not followed; a 3xx answer reaches the reader's status check and is refused
  // there.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setTransferTimeout(kTransferTimeoutMs);
  // Sizes, offsets and the digest all refer to the plain file bytes, so a compressed body would
  // fit none of them.
  request.setRawHeader("Accept-Encoding", "identity");
  if (t->offset > 0) request.setRawHeader("Range", "bytes=" + QByteArray::number(t->offset) + '-');
  QNetworkReply *reply = network_->get(request);
  reply_ = reply;

  // Reader: each readyRead, and once more from the finisher.
  auto reader = [this, reply, t] {
    if (reply != reply_ || !partFile_.isOpen()) return;
    if (!t->accepted) {
      const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      // A 200 carries the whole file even if a range was requested, so the kept bytes are dropped
      // and writing restarts at 0.
      if (status == 200) {
        if (!partFile_.resize(0) || !partFile_.seek(0)) {
          fail(tr("Falha ao reiniciar download."));
          return;
        }
      } else if (status == 206 && t->offset >= 1) {
        const qint64 size = t->artifact.size;
        // For offset 400 and size 1000 only "bytes 400-999/1000" will do; any other range would
        // join the wrong bytes to the part file.
        const QByteArray expected = "bytes " + QByteArray::number(t->offset) + '-' + QByteArray::number(size - 1) +
                                    '/' + QByteArray::number(size);
        if (reply->rawHeader("Content-Range") != expected) {
          fail(tr("Retomada de download invalida."));
          return;
        }
      } else {
        fail(tr("Servidor recusou o download seguro."));
        return;
      }
      const QByteArray encoding = reply->rawHeader("Content-Encoding");
      if (!encoding.isEmpty() && encoding != "identity") {
        fail(tr("Codificacao de download inesperada."));
        return;
      }
      t->accepted = true;
    }
    while (reply->bytesAvailable() > 0) {
      const QByteArray chunk = reply->read(kReadBlock);
      // Tested before writing, so the part file never grows beyond the artifact's size, however
      // much the server sends.
      if (partFile_.pos() + chunk.size() > t->artifact.size || partFile_.write(chunk) != chunk.size()) {
        fail(tr("Tamanho incorreto ou espaco insuficiente."));
        return;
      }
      emit progress(partFile_.pos(), t->artifact.size);
    }
  };
  connect(reply, &QNetworkReply::readyRead, this, reader);
  connect(reply, &QNetworkReply::finished, this, [this, reply, t, reader, partPath] {
    if (reply != reply_) return;
    const bool clean = reply->error() == QNetworkReply::NoError;
    if (clean) reader();
    // Asked again because the reader may have failed, or a progress slot may have canceled, and
    // this reply may no longer be the current one.
    if (reply != reply_) return;
    reply->deleteLater();
    reply_ = nullptr;
    // Closed before its size is read and its digest checked, as both go by the path and must see
    // all written bytes.
    partFile_.flush();
    partFile_.close();
    if (!clean || !t->accepted || QFileInfo(partPath).size() != t->artifact.size) {
      fail(tr("Download interrompido. Tente novamente para retomar."));
      return;
    }
    verifyThen(partPath, t->artifact, [this, t, partPath](bool ok) {
      if (!ok) {
        // A wrong digest does not tell which bytes are bad, so nothing of the part file is kept
        // for resuming.
        if (ProductUpdatePathIsSafe(partPath)) QFile::remove(partPath);
        fail(tr("Arquivo adulterado ou corrompido. Download descartado."));
        return;
      }
      if (!ProductUpdatePathIsSafe(t->finalPath) ||
          platform::move_noreplace(QFile::encodeName(partPath).toStdString(),
                                   QFile::encodeName(t->finalPath).toStdString()) != 0) {
        fail(tr("Nao foi possivel ativar o arquivo verificado."));
        return;
      }
      emit ready(t->artifact.id, t->finalPath);
    });
  });
}
