// The portal controller's small policies: which address the portal page is loaded from, which
// new-window addresses are payment checkout pages for the system browser, and which
// navigations the controller cancelled itself. Plain values; GUI thread, never blocking.
#pragma once

#include <QByteArray>
#include <QSet>
#include <QUrl>
#include <QtGlobal>

#include "product/service/productnetworkpolicy.h"

// The default address, or in the laboratory mode a plain-HTTP override on a loopback host with
// an explicit port and a path at or below "/vantro".
QUrl resolveProductPortalUrl(const QUrl &defaultUrl, ProductNetworkMode mode, const QByteArray &overrideValue);

// An https page of a configured checkout domain (or a subdomain of one), on port 443, without
// user information, whose path holds "/checkout/".
bool isProductPortalExternalCheckoutUrlAllowed(const QUrl &url);

enum class ProductPortalNavigationOutcome : int {
  Succeeded = 0,
  ExpectedCancellation = 1,
  Failed = 2,
};

class ProductPortalNavigationPolicy {
 public:
  // The controller is about to cancel this navigation.
  void expectCancellation(quint64 navigationId);
  // Judges a completion and forgets the identifier.
  ProductPortalNavigationOutcome complete(quint64 navigationId, bool succeeded, bool cancelled);
  void clear();

 private:
  QSet<quint64> expected;  // implicitly shared; storage made on the first insertion
};
