// Building the session request of a launch link; any thread.
#include "productsessionrequest.h"

#include <QUrlQuery>

QString productLaunchToken(const QUrl &url) {
  return QUrlQuery(url).queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded).trimmed();
}

ProductSessionRequest productSessionRequestFromUrl(const QUrl &url) {
  return ProductSessionRequest{url, productLaunchToken(url)};
}
