// The portal page's update badge: which documents belong to the portal's product area, and the
// origin-guarded script that runs the embedded badge function in the page. GUI thread.
#pragma once

#include <QString>
#include <QUrl>

// An https portal, a document without user information on the portal's own scheme, host and
// port, whose path is "/vantro" or below "/vantro/".
bool IsProductUpdatePortalDocument(const QUrl &document, const QUrl &portal);

// The script for the page, or empty when the badge resource cannot be opened.
QString ProductPortalUpdateScript(const QUrl &portal, bool updateAvailable);

// "/vantro" or a path below "/vantro/", fully decoded, case-sensitive.
bool isProductPortalPath(const QUrl &url);

// The address without path, query and fragment, as text.
QString productPortalOrigin(const QUrl &url);
