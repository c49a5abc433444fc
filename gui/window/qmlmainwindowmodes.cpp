// QmlMainWindow as a window (declared in qmlmainwindow.h): the QML root and first showing, the
// product size, fullscreen and normal modes with geometry saving, screens, the profile's title,
// the reaction to a new or ended stream session, and closing.
#include "qmlmainwindow.h"

#include "backend/qmlbackend.h"
#include "renderpolicy.h"
#include "rendercontrol.h"
#include "settings/settingsprefs.h"
#include "settings/settingslog.h"
#include "streaming/streamsession.h"
#include "windowgeometry.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>

namespace {

bool underGamescope() { return qgetenv("XDG_CURRENT_DESKTOP") == "gamescope"; }

// QRect's edges are inclusive, so a single pixel with left equal to right is valid, while a
// default QRect, with left 0 and right -1, is not. That is how a missing stored geometry is
// recognised.
bool validGeometry(const QRect &rect) { return rect.left() <= rect.right() && rect.top() <= rect.bottom(); }

}  // namespace

// Keyboard focus lives in the quick window, so Qt is pointed to the focused object there.
QObject *QmlMainWindow::focusObject() const { return quickWindow_ ? quickWindow_->focusObject() : nullptr; }

void QmlMainWindow::setKeepVideo(bool keep) {
  keepVideo_ = keep;
  emit keepVideoChanged();
}

void QmlMainWindow::setVideoPreset(int preset) {
  videoPreset_ = preset;
  emit videoPresetChanged();
}

void QmlMainWindow::show() {
  QQmlComponent component(qmlEngine_, QUrl(QStringLiteral("qrc:/Main.qml")));
  if (!component.isReady()) {
    qCCritical(vexlinGui).noquote() << "Component not ready\n" << component.errors();
    // Queued, because a direct quit() has no effect if the event loop is not yet running.
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    return;
  }
  // The parent is given as an initial property, so the root already sits in the scene when its
  // bindings are first evaluated.
  QObject *object = component.createWithInitialProperties({{QStringLiteral("parent"),
                                                             QVariant::fromValue(quickWindow_->contentItem())}});
  auto *item = qobject_cast<QQuickItem *>(object);
  if (!item) {
    qCCritical(vexlinGui).noquote() << "Failed to create root item\n" << component.errors();
    // The object exists but is not a visual item; nothing has taken it over, so it is deleted
    // here.
    delete object;
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    return;
  }
  delete qmlRoot_;
  qmlRoot_ = item;
  if (!rendererFallbackReason_.isEmpty()) {
    // Copied and cleared before the call, so a later show() does not raise the same dialog again.
    const QString reason = rendererFallbackReason_;
    rendererFallbackReason_.clear();
    QMetaObject::invokeMethod(qmlRoot_, "showRendererFallbackDialog", Q_ARG(QVariant, reason));
  }
  if (QScreen *primary = QGuiApplication::primaryScreen()) resize(primary->availableSize());
  if (underGamescope()) {
    fullscreenTime();
    return;
  }
  const QRect stored = prefs_ ? prefs_->GetGeometry() : QRect();
  if (!validGeometry(stored)) {
    showMaximized();
  } else {
    setGeometry(stored);
    showNormal();
  }
  // Set after the window is placed; saveGeometry writes the normal rectangle only while this flag
  // is on.
  saveNormalGeometry_ = true;
}

// Sizes the window from the screen's available area and ignores the stored geometry. Without any
// screen it does nothing.
void QmlMainWindow::showProductWindow() {
  QScreen *target = screen() ? screen() : QGuiApplication::primaryScreen();
  if (!target) return;
  wasMaximized_ = false;
  saveNormalGeometry_ = true;
  saveStreamGeometry_ = true;
  setMinimumSize(QSize(640, 360));
  setGeometry(productWindowGeometry(target->availableGeometry()));
  showNormal();
}

void QmlMainWindow::fullscreenTime() {
  // A second call must stop here, or wasMaximized_ would be overwritten with the state of the
  // full-screen window.
  if (windowStates() & Qt::WindowFullScreen) return;
  // Saving is switched off before the change, so the full-screen rectangle does not replace the
  // stored one. Which flag applies depends on whether a session runs.
  if (session_)
    saveStreamGeometry_ = false;
  else
    saveNormalGeometry_ = false;
  setMinimumSize(size());
  wasMaximized_ = windowStates() & Qt::WindowMaximized;
  showFullScreen();
}

// The saving timer starts even if the window was not in full screen; sessionChanged relies on this
// after restoring the geometry.
void QmlMainWindow::normalTime() {
  leaveFullscreen();
  startGeometrySavingTimer();
}

void QmlMainWindow::leaveFullscreen() {
  if (!(windowStates() & Qt::WindowFullScreen)) return;
  if (wasMaximized_) {
    wasMaximized_ = false;
    showMaximized();
  } else {
    showNormal();
  }
  setMinimumSize(QSize(0, 0));
}

void QmlMainWindow::startGeometrySavingTimer() {
  // Checks the session when the timer fires, not when it starts, so a session that begins or ends
  // within the second gets the right flag.
  auto resume = [this] {
    if (session_)
      saveStreamGeometry_ = true;
    else
      saveNormalGeometry_ = true;
  };
  // The delay of 1000 ms lets the moves of the mode change pass unsaved. A singleShot function in
  // the seams takes the place of QTimer.
  if (currentSeams().singleShot)
    currentSeams().singleShot(1000, this, resume);
  else
    QTimer::singleShot(1000, this, resume);
}

void QmlMainWindow::saveGeometry() {
  if (!prefs_) return;
  // During a session the normal rectangle is left alone, and the stream's own is written only for
  // the manually adjusted window type.
  if (session_) {
    if (prefs_->GetWindowType() == WindowType::AdjustManually && saveStreamGeometry_)
      prefs_->SetStreamGeometry(geometry());
  } else if (saveNormalGeometry_) {
    prefs_->SetGeometry(geometry());
  }
}

void QmlMainWindow::moveEvent(QMoveEvent *event) {
  QWindow::moveEvent(event);
  saveGeometry();
  updateMouseCursorConfinement();
}

QStringList QmlMainWindow::screenNames() const { return namesOfScreens(QGuiApplication::screens()); }

QStringList QmlMainWindow::namesOfScreens(const QList<QScreen *> &screens) {
  QStringList names;
  // Unnamed screens are numbered from one: index 0 becomes "Tela 1".
  for (int i = 0; i < screens.size(); ++i)
    names << (screens[i]->name().isEmpty() ? tr("Tela %1").arg(i + 1) : screens[i]->name());
  return names;
}

int QmlMainWindow::currentScreenIndex() const {
  const int index = int(QGuiApplication::screens().indexOf(screen()));
  // indexOf gives -1 for a screen that is not in the list; the first index stands in for it.
  return index < 0 ? 0 : index;
}

void QmlMainWindow::moveToScreen(int index) {
  const QList<QScreen *> screens = QGuiApplication::screens();
  if (index < 0 || index >= screens.size()) return;
  // Must come before showProductWindow, which takes its target from screen().
  setScreen(screens[index]);
  showProductWindow();
  emit screensChanged();
}

void QmlMainWindow::updateWindowType(int type) {
  // Types 0 and 1 change only the video mode, 3 to 5 also go to full screen, and other values
  // change nothing.
  switch (type) {
    case 3:
      showFullScreen();
      setVideoMode(renderpolicy::Normal);
      break;
    case 0:
    case 1:
      setVideoMode(renderpolicy::Normal);
      break;
    case 4:
      showFullScreen();
      setVideoMode(renderpolicy::Zoom);
      break;
    case 5:
      showFullScreen();
      setVideoMode(renderpolicy::Stretch);
      break;
    default:
      break;
  }
}

void QmlMainWindow::sessionChanged(StreamSession *session) {
  session_ = session;
  mouseInside_ = false;
  inSizeMove_ = false;
  sessionAttached_ = session != nullptr;
  updateMouseCursorConfinement();
  // Grabs do not carry over to another session. A late releaseInput for an old grab then finds
  // zero and does nothing.
  grabInputCount_ = 0;
  if (session) session->BlockInput(false);
  updateTimer_->stop();
  frameQueue_->clearForNewSession();
  if (session) {
    if (quitOnSessionEnd_)
      connect(session, &StreamSession::SessionQuit, QCoreApplication::instance(), &QCoreApplication::quit);
    return;
  }
  saveStreamGeometry_ = false;
  // Product mode keeps its window as it stands when the stream ends; the stored geometry is for
  // the other mode.
  if (backend_ && backend_->productMode()) return;
  if (underGamescope()) return;
  const QRect stored = prefs_ ? prefs_->GetGeometry() : QRect();
  if (!validGeometry(stored)) {
    showMaximized();
    return;
  }
  setGeometry(stored);
  // Leaves full screen if needed and turns normal geometry saving back on after the delay.
  normalTime();
}

bool QmlMainWindow::event(QEvent *event) {
  if (event->type() == QEvent::Close) {
    // The backend may refuse the close; the event is then ignored and the window stays open with
    // its swapchain intact.
    if (backend_ && !backend_->closeRequested()) {
      event->ignore();
      return true;
    }
    releaseMouseCursorConfinement();
    // The swapchain belongs to the render thread and has to go before the base class handles the
    // close, which can take away the native surface it draws to.
    onRenderThread([this] { destroySwapchain(); });
    return QWindow::event(event);
  }
  bool handled = false;
  const bool result = inputEvent(event, &handled);
  if (handled) return result;
  return QWindow::event(event);
}
