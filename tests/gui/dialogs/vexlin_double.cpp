// The dialog tests' "Vexlin" singleton (see vexlin_double.h).
#include "vexlin_double.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QProcess>
#include <QSettings>
#include <QTimer>

#include "qmlsettings.h"
#include "settings.h"
#include "host.h"
#include "settingsfiles.h"
#include "settings/dialog_driver.h"

#include <cstring>

namespace {

// Stands in for the backend in the dialog tests: calls from the pages end up as strings in a list,
// and opened links in a second one, while settings go through the real facade. The helpers here
// work out where the profile and renderer stores lie and read, hash or edit those files apart from
// the facade's own Settings object. After an edit the facade is given a new Settings object.
// Session, mapping and hidden host state changes when a test asks for it, and a signal then tells
// the pages.
QString ProfileStoreFile(QmlSettings *facade) {
  return QSettings(QCoreApplication::organizationName(), ProfileStoreName(facade->GetSettings()->GetProfileName()))
      .fileName();
}

QString RenderStoreFile() {
  // The QSettings object is made just to learn the path, so the file follows the organisation name
  // and XDG_CONFIG_HOME set in main().
  return QSettings(QCoreApplication::organizationName(), QStringLiteral("pl_render_params")).fileName();
}

QVariant ReadBack(const QString &file, const QString &key) {
  QSettings reader(file, QSettings::NativeFormat);
  const QVariant value = reader.value(key, QString());
  // A value that converts to text is returned as text whatever type it was held in, so a stored
  // true compares equal to "true".
  return value.canConvert<QString>() ? QVariant(value.toString()) : value;
}

// Hashes the bytes on disk, so a change that a Settings object has not yet written does not show.
// A file that cannot be opened gives an empty string, which no real hash equals.
QString FileHash(const QString &path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QString();
  return QString::fromLatin1(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex());
}

void WriteInto(const QString &file, const QString &key, const QVariant &value) {
  QSettings writer(file, QSettings::NativeFormat);
  writer.setValue(key, value);
  // The file must be complete before the callers build the Settings object that reads it.
  writer.sync();
}

}  // namespace

VexlinDouble::VexlinDouble(QmlSettings *settings, QObject *parent)
    : QObject(parent), settings_(settings), window_(new WindowDouble(this)) {
  // Handlers are process-wide and found by name, so handleUrl must remain a slot taking one QUrl.
  // Links of these three schemes then reach this object instead of the desktop.
  for (const char *scheme : {"file", "https", "http"}) QDesktopServices::setUrlHandler(scheme, this, "handleUrl");
}

VexlinDouble::~VexlinDouble() {
  for (const char *scheme : {"file", "https", "http"}) QDesktopServices::unsetUrlHandler(scheme);
}

void VexlinDouble::Record(const QString &call) {
  calls.append(call);
  emit callsChanged();
}

void VexlinDouble::handleUrl(const QUrl &url) {
  // Full encoding keeps a "#" in a folder name apart from a fragment: the folder "a#b" in a file
  // URL is listed as "a%23b".
  opened_urls.append(url.toString(QUrl::FullyEncoded));
  emit callsChanged();
}

QString VexlinDouble::openPlaceboOptionsLink() {
  // The renderer library's options page; the address is this test's own.
  const QUrl url(QStringLiteral("https://options.invalid/renderer-options"));
  // The handler runs inside this call, so the link is in opened_urls before the call itself is
  // recorded. The string returned below is encoded the same way and can be compared with that
  // entry.
  QDesktopServices::openUrl(url);
  Record(QStringLiteral("openPlaceboOptionsLink"));
  return QString::fromLatin1(url.toEncoded(QUrl::FullyEncoded));
}

void VexlinDouble::unhideHost(QString mac) { Record(QStringLiteral("unhideHost:") + mac); }
// Notes the call and its argument, for example "beginControllerMapping:true", and leaves the
// mapping state alone; a test plays the backend's answer with reportMappingInProgress().
void VexlinDouble::beginControllerMapping(bool reset) {
  Record(QStringLiteral("beginControllerMapping:") + (reset ? "true" : "false"));
}
void VexlinDouble::controllerMappingReset() { Record(QStringLiteral("controllerMappingReset")); }
void VexlinDouble::controllerMappingQuit() { Record(QStringLiteral("controllerMappingQuit")); }

void VexlinDouble::startSession(int max_height, int max_fps) {
  // A second start replaces the running session. Deletion waits for the event loop, so bindings
  // that still hold the old object can move over on sessionChanged first.
  if (session_) session_->deleteLater();
  session_ = new SessionDouble(max_height, max_fps, this);
  emit sessionChanged();
}

void VexlinDouble::endSession() {
  if (!session_) return;
  session_->deleteLater();
  // Cleared by hand before the signal, since the QPointer would become null only at the later
  // deletion and the pages would still read the old session.
  session_ = nullptr;
  emit sessionChanged();
}

void VexlinDouble::reportMappingInProgress(bool in_progress, bool default_mapping) {
  // Both values are set before the one signal they share, so a page never sees a new state beside
  // an old default flag.
  mapping_in_progress = in_progress;
  mapping_default = default_mapping;
  emit controllerMappingInProgressChanged();
}

void VexlinDouble::clearCalls() {
  calls.clear();
  opened_urls.clear();
  emit callsChanged();
}

QVariant VexlinDouble::storeValue(const QString &key) const { return ReadBack(ProfileStoreFile(settings_), key); }
QVariant VexlinDouble::renderStoreValue(const QString &key) const { return ReadBack(RenderStoreFile(), key); }
QString VexlinDouble::storeFileHash() const { return FileHash(ProfileStoreFile(settings_)); }
QString VexlinDouble::renderStoreFileHash() const { return FileHash(RenderStoreFile()); }

// The facade's Settings object keeps its stores open; a new one reads the edited file.
void VexlinDouble::writeStoreFile(const QString &key, const QVariant &value) {
  WriteInto(ProfileStoreFile(settings_), key, value);
  Settings *old = settings_->GetSettings();
  // The new object opens the same profile as the old one. It comes after the write, so that it
  // loads the edited value.
  settings_->setSettings(new Settings(old->GetProfileName(), this));
}

void VexlinDouble::writeRenderStoreFile(const QString &key, const QVariant &value) {
  WriteInto(RenderStoreFile(), key, value);
  Settings *old = settings_->GetSettings();
  settings_->setSettings(new Settings(old->GetProfileName(), this));
}

void VexlinDouble::pickNextFile(const QString &path) {
  // Static because the dialog opens after this function has returned, while the driver was given a
  // pointer to this record. The reset below clears what an earlier dialog left in it.
  static SeenDialog seen;
  seen = SeenDialog();
  DriveNextDialog(&seen, path);
}

QString VexlinDouble::tempPath(const QString &name) const {
  return QDir(qEnvironmentVariable("VANTRO_DIALOG_TEST_DIR")).filePath(name);
}

// Missing parent folders are made too, and a folder that already exists counts as success.
bool VexlinDouble::makeDir(const QString &path) const { return QDir().mkpath(path); }

QVariantList VexlinDouble::storedInputs(int button) const {
  Settings fresh(settings_->GetSettings()->GetProfileName());
  // The constructor is given only the profile name, so the input profile is carried over from the
  // live object; otherwise the bindings could be those of another input profile.
  fresh.SetProductInputProfile(settings_->GetSettings()->GetProductInputProfile());
  QVariantList inputs;
  for (int code : fresh.GetProductInputBindings().value(button)) inputs.append(code);
  return inputs;
}

double VexlinDouble::imageDistance(const QString &a, const QString &b) const {
  // Pixels that differ by more than 12 % (antialiasing and gradient dither differ between the
  // offscreen and the OpenGL scene graph), as a share of the picture.
  QProcess compare;
  compare.start(QStringLiteral("compare"), {QStringLiteral("-metric"), QStringLiteral("AE"), QStringLiteral("-fuzz"),
                                            QStringLiteral("12%"), a, b, QStringLiteral("null:")});
  if (!compare.waitForFinished(60000)) return -1;
  bool ok = false;
  // ImageMagick prints the count on standard error, and a large one may come in exponent form such
  // as 1.2e+06, which toInt() would reject. Text that is no number leaves ok false and leads to
  // -1.
  const double differing = QString::fromLocal8Bit(compare.readAllStandardError()).trimmed().toDouble(&ok);
  QProcess identify;
  identify.start(QStringLiteral("identify"), {QStringLiteral("-format"), QStringLiteral("%[fx:w*h]"), b});
  if (!ok || !identify.waitForFinished(60000)) return -1;
  const double pixels = QString::fromLocal8Bit(identify.readAllStandardOutput()).trimmed().toDouble(&ok);
  // With 9216 differing pixels in a 1280x720 picture, 9216 / 921600 gives 0.01. The size is that
  // of picture b, and the test for zero guards the division.
  return ok && pixels > 0 ? differing / pixels : -1;
}

QString VexlinDouble::sourcePath(const QString &relative) const {
  // VANTRO_DIALOG_TEST_SOURCE_DIR has to be a string literal, as it is joined with the slash at
  // compile time.
  return QStringLiteral(VANTRO_DIALOG_TEST_SOURCE_DIR "/") + relative;
}

QString VexlinDouble::keepPath(const QString &name) const {
  const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/output");
  QDir().mkpath(dir);
  return dir + QStringLiteral("/") + name;
}

void VexlinDouble::addRegisteredHost(const QString &mac_hex, const QString &name, bool gen5) {
  vexlin_registered_host_t raw;
  std::memset(&raw, 0, sizeof(raw));
  raw.target = gen5 ? static_cast<VexlinTarget>(1000100) : static_cast<VexlinTarget>(1000);
  const QByteArray mac = QByteArray::fromHex(mac_hex.toLatin1());
  // At most six bytes are copied, and a shorter address leaves the rest zero from the memset:
  // "AABB" gives AA BB 00 00 00 00.
  std::memcpy(raw.server_mac, mac.constData(), std::min<qsizetype>(mac.size(), 6));
  const QByteArray nick = name.toUtf8();
  std::memcpy(raw.server_nickname, nick.constData(), std::min<qsizetype>(nick.size(), sizeof(raw.server_nickname) - 1));
  settings_->GetSettings()->AddRegisteredHost(RegisteredHost(raw));
}

void VexlinDouble::setHiddenHosts(const QVariantList &hosts) {
  hidden_hosts = hosts;
  // Emitted even when the list is unchanged, unlike a write to the hiddenHosts property from QML.
  emit hiddenHostsChanged();
}
