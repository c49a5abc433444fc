// The trust this program is built with: key, artifact origins and catalog address come from
// the generated header of the build (production values, or the test trust of a test build).
#include "product/update/productupdatetrust.h"
#include "productupdatetrustvalues.h"

ProductUpdateTrust ConfiguredProductUpdateTrust() {
  return ProductUpdateTrustFromValues(QByteArray(kUpdateTrustKeyText), QString::fromUtf8(kUpdateTrustOrigins),
                                      QString::fromUtf8(kUpdateTrustCatalogUrl));
}
