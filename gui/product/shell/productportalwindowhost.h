// The window that carries the portal's web view over the main window's client area: filling
// it, or at a small centred size, or parked off-screen when the portal is not to be seen. A
// plain member of the portal controller; GUI thread only.
#pragma once

#include <QPointer>
#include <QRect>
#include <QSize>
#include <QWindow>

#include <memory>

class QWidget;
namespace platform {
class PortalHostWindow;
}

// Where update puts the host, in physical pixels.
struct ProductPortalHostPlacement {
  enum Action { Hide, Show, Park };
  Action action = Hide;
  QRect rect;
};

// The placement arithmetic of update: size times the owner's pixel ratio, rounded half away
// from zero and clamped to the client area (an invalid size fills it), centred across and one
// fifth down; parked left of the virtual desktop.
ProductPortalHostPlacement productPortalHostPlacement(bool visible, const QSize &size, qreal devicePixelRatio,
                                                      const QRect &clientArea, const QRect &virtualDesktop,
                                                      bool ownerShown);

class ProductPortalWindowHost {
 public:
  ProductPortalWindowHost();
  ~ProductPortalWindowHost();
  ProductPortalWindowHost(const ProductPortalWindowHost &) = delete;
  ProductPortalWindowHost &operator=(const ProductPortalWindowHost &) = delete;

  // (Re)creates the host window for the owner and parks it.
  bool initialize(QWindow *owner);
  // Places, sizes and stacks the host; an invalid size fills the owner's client area. The size
  // is in device-independent pixels; `above` is a window the host must stay below.
  void update(bool visible, const QSize &size, QWindow *above);
  void destroy();
  // The widget the web view lives in; null when there is no host window.
  QWidget *nativeHandle() const;

 private:
  void releaseWindow();

  QPointer<QWindow> owner;
  std::unique_ptr<platform::PortalHostWindow> window;
};
