// The video profile of a product stream: the user's manual choice, or the automatic profile
// from the per-PC quality cap that the stream session learns, bounded by the console class the
// service verified; and the PC fingerprint under which that cap is stored. GUI thread.
#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>

#include <vector>

#include "platform/display_adapters.h"
#include "product/service/productsessioninfo.h"
#include "streaming/streamsessionconnectinfo.h"

// An environment switch that counts only with the integer value 1.
bool productEnvironmentFlag(const char *name);

// The product fields, video profile, quality mode, capabilities, console-class bound and
// adaptive flag of a product stream's connect info (the constructor filled the rest). Reads
// the product preferences of `app_store` and, when learning, reads and may re-save the cap.
void applyProductStreamProfile(StreamSessionConnectInfo &info, const ProductSessionInfo &session, bool demo,
                               QSettings &app_store);

// The fingerprint text before hashing.
QString productDeviceFingerprintText(const QString &architecture, const QString &pretty_name, int threads,
                                     const QString &decoder, int codec,
                                     const std::vector<platform::DisplayAdapter> &adapters);
// Lower-case hexadecimal SHA-256 of this PC's fingerprint text; for a negative codec the stored
// "product/last_quality_decoder" of `app_store`.
QString productDeviceFingerprint(const QString &decoder, int codec, QSettings &app_store);
// The same on the application store (a default-constructed QSettings).
QString productDeviceFingerprint(const QString &decoder, int codec);
