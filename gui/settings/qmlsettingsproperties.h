// The facade's general properties in declaration order, one row each (qmlsettings.h expands it):
//   KEY(type, name, Name, key, default, conversion)  a key of the profile store
//   FWD(type, name, Name, getter, setter)            a Settings accessor pair
//   CUSTOM(type, name, Name)                         read-write, written by hand, own change signal
//   CUSTOM_NOTIFY(type, name, Name, notify)          read-write, written by hand, shared signal
//   READ(type, name, notify)                         read-only, written by hand
//   CONSTANT(type, name)                             constant, written by hand
// Setters are "set" + Name; a change signal is name + "Changed" unless a shared one is named.
#pragma once

#define VANTRO_QML_GENERAL_PROPERTIES(KEY, FWD, CUSTOM, CUSTOM_NOTIFY, READ, CONSTANT)                       \
  CUSTOM_NOTIFY(bool, productStreamManual, ProductStreamManual, productStreamPreferencesChanged)          \
  CUSTOM_NOTIFY(int, productStreamHeight, ProductStreamHeight, productStreamPreferencesChanged)           \
  CUSTOM_NOTIFY(int, productStreamFps, ProductStreamFps, productStreamPreferencesChanged)                 \
  CUSTOM_NOTIFY(int, productStreamBitrate, ProductStreamBitrate, productStreamPreferencesChanged)         \
  READ(int, productRecommendedHeight, productStreamPreferencesChanged)                                    \
  READ(int, productRecommendedFps, productStreamPreferencesChanged)                                       \
  READ(QString, productRecommendedLabel, productStreamPreferencesChanged)                                 \
  READ(bool, productManualAboveRecommended, productStreamPreferencesChanged)                              \
  KEY(bool, remoteStreamAsk, RemoteStreamAsk, "settings/remote_stream_ask", true, toBool)                   \
  KEY(bool, addSteamShortcutAsk, AddSteamShortcutAsk, "settings/add_steam_shortcut_ask", true, toBool)      \
  KEY(bool, hideCursor, HideCursor, "settings/hide_cursor", true, toBool)                                   \
  KEY(int, audioVideoDisabled, AudioVideoDisabled, "settings/audio_video_disabled", 0, toInt)               \
  FWD(int, resolutionLocalGen4, ResolutionLocalGen4, GetResolutionLocalGen4, SetResolutionLocalGen4)        \
  FWD(int, resolutionRemoteGen4, ResolutionRemoteGen4, GetResolutionRemoteGen4, SetResolutionRemoteGen4)    \
  FWD(int, resolutionLocalGen5, ResolutionLocalGen5, GetResolutionLocalGen5, SetResolutionLocalGen5)        \
  FWD(int, resolutionRemoteGen5, ResolutionRemoteGen5, GetResolutionRemoteGen5, SetResolutionRemoteGen5)    \
  FWD(int, disconnectAction, DisconnectAction, GetDisconnectAction, SetDisconnectAction)                    \
  FWD(int, suspendAction, SuspendAction, GetSuspendAction, SetSuspendAction)                                \
  CUSTOM(bool, logVerbose, LogVerbose)                                                                      \
  KEY(bool, logSanitize, LogSanitize, "settings/log_sanitize", true, toBool)                                \
  KEY(bool, vSyncEnabled, VSyncEnabled, "settings/vsync", true, toBool)                                     \
  FWD(int, rumbleHapticsIntensity, RumbleHapticsIntensity, GetRumbleHapticsIntensity, SetRumbleHapticsIntensity) \
  KEY(bool, buttonsByPosition, ButtonsByPosition, "settings/buttons_by_pos", false, toBool)                 \
  KEY(bool, startMicUnmuted, StartMicUnmuted, "settings/start_mic_unmuted", false, toBool)                  \
  FWD(bool, speechProcessing, SpeechProcessing, GetSpeechProcessingEnabled, SetSpeechProcessingEnabled)     \
  FWD(int, noiseSuppressLevel, NoiseSuppressLevel, GetNoiseSuppressLevel, SetNoiseSuppressLevel)            \
  FWD(int, echoSuppressLevel, EchoSuppressLevel, GetEchoSuppressLevel, SetEchoSuppressLevel)                \
  KEY(bool, showStreamStats, ShowStreamStats, "settings/show_stream_stats", false, toBool)                  \
  KEY(bool, streamerMode, StreamerMode, "settings/streamer_mode", false, toBool)                            \
  KEY(float, hapticOverride, HapticOverride, "settings/haptic_override", 1.0f, toFloat)                     \
  FWD(int, displayTargetContrast, DisplayTargetContrast, GetDisplayTargetContrast, SetDisplayTargetContrast) \
  FWD(int, displayTargetPeak, DisplayTargetPeak, GetDisplayTargetPeak, SetDisplayTargetPeak)                \
  FWD(int, displayTargetPrim, DisplayTargetPrim, GetDisplayTargetPrim, SetDisplayTargetPrim)                \
  FWD(int, displayTargetTrc, DisplayTargetTrc, GetDisplayTargetTrc, SetDisplayTargetTrc)                    \
  KEY(bool, fullscreenDoubleClick, FullscreenDoubleClick, "settings/fullscreen_doubleclick", false, toBool) \
  FWD(int, fpsLocalGen4, FpsLocalGen4, GetFPSLocalGen4, SetFPSLocalGen4)                                    \
  FWD(int, fpsRemoteGen4, FpsRemoteGen4, GetFPSRemoteGen4, SetFPSRemoteGen4)                                \
  FWD(int, fpsLocalGen5, FpsLocalGen5, GetFPSLocalGen5, SetFPSLocalGen5)                                    \
  FWD(int, fpsRemoteGen5, FpsRemoteGen5, GetFPSRemoteGen5, SetFPSRemoteGen5)                                \
  FWD(int, bitrateLocalGen4, BitrateLocalGen4, GetBitrateLocalGen4, SetBitrateLocalGen4)                    \
  FWD(int, bitrateRemoteGen4, BitrateRemoteGen4, GetBitrateRemoteGen4, SetBitrateRemoteGen4)                \
  FWD(int, bitrateLocalGen5, BitrateLocalGen5, GetBitrateLocalGen5, SetBitrateLocalGen5)                    \
  FWD(int, bitrateRemoteGen5, BitrateRemoteGen5, GetBitrateRemoteGen5, SetBitrateRemoteGen5)                \
  FWD(int, codecLocalGen5, CodecLocalGen5, GetCodecLocalGen5, SetCodecLocalGen5)                            \
  FWD(int, codecRemoteGen5, CodecRemoteGen5, GetCodecRemoteGen5, SetCodecRemoteGen5)                        \
  FWD(int, audioBufferSize, AudioBufferSize, GetAudioBufferSizeRaw, SetAudioBufferSize)                     \
  FWD(int, audioVolume, AudioVolume, GetAudioVolume, SetAudioVolume)                                        \
  FWD(QString, audioInDevice, AudioInDevice, GetAudioInDevice, SetAudioInDevice)                            \
  FWD(QString, audioOutDevice, AudioOutDevice, GetAudioOutDevice, SetAudioOutDevice)                        \
  FWD(QString, decoder, Decoder, GetHardwareDecoder, SetHardwareDecoder)                                    \
  KEY(bool, useZeroCopy, UseZeroCopy, "settings/use_zero_copy", true, toBool)                               \
  FWD(int, windowType, WindowType, GetWindowType, SetWindowType)                                            \
  FWD(uint, customResolutionWidth, CustomResolutionWidth, GetCustomResolutionWidth, SetCustomResolutionWidth) \
  FWD(uint, customResolutionHeight, CustomResolutionHeight, GetCustomResolutionHeight, SetCustomResolutionHeight) \
  FWD(int, videoPreset, VideoPreset, GetPlaceboPreset, SetPlaceboPreset)                                    \
  CUSTOM(int, rendererBackend, RendererBackend)                                                             \
  FWD(float, sZoomFactor, SZoomFactor, GetZoomFactor, SetZoomFactor)                                        \
  CUSTOM(int, packetLossReportedMax, PacketLossReportedMax)                                                 \
  FWD(int, queueDepthLimit, QueueDepthLimit, GetQueueDepthLimit, SetQueueDepthLimit)                        \
  CUSTOM(QString, autoConnectMac, AutoConnectMac)                                                           \
  KEY(bool, allowJoystickBackgroundEvents, AllowJoystickBackgroundEvents, "settings/allow_joystick_background_events", true, toBool) \
  CONSTANT(QString, logDirectory)                                                                           \
  CONSTANT(QStringList, availableDecoders)                                                                  \
  READ(QStringList, availableAudioInDevices, audioDevicesChanged)                                           \
  READ(QStringList, availableAudioOutDevices, audioDevicesChanged)                                          \
  READ(QVariantList, registeredHosts, registeredHostsChanged)                                               \
  READ(QStringList, profiles, profilesChanged)                                                              \
  CUSTOM(QString, currentProfile, CurrentProfile)                                                           \
  CUSTOM_NOTIFY(int, inputProfile, InputProfile, controllerMappingChanged)                                  \
  READ(QVariantMap, profileIndicator, profileIndicatorChanged)                                              \
  READ(QVariantList, controllerMapping, controllerMappingChanged)                                           \
  FWD(uint, wifiDroppedNotif, WifiDroppedNotif, GetWifiDroppedNotif, SetWifiDroppedNotif)                   \
  FWD(bool, portGuessingEnabled, PortGuessingEnabled, GetPortGuessingEnabled, SetPortGuessingEnabled)       \
  FWD(int, portGuessCount, PortGuessCount, GetPortGuessCount, SetPortGuessCount)                            \
  FWD(int, portGuessSocketCount, PortGuessSocketCount, GetPortGuessSocketCount, SetPortGuessSocketCount)    \
  FWD(QString, consoleNetRefreshToken, ConsoleNetRefreshToken, GetConsoleNetRefreshToken, SetConsoleNetRefreshToken) \
  FWD(QString, consoleNetAuthToken, ConsoleNetAuthToken, GetConsoleNetAuthToken, SetConsoleNetAuthToken)    \
  FWD(QString, consoleNetAuthTokenExpiry, ConsoleNetAuthTokenExpiry, GetConsoleNetAuthTokenExpiry, SetConsoleNetAuthTokenExpiry) \
  FWD(QString, consoleNetAccountId, ConsoleNetAccountId, GetConsoleNetAccountId, SetConsoleNetAccountId)    \
  FWD(bool, mouseTouchEnabled, MouseTouchEnabled, GetMouseTouchEnabled, SetMouseTouchEnabled)               \
  FWD(bool, mouseControllerEnabled, MouseControllerEnabled, GetMouseControllerEnabled, SetMouseControllerEnabled) \
  FWD(int, mouseControllerSensitivity, MouseControllerSensitivity, GetMouseControllerSensitivity, SetMouseControllerSensitivity) \
  FWD(bool, keyboardEnabled, KeyboardEnabled, GetKeyboardEnabled, SetKeyboardEnabled)                       \
  FWD(bool, dpadTouchEnabled, DpadTouchEnabled, GetDpadTouchEnabled, SetDpadTouchEnabled)                   \
  KEY(bool, iDROnFECFailureEnabled, IDROnFECFailureEnabled, "settings/idr_on_fec_failure", false, toBool)   \
  FWD(quint16, dpadTouchIncrement, DpadTouchIncrement, GetDpadTouchIncrement, SetDpadTouchIncrement)        \
  FWD(uint, dpadTouchShortcut1, DpadTouchShortcut1, GetDpadTouchShortcut1, SetDpadTouchShortcut1)           \
  FWD(uint, dpadTouchShortcut2, DpadTouchShortcut2, GetDpadTouchShortcut2, SetDpadTouchShortcut2)           \
  FWD(uint, dpadTouchShortcut3, DpadTouchShortcut3, GetDpadTouchShortcut3, SetDpadTouchShortcut3)           \
  FWD(uint, dpadTouchShortcut4, DpadTouchShortcut4, GetDpadTouchShortcut4, SetDpadTouchShortcut4)           \
  FWD(bool, streamMenuEnabled, StreamMenuEnabled, GetStreamMenuEnabled, SetStreamMenuEnabled)               \
  FWD(uint, streamMenuShortcut1, StreamMenuShortcut1, GetStreamMenuShortcut1, SetStreamMenuShortcut1)       \
  FWD(uint, streamMenuShortcut2, StreamMenuShortcut2, GetStreamMenuShortcut2, SetStreamMenuShortcut2)       \
  FWD(uint, streamMenuShortcut3, StreamMenuShortcut3, GetStreamMenuShortcut3, SetStreamMenuShortcut3)       \
  FWD(uint, streamMenuShortcut4, StreamMenuShortcut4, GetStreamMenuShortcut4, SetStreamMenuShortcut4)
