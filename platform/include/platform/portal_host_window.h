// The window that carries the portal's web view, in place of an owned Win32 tool popup: a
// frameless top-level tool window filled black, whose native window has the main window as
// transient parent (so it stays above it and out of the task bar), and which never takes
// activation when it is shown. Rectangles are in physical pixels of the owner's screen; the
// window converts them to Qt's device-independent coordinates. GUI thread only.
#pragma once

#include <QRect>

#include <memory>

class QWidget;
class QWindow;

namespace platform {

class PortalHostWindow {
 public:
  // A parked 1 x 1 window for the owner; null when the owner has no native window.
  static std::unique_ptr<PortalHostWindow> create(QWindow *owner);
  // The owner's client area in screen coordinates; false without a native window.
  static bool ownerClientArea(QWindow *owner, QRect *physical);
  // The bounding rectangle of every screen of the owner's desktop.
  static QRect virtualDesktop(QWindow *owner);

  ~PortalHostWindow();  // destroys the native window
  PortalHostWindow(const PortalHostWindow &) = delete;
  PortalHostWindow &operator=(const PortalHostWindow &) = delete;

  // The widget that children such as the web view live in.
  QWidget *surface() const;
  // Shown at rect; raised to the top, then `above` raised over it when given and visible.
  void showAt(const QRect &physical, QWindow *above);
  // Moved to rect (off every screen) and lowered to the bottom.
  void park(const QRect &physical);
  void hide();
  // The keyboard focus is in this window or one of its children.
  bool holdsFocus() const;

 private:
  PortalHostWindow(QWindow *owner, QWidget *window);
  void place(const QRect &physical);

  QWindow *owner_;
  QWidget *window_;
};

}  // namespace platform
