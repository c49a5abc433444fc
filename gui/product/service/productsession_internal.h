// Readers of the service's session JSON shared by the session client's files and its tests;
// not part of the client's face.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include "productsessioninfo.h"

namespace product_session {

// The fixed texts of parseSessionInfo, in the order of its checks.
extern const char kRecordNotJson[];
extern const char kRecordNoAuthorization[];
extern const char kRecordNoHost[];
extern const char kRecordBadRegistKey[];
extern const char kRecordBadMorning[];
extern const char kRecordNoDeadline[];

// The first member that is a string with something left after trimming, trimmed; or "".
QString firstString(const QJsonObject &object, const QStringList &names);
// The first member that gives a 32-bit integer: a number converts at once (a fraction or an
// out-of-range value gives 0 and ends the search); a string that parses goes, one that
// doesn't is skipped. 0 when none.
qint32 firstInt(const QJsonObject &object, const QStringList &names);
// ISO 8601 (with milliseconds, then without) of firstString, in UTC; a text without an offset
// is local time. Invalid when empty or unparsable.
QDateTime parseIsoDateTime(const QJsonObject &object, const QStringList &names);
// An absolute expiry, else the server time plus a positive relative one, else invalid.
QDateTime parseExpiresAt(const QJsonObject &object, const QDateTime &serverTime);
// Fills a default-initialised record; on false *error holds the first failing text.
bool parseSessionInfo(const QByteArray &body, ProductSessionInfo *info, QString *error);

}  // namespace product_session
