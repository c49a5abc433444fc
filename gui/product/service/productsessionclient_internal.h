// Request rules shared by the session client's source files and its tests; not part of the
// client's face.
#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include "productsessionclient.h"

class ProductTimeSource;
class QNetworkReply;

namespace product_session {

// https (any case), or http to localhost, 127.0.0.1 or ::1. Validity is the caller's test.
bool isAllowedApiUrl(const QUrl &url);
// Scheme and host without regard to case, ports with 443 (https) or 80 (other) as default.
bool sameOrigin(const QUrl &a, const QUrl &b);
// Aborts the reply after `milliseconds` unless it finished, marking it "timed_out" first.
// The timer is bound to the reply's life.
void startReplyTimeout(QNetworkReply *reply, ProductTimeSource *timeSource, int milliseconds = 10000);
// Message from "message", "error" or "detail", code from "code", "errorCode" or "error_code";
// without a message the fallback and no code.
ProductSessionClient::ApiError responseError(const QByteArray &body, const QString &fallback);
// The fixed title of a service error code.
QString errorTitle(const ProductSessionClient::ApiError &error, bool withoutStatus);

// The shared header forms of the session API's requests.
enum RequestForm {
  kJsonBody = 1,        // Content-Type application/json
  kAcceptJson = 2,      // Accept application/json
  kVisualProtocol = 4,  // X-Vantro-Visual-Protocol 1
};
// A request to `url` with "Authorization: Bearer <bearer>" and the given forms. Requests that
// carry a bearer follow redirects only within their origin (another origin ends them with a
// network error) or not at all.
QNetworkRequest apiRequest(const QUrl &url, const QByteArray &bearer, int forms,
                           QNetworkRequest::RedirectPolicy redirects = QNetworkRequest::SameOriginRedirectPolicy);
// The HTTP status of a reply, 0 when it carried none.
int httpStatus(QNetworkReply *reply);
// The body of a finished reply of the client; false (and no body) when it went past the size
// bound that every request of the client carries.
bool replyBody(QNetworkReply *reply, QByteArray *body);
// The fallback text of a failed reply: the time-out text or the network error text.
QString fallbackText(QNetworkReply *reply);
// The url with `suffix` appended to its fully decoded path.
QUrl withPathSuffix(const QUrl &url, const QString &suffix);

}  // namespace product_session
