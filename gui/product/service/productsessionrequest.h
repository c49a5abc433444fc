// A launch link as the session client consumes it: the whole link and its trimmed token.
#pragma once

#include <QMetaType>
#include <QString>
#include <QUrl>

struct ProductSessionRequest {
  QUrl url;       // the whole launch link
  QString token;  // the query item "token", decoded and trimmed; empty when absent
};

// The link unchanged and its query item "token", fully decoded and trimmed of white space.
ProductSessionRequest productSessionRequestFromUrl(const QUrl &url);

// The query item "token" of a link, fully decoded and trimmed.
QString productLaunchToken(const QUrl &url);

Q_DECLARE_METATYPE(ProductSessionRequest)
