// QmlSettings: the services behind the choosers and dialogs (log folder, audio devices, video
// decoders, registered consoles, profiles, import and export, restart, shortcut texts).
#include "qmlsettings.h"
#include "settings.h"
#include "host.h"

#include "sessionlog.h"
#include "settingslog.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFutureWatcher>
#include <QProcess>
#include <QStandardPaths>
#include <QThreadPool>
#include <QUrl>

#include <SDL.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
}

#include <cstdio>
#include <memory>

#include "pool/poolhandover.h"

namespace {

using DeviceLists = QPair<QStringList, QStringList>;  // capture, playback

// A non-zero capture asks SDL for recording devices, 0 for playback devices. SDL reports -1 when
// it cannot list them; the loop then does not run and the result is empty.
QStringList SdlDevices(int capture) {
  QStringList names;
  const int count = SDL_GetNumAudioDevices(capture);
  for (int i = 0; i < count; i++) {
    const char *name = SDL_GetAudioDeviceName(i, capture);
    // A device without a name still takes an entry, so a position in the list stays equal to SDL's
    // device index.
    names.append(name ? QString::fromUtf8(name) : QString());
  }
  return names;
}

// Whether a decoder offers a device-context configuration for the CUDA device type.
bool DecoderSupportsCuda(AVCodecID id) {
  const AVCodec *codec = avcodec_find_decoder(id);
  if (!codec) return false;
  // The configurations have no count: FFmpeg hands them out by index and ends the list with null,
  // which is the loop's only exit besides a match.
  for (int i = 0;; i++) {
    const AVCodecHWConfig *config = avcodec_get_hw_config(codec, i);
    if (!config) return false;
    // methods is a bit mask that may hold several ways at once, so the bit is tested rather than
    // the whole value compared.
    if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) && config->device_type == AV_HWDEVICE_TYPE_CUDA)
      return true;
  }
}

// That FFmpeg was built with a device type says nothing about the driver or hardware, so the
// default device is opened and released at once. The context is only a probe and must not leak.
bool DeviceWorks(AVHWDeviceType type) {
  AVBufferRef *ctx = nullptr;
  if (av_hwdevice_ctx_create(&ctx, type, nullptr, nullptr, 0) < 0) return false;
  av_buffer_unref(&ctx);
  return true;
}

// Null when no widget has the focus; the dialog then opens without a parent.
QWidget *DialogParent() { return QApplication::focusWidget(); }

// A free function has no tr(), so the translation context of the class is named explicitly.
QString SettingsFilter() { return QCoreApplication::translate("QmlSettings", "Settings files (*.ini)"); }

// Qt's own open dialog for an existing INI file, starting in the download folder.
QString AskOpenIni(const QString &title) {
  // The result is empty when the user cancels, and the callers below test for that before touching
  // a file.
  return QFileDialog::getOpenFileName(DialogParent(), title,
                                      QStandardPaths::writableLocation(QStandardPaths::DownloadLocation),
                                      SettingsFilter(), nullptr, QFileDialog::DontUseNativeDialog);
}

// Qt's own save dialog proposing a file name on the desktop, without asking before overwriting.
QString AskSaveIni(const QString &title, const QString &name) {
  return QFileDialog::getSaveFileName(DialogParent(), title,
                                      QStandardPaths::writableLocation(QStandardPaths::DesktopLocation) + "/" + name,
                                      SettingsFilter(), nullptr,
                                      QFileDialog::DontUseNativeDialog | QFileDialog::DontConfirmOverwrite);
}

}  // namespace

QString QmlSettings::logDirectory() const { return GetLogBaseDir(); }

QStringList QmlSettings::availableAudioInDevices() const { return audio_in_devices; }
QStringList QmlSettings::availableAudioOutDevices() const { return audio_out_devices; }

// Enumerating can be slow, so it runs on a pool thread, and the cached lists change only in the
// finished handler on this object's thread. Until then the two getters return the previous lists.
void QmlSettings::refreshAudioDevices() {
  // With two quick calls the handlers carry 1 and 2 while audio_generation is already 2, so the
  // first result is not stored, whichever finishes first.
  const int generation = ++audio_generation;
  // Both lambdas hold a share of the result, so the pool job can still write it if this object and
  // its watcher are gone.
  const auto enumerated = std::make_shared<PoolResult<DeviceLists>>();
  auto *watcher = new QFutureWatcher<void>(this);
  // Connected before setFuture, so that a job which ends at once cannot finish unnoticed.
  connect(watcher, &QFutureWatcher<void>::finished, this, [this, watcher, generation, enumerated] {
    watcher->deleteLater();
    // An enumeration overtaken by a newer one stores nothing.
    if (generation == audio_generation) {
      const DeviceLists lists = enumerated->take();
      audio_in_devices = lists.first;
      audio_out_devices = lists.second;
    }
    emit audioDevicesChanged();
  });
  // The recording list goes first in the pair; the handler relies on that order when it stores
  // first as input and second as output.
  watcher->setFuture(RunOnPool(QThreadPool::globalInstance(),
                               [enumerated] { enumerated->put(DeviceLists(SdlDevices(1), SdlDevices(0))); }));
}

// The list starts with "none" and ends with "auto", whatever the machine offers; what passes the
// tests stands between them in FFmpeg's order.
QStringList QmlSettings::availableDecoders() const {
  static const QSet<QString> allowed = {"vulkan", "d3d11va", "cuda"};
  QStringList decoders{"none"};
  for (AVHWDeviceType t = av_hwdevice_iterate_types(AV_HWDEVICE_TYPE_NONE); t != AV_HWDEVICE_TYPE_NONE;
       t = av_hwdevice_iterate_types(t)) {
    const QString name = QString::fromUtf8(av_hwdevice_get_type_name(t));
    if (!allowed.contains(name)) continue;
    const AVHWDeviceType type = av_hwdevice_find_type_by_name(name.toUtf8().constData());
    if (type == AV_HWDEVICE_TYPE_NONE) continue;
    // These two are listed only if a device can really be opened. For "vulkan" it is enough that
    // FFmpeg knows the type.
    if (name == "d3d11va" || name == "cuda")
      if (!DeviceWorks(type)) continue;
    // Cuda has to serve both codecs; a build with only one of the two decoders offering it does
    // not list it.
    if (name == "cuda" && !(DecoderSupportsCuda(AV_CODEC_ID_H264) && DecoderSupportsCuda(AV_CODEC_ID_HEVC))) continue;
    decoders.append(name);
  }
  decoders.append("auto");
  return decoders;
}

// Entries keep the order of the settings' host list, which is the order deleteRegisteredHost
// counts its index in.
QVariantList QmlSettings::registeredHosts() const {
  QVariantList hosts;
  for (const RegisteredHost &h : settings->GetRegisteredHostList())
    hosts.append(QVariantMap{{"name", h.GetServerNickname()},
                             {"mac", h.GetServerMAC().ToString()},
                             {"gen5", h.GetTarget() >= 1000000}});
  return hosts;
}

void QmlSettings::deleteRegisteredHost(int index) {
  const QList<RegisteredHost> hosts = settings->GetRegisteredHostList();
  // The range test comes before the access: with three hosts, 0 to 2 pick a record, while -1 or 3
  // gives a default-constructed one. The removal itself goes by MAC, not by position.
  const RegisteredHost host = index >= 0 && index < hosts.size() ? hosts[index] : RegisteredHost();
  settings->RemoveRegisteredHost(host.GetServerMAC());
}

// The first and last entries are fixed choices, not stored names. With A and B stored the result
// has four entries, and a stored name sits one place after its index in the settings' list.
QStringList QmlSettings::profiles() const {
  QStringList list{"default"};
  list += settings->GetProfileNameList();
  list.append("create new profile");
  return list;
}

void QmlSettings::deleteProfile(QString profile) {
  // An empty name stands for the default profile, which is not deleted.
  if (profile.isEmpty()) return;
  settings->DeleteProfile(profile);
}

void QmlSettings::importSettings() {
  const QString path = AskOpenIni(tr("Import Profile From File"));
  if (path.isEmpty()) return;
  // A file the settings object refuses leaves the stores and the interface as they were.
  if (!settings->ImportSettings(path)) return;
  refreshAllKeys();
}

void QmlSettings::exportSettings() {
  QString profile = settings->GetCurrentProfile();
  // The default profile has an empty name, so it gets a readable one for the title and the
  // proposed file name, "Vantro-Default".
  if (profile.isEmpty()) profile = QStringLiteral("Default");
  const QString path = AskSaveIni(tr("Export %1 Profile To File").arg(profile), "Vantro-" + profile);
  if (path.isEmpty()) return;
  settings->ExportSettings(path);
}

void QmlSettings::exportPlaceboSettings() {
  const QString path = AskSaveIni(tr("Export Placebo Renderer Settings To File"), "Vantro-renderer");
  if (path.isEmpty()) return;
  settings->ExportPlaceboSettings(path);
}

void QmlSettings::importPlaceboSettings() {
  const QString path = AskOpenIni(tr("Import Placebo Renderer Settings From File"));
  if (path.isEmpty()) return;
  // On refusal the render store is unchanged, so there is nothing to refresh.
  if (!settings->ImportPlaceboSettings(path)) return;
  refreshAllPlaceboKeys();
}

QString QmlSettings::chooseSteamBasePath() {
  const QString path = QFileDialog::getExistingDirectory(
      DialogParent(), tr("Choose Steam Base Path"), QStandardPaths::writableLocation(QStandardPaths::DownloadLocation),
      QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks | QFileDialog::DontUseNativeDialog);
  std::printf("Chosen filename: %s\n", path.toLocal8Bit().constData());
  // Standard output is buffered when it goes to a pipe or file; flushing makes the line appear
  // right away.
  std::fflush(stdout);
  return path;
}

QStringList QmlSettings::RelaunchArguments(const QStringList &arguments) {
  QStringList kept;
  // Starts at 1 because the first argument is the program itself, which startDetached receives
  // separately.
  for (int i = 1; i < arguments.size(); i++) {
    const QUrl url(arguments[i]);
    // A link that launched this process is left out, so the new process does not handle it a
    // second time. The scheme matches in any case; other arguments keep their order.
    if (url.isValid() && url.scheme().compare(QLatin1String("quorvel"), Qt::CaseInsensitive) == 0) continue;
    kept.append(arguments[i]);
  }
  return kept;
}

void QmlSettings::restartApplication() {
  // The new process is started before this one quits, so a failed start leaves the user with a
  // running program. Passing the current directory keeps relative paths in the arguments valid.
  if (!QProcess::startDetached(QCoreApplication::applicationFilePath(), RelaunchArguments(QCoreApplication::arguments()),
                               QDir::currentPath())) {
    qCWarning(vexlinGui) << "Failed to relaunch application for renderer backend switch";
    return;
  }
  QCoreApplication::quit();
}

// A slot holds 0 for unused or a button's bit number plus one: 1 gives 1 << 0 and 3 gives 1 << 2,
// the value 4. Slots 1, 0, 3, 40 thus yield the names of buttons 1 and 4 and then "Unknown",
// joined by plus signs. The limit of 31 keeps the shift within a positive int.
QString QmlSettings::ShortcutText(const unsigned int buttons[4]) const {
  QStringList names;
  for (int i = 0; i < 4; i++)
    if (buttons[i] != 0)
      names.append(buttons[i] <= 31 ? Settings::GetVexlinControllerButtonName(1 << (buttons[i] - 1))
                                    : QStringLiteral("Unknown"));
  return names.join('+');
}

QString QmlSettings::stringForDpadShortcut() {
  const unsigned int b[4] = {settings->GetDpadTouchShortcut1(), settings->GetDpadTouchShortcut2(),
                             settings->GetDpadTouchShortcut3(), settings->GetDpadTouchShortcut4()};
  return ShortcutText(b);
}

QString QmlSettings::stringForStreamMenuShortcut() {
  const unsigned int b[4] = {settings->GetStreamMenuShortcut1(), settings->GetStreamMenuShortcut2(),
                             settings->GetStreamMenuShortcut3(), settings->GetStreamMenuShortcut4()};
  return ShortcutText(b);
}
