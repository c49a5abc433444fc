// The client's one object that knows the update catalog: it fetches and verifies the signed
// catalog against the anti-rollback high water kept on disk, stores it atomically, restores it
// at construction, and downloads artifacts into a verified cache (productupdater_download.cpp).
// GUI thread; only the digest checks of downloaded and cached files run on the global pool.
#pragma once
#include <QFile>
#include <QObject>
#include <QPointer>
#include <functional>

#include "productupdatecatalog.h"
#include "productupdatetrust.h"

class QNetworkAccessManager;
class QNetworkReply;

class ProductUpdater : public QObject {
  Q_OBJECT

 public:
  ProductUpdater(ProductUpdateTrust trust, const QString &root, std::function<bool()> sessionBusy,
                 QObject *parent = nullptr, QNetworkAccessManager *network = nullptr);
  ~ProductUpdater() override;

  bool configured() const;
  bool busy() const;
  bool sessionBusy() const;
  ProductUpdateArtifact artifact(const QString &id) const;
  bool newerAppAvailable() const;
  bool hasRecoveryBaseline() const;
  QString pathForActivation(const QString &id) const;
  bool retainRecoveryBaseline();

  void check();
  void cancel();
  void download(const QString &id);
  QString verifiedCache(const QString &id) const;
  QString destination(const ProductUpdateArtifact &artifact) const;

  bool prepareRoot();
  bool loadHighWater(qint64 *sequence, QByteArray *digest) const;
  bool persistCatalog(const QByteArray &envelope, const ProductUpdateCatalog &verified);
  bool restoreCatalog();

  const ProductUpdateTrust &trust() const { return trust_; }
  QString root() const { return root_; }

  // Test seam: the wall clock in UTC (default: the system clock).
  void setUtcClock(std::function<QDateTime()> clock) { utcNow_ = std::move(clock); }

 signals:
  void catalogReady();
  void progress(qlonglong received, qlonglong total);
  void ready(QString id, QString path);
  void failed(QString message);
  void canceled();

 private:
  void fail(const QString &message);
  void teardown();
  void refreshAcceptance(const QByteArray &envelope);
  void onCatalogFinished(QNetworkReply *reply);
  void startDownload(const ProductUpdateArtifact &artifact);
  void verifyThen(const QString &path, const ProductUpdateArtifact &artifact, std::function<void(bool)> done);
  QDateTime now() const { return utcNow_ ? utcNow_() : QDateTime::currentDateTimeUtc(); }

  ProductUpdateTrust trust_;
  QString root_;
  ProductUpdateCatalog catalog_;
  QNetworkAccessManager *ownNetwork_;
  QNetworkAccessManager *network_;
  QPointer<QNetworkReply> reply_;
  QFile partFile_;
  std::function<bool()> sessionBusy_;
  bool cancelRequested_ = false;
  bool verifying_ = false;
  std::function<QDateTime()> utcNow_;
};
