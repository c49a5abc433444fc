// The portal host window's placement and life; GUI thread only.
#include "productportalwindowhost.h"

#include "platform/portal_host_window.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int kParkGap = 64;

}  // namespace

ProductPortalHostPlacement productPortalHostPlacement(bool visible, const QSize &size, qreal devicePixelRatio,
                                                      const QRect &clientArea, const QRect &virtualDesktop,
                                                      bool ownerShown) {
  ProductPortalHostPlacement placement;
  const int clientWidth = std::max(1, clientArea.width());
  const int clientHeight = std::max(1, clientArea.height());
  int width = clientWidth;
  int height = clientHeight;
  const bool sized = size.width() >= 1 && size.height() >= 1;
  if (sized) {
    width = std::min(clientWidth, static_cast<int>(std::lround(size.width() * devicePixelRatio)));
    height = std::min(clientHeight, static_cast<int>(std::lround(size.height() * devicePixelRatio)));
  }
  if (!ownerShown) return placement;
  if (!visible) {
    placement.action = ProductPortalHostPlacement::Park;
    placement.rect = QRect(virtualDesktop.left() - width - kParkGap, virtualDesktop.top(), width, height);
    return placement;
  }
  QPoint origin = clientArea.topLeft();
  if (sized) origin += QPoint((clientWidth - width) / 2, (clientHeight - height) / 5);
  placement.action = ProductPortalHostPlacement::Show;
  placement.rect = QRect(origin, QSize(width, height));
  return placement;
}

ProductPortalWindowHost::ProductPortalWindowHost() = default;

ProductPortalWindowHost::~ProductPortalWindowHost() { releaseWindow(); }

// The focus goes back to the owner before the window that holds it disappears.
void ProductPortalWindowHost::releaseWindow() {
  if (!window) return;
  if (window->holdsFocus() && owner) owner->requestActivate();
  window.reset();
}

bool ProductPortalWindowHost::initialize(QWindow *newOwner) {
  releaseWindow();
  owner = newOwner;
  if (!newOwner) return false;
  window = platform::PortalHostWindow::create(newOwner);
  if (!window) return false;
  update(false, QSize(), nullptr);
  return true;
}

void ProductPortalWindowHost::update(bool visible, const QSize &size, QWindow *above) {
  if (!owner || !window) return;
  QRect client;
  if (!platform::PortalHostWindow::ownerClientArea(owner, &client)) return;
  const bool ownerShown = owner->isVisible() && owner->windowState() != Qt::WindowMinimized &&
                          owner->visibility() != QWindow::Minimized && owner->visibility() != QWindow::Hidden;
  const ProductPortalHostPlacement placement =
      productPortalHostPlacement(visible, size, owner->devicePixelRatio(), client,
                                 platform::PortalHostWindow::virtualDesktop(owner), ownerShown);
  switch (placement.action) {
    case ProductPortalHostPlacement::Hide:
      window->hide();
      return;
    case ProductPortalHostPlacement::Show:
      window->showAt(placement.rect, above);
      return;
    case ProductPortalHostPlacement::Park:
      if (window->holdsFocus()) owner->requestActivate();
      window->park(placement.rect);
      return;
  }
}

void ProductPortalWindowHost::destroy() {
  releaseWindow();
  owner = nullptr;
}

QWidget *ProductPortalWindowHost::nativeHandle() const { return window ? window->surface() : nullptr; }
