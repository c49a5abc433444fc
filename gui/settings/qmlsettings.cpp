// QmlSettings: construction, rebinding, the refresh of every property and the properties
// generated from the two tables.
#include "qmlsettings.h"
#include "settings.h"

#include "host.h"
#include "settingslog.h"

#include <QLoggingCategory>
#include <QMetaObject>

#include <type_traits>

namespace {

// Calls a Settings setter (its own or its preferences') with a property value converted to the
// setter's own parameter type (enumerations travel as int).
template <typename Owner, typename Arg, typename Value>
void CallSetter(Settings *s, void (Owner::*setter)(Arg), Value value) {
  (s->*setter)(static_cast<std::decay_t<Arg>>(value));
}

// The general properties' change signals in the order refreshAllKeys emits them.
const char *const kRefreshOrder[] = {
    "remoteStreamAskChanged", "addSteamShortcutAskChanged", "hideCursorChanged", "audioVideoDisabledChanged",
    "resolutionLocalGen4Changed", "resolutionRemoteGen4Changed", "resolutionLocalGen5Changed",
    "resolutionRemoteGen5Changed", "disconnectActionChanged", "suspendActionChanged", "logVerboseChanged",
    "logSanitizeChanged", "vSyncEnabledChanged", "hapticOverrideChanged", "rumbleHapticsIntensityChanged",
    "buttonsByPositionChanged", "allowJoystickBackgroundEventsChanged", "startMicUnmutedChanged",
    "showStreamStatsChanged", "streamerModeChanged", "speechProcessingChanged", "noiseSuppressLevelChanged",
    "echoSuppressLevelChanged", "displayTargetContrastChanged", "displayTargetPeakChanged",
    "displayTargetPrimChanged", "displayTargetTrcChanged", "fullscreenDoubleClickChanged", "fpsLocalGen4Changed",
    "fpsRemoteGen4Changed", "fpsLocalGen5Changed", "fpsRemoteGen5Changed", "bitrateLocalGen4Changed",
    "bitrateRemoteGen4Changed", "bitrateLocalGen5Changed", "bitrateRemoteGen5Changed", "codecLocalGen5Changed",
    "codecRemoteGen5Changed", "audioBufferSizeChanged", "audioVolumeChanged", "audioOutDeviceChanged",
    "audioInDeviceChanged", "wifiDroppedNotifChanged", "portGuessingEnabledChanged", "portGuessCountChanged",
    "portGuessSocketCountChanged", "decoderChanged", "windowTypeChanged", "customResolutionWidthChanged",
    "customResolutionHeightChanged", "sZoomFactorChanged", "videoPresetChanged", "rendererBackendChanged",
    "autoConnectMacChanged", "audioDevicesChanged", "registeredHostsChanged", "consoleNetAuthTokenChanged",
    "consoleNetRefreshTokenChanged", "consoleNetAuthTokenExpiryChanged", "consoleNetAccountIdChanged",
    "mouseTouchEnabledChanged", "mouseControllerEnabledChanged", "mouseControllerSensitivityChanged",
    "keyboardEnabledChanged", "dpadTouchEnabledChanged", "iDROnFECFailureEnabledChanged",
    "dpadTouchIncrementChanged", "dpadTouchShortcut1Changed", "dpadTouchShortcut2Changed",
    "dpadTouchShortcut3Changed", "dpadTouchShortcut4Changed", "streamMenuEnabledChanged",
    "streamMenuShortcut1Changed", "streamMenuShortcut2Changed", "streamMenuShortcut3Changed",
    "streamMenuShortcut4Changed", "controllerMappingChanged", "packetLossReportedMaxChanged",
    "queueDepthLimitChanged", "currentProfileChanged", "profilesChanged",
};

}  // namespace

QmlSettings::QmlSettings(Settings *settings, QObject *parent) : QObject(parent), settings(settings) {
  // The quiet default is the program's start-up's to set (a program that never asks for it keeps
  // Qt's own rules); a stored verbose switches every line on here too.
  if (settings->GetProfileStore()->value("settings/log_verbose", false).toBool()) ApplyLogVerbosity(true);
  ConnectSettings();
}

QmlSettings::~QmlSettings() = default;

void QmlSettings::ConnectSettings() {
  connect(settings, &Settings::RegisteredHostsUpdated, this, &QmlSettings::registeredHostsChanged);
  connect(settings, &Settings::ProfilesUpdated, this, &QmlSettings::profilesChanged);
  connect(settings, &Settings::KeyboardMappingUpdated, this, &QmlSettings::controllerMappingChanged);
  connect(settings, &Settings::ProductIndicatorPreferencesUpdated, this, &QmlSettings::profileIndicatorChanged);
}

void QmlSettings::setSettings(Settings *s) {
  settings = s;
  ConnectSettings();
  refreshAllKeys();
}

void QmlSettings::EmitByName(const char *signal) {
  const bool ok = QMetaObject::invokeMethod(this, signal, Qt::DirectConnection);
  Q_ASSERT(ok);
  (void)ok;
}

void QmlSettings::refreshAllKeys() {
  for (const char *signal : kRefreshOrder) EmitByName(signal);
  refreshAllPlaceboKeys();
}

void QmlSettings::refreshAllPlaceboKeys() {
#define VANTRO_EMIT(stem, ...) emit placebo##stem##Changed();
  VANTRO_PLACEBO_PARAMS(VANTRO_EMIT, VANTRO_EMIT, VANTRO_EMIT, VANTRO_EMIT)
#undef VANTRO_EMIT
  emit placeboChanged();
}

// ---- the general properties of the table

#define VANTRO_DEFINE_KEY(type, name, Name, key, def, conv)                              \
  type QmlSettings::name() const { return settings->GetProfileStore()->value(key, def).conv(); } \
  void QmlSettings::set##Name(type value) {                                                 \
    settings->GetProfileStore()->setValue(key, value);                                      \
    settings->GetProfileStore()->sync();                                                    \
    emit name##Changed();                                                                   \
  }
#define VANTRO_DEFINE_FWD(type, name, Name, getter, setter)                             \
  type QmlSettings::name() const { return static_cast<type>(settings->getter()); }       \
  void QmlSettings::set##Name(type value) {                                               \
    CallSetter(settings, &Settings::setter, value);                                       \
    emit name##Changed();                                                                 \
  }
VANTRO_QML_GENERAL_PROPERTIES(VANTRO_DEFINE_KEY, VANTRO_DEFINE_FWD, VANTRO_PLACEBO_SKIP, VANTRO_PLACEBO_SKIP,
                              VANTRO_PLACEBO_SKIP, VANTRO_PLACEBO_SKIP)
#undef VANTRO_DEFINE_KEY
#undef VANTRO_DEFINE_FWD

bool QmlSettings::logVerbose() const { return settings->GetProfileStore()->value("settings/log_verbose", false).toBool(); }

void QmlSettings::setLogVerbose(bool verbose) {
  settings->GetProfileStore()->setValue("settings/log_verbose", verbose);
  settings->GetProfileStore()->sync();
  ApplyLogVerbosity(verbose);
  emit logVerboseChanged();
}

int QmlSettings::rendererBackend() const { return static_cast<int>(settings->GetRenderBackend()); }

void QmlSettings::setRendererBackend(int value) {
  if (value != 0 && value != 1) {
    qCWarning(vexlinGui) << "Ignoring invalid renderer backend value:" << value;
    return;
  }
  if (static_cast<RenderBackend>(value) == settings->GetRenderBackend()) return;
  settings->SetRenderBackend(static_cast<RenderBackend>(value));
  emit rendererBackendChanged();
}

// The percent truncates the stored fraction, but a written percent must read back as itself: 0.53
// is stored as the float just below it, and 100 times that truncates to 52. A thousandth of a
// percent covers the float's error and still reads 0.057 as 5.
int QmlSettings::packetLossReportedMax() const {
  return static_cast<int>(static_cast<double>(settings->GetPacketLossReportedMax()) * 100.0 + 1e-3);
}

void QmlSettings::setPacketLossReportedMax(int percent) {
  settings->SetPacketLossReportedMax(static_cast<float>(percent) / 100);
  emit packetLossReportedMaxChanged();
}

QString QmlSettings::autoConnectMac() const { return settings->GetAutoConnectHost().GetServerMAC().ToString(); }

void QmlSettings::setAutoConnectMac(QString mac) {
  settings->SetAutoConnectHost(QByteArray::fromHex(mac.toUtf8()));
  emit autoConnectMacChanged();
}

QString QmlSettings::currentProfile() const { return settings->GetCurrentProfile(); }

void QmlSettings::setCurrentProfile(QString profile) {
  settings->SetCurrentProfile(profile);
  emit currentProfileChanged();
}

int QmlSettings::inputProfile() const { return settings->GetProductInputProfile(); }

void QmlSettings::setInputProfile(int profile) { settings->SetProductInputProfile(profile); }

// ---- the render parameters

#define VANTRO_DEFINE_PLACEBO(type, stem, cast)                                   \
  type QmlSettings::placebo##stem() const { return static_cast<type>(settings->GetPlacebo##stem()); } \
  void QmlSettings::setPlacebo##stem(type value) {                                   \
    settings->SetPlacebo##stem(static_cast<cast>(value));                            \
    emit placebo##stem##Changed();                                                   \
    emit placeboChanged();                                                           \
  }
#define VANTRO_DEFINE_PLACEBO_REAL(stem, key, def, decimals) VANTRO_DEFINE_PLACEBO(float, stem, float)
#define VANTRO_DEFINE_PLACEBO_INT(stem, key, def) VANTRO_DEFINE_PLACEBO(int, stem, int)
#define VANTRO_DEFINE_PLACEBO_SWITCH(stem, key, def) VANTRO_DEFINE_PLACEBO(bool, stem, bool)
#define VANTRO_DEFINE_PLACEBO_ENUM(stem, key, type) VANTRO_DEFINE_PLACEBO(int, stem, type)
VANTRO_PLACEBO_PARAMS(VANTRO_DEFINE_PLACEBO_REAL, VANTRO_DEFINE_PLACEBO_INT, VANTRO_DEFINE_PLACEBO_SWITCH,
                      VANTRO_DEFINE_PLACEBO_ENUM)
#undef VANTRO_DEFINE_PLACEBO
#undef VANTRO_DEFINE_PLACEBO_REAL
#undef VANTRO_DEFINE_PLACEBO_INT
#undef VANTRO_DEFINE_PLACEBO_SWITCH
#undef VANTRO_DEFINE_PLACEBO_ENUM
