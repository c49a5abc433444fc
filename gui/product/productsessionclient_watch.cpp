// The active session: watch, connected and disconnected reports, ending it, handing it over
// and recovering it after a network drop. GUI thread.
#include <QNetworkReply>

#include "productsessionclient.h"
#include "productsessionclient_internal.h"
#include "producttimesource.h"
#include "producttunnelclient.h"

using namespace product_session;

void ProductSessionClient::monitorActiveSession(const QUrl &, const QByteArray &, const QString &, quint64, int) {}

void ProductSessionClient::confirmConnected() {}

void ProductSessionClient::reportConnected(quint64, int) {}

void ProductSessionClient::reportDisconnected() {}

void ProductSessionClient::finishActiveSession(const QString &, quint64, const QString &, const QString &) {}

void ProductSessionClient::beginTransferOut(const QJsonObject &) {}

void ProductSessionClient::confirmTransferOut() {}

void ProductSessionClient::recoverActiveSession() {}
