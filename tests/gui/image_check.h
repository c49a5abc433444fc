// Screenshots of the Qt Quick tests against expected images with ImageMagick's compare: the number
// of pixels that differ beyond a colour tolerance. VANTRO_UPDATE_EXPECTED=1 stores the picture as
// the expected one instead (to be looked at before it is committed).
#pragma once

#include <QDir>
#include <QFile>
#include <QObject>
#include <QProcess>
#include <QString>

class ImageCheck : public QObject {
  Q_OBJECT
 public:
  ImageCheck(QString expected_dir, QString output_dir)
      : expected_dir_(std::move(expected_dir)), output_dir_(std::move(output_dir)) {}

  // Where a test saves the picture called name.
  Q_INVOKABLE QString outputPath(const QString &name) const {
    QDir().mkpath(output_dir_);
    return QDir(output_dir_).filePath(name + QStringLiteral(".png"));
  }

  // Pixels of the saved picture that differ from the expected one by more than fuzz_percent;
  // -1 when there is no expected image or the two cannot be compared (other sizes).
  Q_INVOKABLE int differingPixels(const QString &name, int fuzz_percent) const {
    const QString actual = outputPath(name);
    const QString expected = QDir(expected_dir_).filePath(name + QStringLiteral(".png"));
    if (qEnvironmentVariable("VANTRO_UPDATE_EXPECTED") == QLatin1String("1")) {
      QFile::remove(expected);
      QFile::copy(actual, expected);
    }
    if (!QFile::exists(expected) || !QFile::exists(actual))
      return -1;
    QProcess compare;
    compare.start(QStringLiteral("compare"), {QStringLiteral("-metric"), QStringLiteral("AE"), QStringLiteral("-fuzz"),
                                              QString::number(fuzz_percent) + QLatin1Char('%'), actual, expected,
                                              QStringLiteral("null:")});
    if (!compare.waitForFinished(30000) || compare.exitCode() > 1)
      return -1;
    bool ok = false;
    const int pixels = QString::fromUtf8(compare.readAllStandardError()).trimmed().toInt(&ok);
    return ok ? pixels : -1;
  }

 private:
  QString expected_dir_;
  QString output_dir_;
};
