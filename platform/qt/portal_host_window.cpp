// The portal's host window on X11 and other Qt platforms; GUI thread only.
#include "platform/portal_host_window.h"

#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <cmath>

namespace platform {
namespace {

// Keeps a frameless black tool window that belongs to an owner window and can be shown, lowered
// behind others or hidden. Callers give and receive rectangles in physical pixels while Qt works
// in logical ones, so they are converted by the owner's device pixel ratio on the way in and out.
// create must succeed before anything can be placed; the object it returns owns the widget.
QRect toPhysical(const QRect &r, qreal dpr) {
  return QRect(QPoint(qRound(r.x() * dpr), qRound(r.y() * dpr)), QSize(qRound(r.width() * dpr), qRound(r.height() * dpr)));
}

QRect toLogical(const QRect &r, qreal dpr) {
  // Sizes never fall below 1: at a ratio of 3, a width of 1 rounds to 0 and is raised to 1.
  return QRect(QPoint(qRound(r.x() / dpr), qRound(r.y() / dpr)),
               QSize(std::max(1, qRound(r.width() / dpr)), std::max(1, qRound(r.height() / dpr))));
}

bool focusInside(const QWidget *window) {
  const QWindow *focus = QGuiApplication::focusWindow();
  if (!focus || !window->windowHandle()) return false;
  // Following transient parents as well lets focus in a dialog opened from the window count as
  // inside.
  for (const QWindow *w = focus; w; w = w->parent(QWindow::IncludeTransients)) {
    if (w == window->windowHandle()) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<PortalHostWindow> PortalHostWindow::create(QWindow *owner) {
  if (!owner) return nullptr;
  if (!owner->handle()) owner->create();
  if (!owner->handle()) return nullptr;
  auto *window = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint);
  window->setAttribute(Qt::WA_ShowWithoutActivating);
  window->setAttribute(Qt::WA_NativeWindow);
  QPalette palette = window->palette();
  palette.setColor(QPalette::Window, Qt::black);
  window->setPalette(palette);
  window->setAutoFillBackground(true);
  window->setGeometry(0, 0, 1, 1);
  // Asking for the id forces the native window into being, so that windowHandle() exists for the
  // transient parent set below.
  window->winId();
  if (!window->windowHandle()) {
    delete window;
    return nullptr;
  }
  window->windowHandle()->setTransientParent(owner);
  return std::unique_ptr<PortalHostWindow>(new PortalHostWindow(owner, window));
}

bool PortalHostWindow::ownerClientArea(QWindow *owner, QRect *physical) {
  if (!owner || !owner->handle()) return false;
  *physical = toPhysical(owner->geometry(), owner->devicePixelRatio());
  return true;
}

QRect PortalHostWindow::virtualDesktop(QWindow *owner) {
  QScreen *screen = owner && owner->screen() ? owner->screen() : QGuiApplication::primaryScreen();
  if (!screen) return {};
  // virtualGeometry spans all screens of the desktop, but a single ratio, the owner's, scales the
  // whole of it.
  return toPhysical(screen->virtualGeometry(), owner ? owner->devicePixelRatio() : 1.0);
}

PortalHostWindow::PortalHostWindow(QWindow *owner, QWidget *window) : owner_(owner), window_(window) {}

PortalHostWindow::~PortalHostWindow() { delete window_; }

QWidget *PortalHostWindow::surface() const { return window_; }

void PortalHostWindow::place(const QRect &physical) {
  const QRect logical = toLogical(physical, owner_ ? owner_->devicePixelRatio() : 1.0);
  window_->setGeometry(logical);
  // Shown only after the geometry is set, so it doesn't first appear at its initial 1x1 size.
  if (!window_->isVisible()) window_->show();
}

void PortalHostWindow::showAt(const QRect &physical, QWindow *above) {
  place(physical);
  window_->raise();
  // Raised second, so it ends up over the host window.
  if (above && above->isVisible()) above->raise();
}

void PortalHostWindow::park(const QRect &physical) {
  place(physical);
  window_->lower();
}

void PortalHostWindow::hide() { window_->hide(); }

bool PortalHostWindow::holdsFocus() const { return focusInside(window_); }

}  // namespace platform
