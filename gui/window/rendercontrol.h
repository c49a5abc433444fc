// The Qt Quick render control of the main window's off-screen scene. It names the main window
// as the scene's on-screen window, so Qt Quick maps input and the device pixel ratio after it.
// Lives on the render thread with the Vulkan back end, on the GUI thread with OpenGL.
#pragma once

#include <QQuickRenderControl>

class QWindow;

class RenderControl : public QQuickRenderControl {
  Q_OBJECT

 public:
  explicit RenderControl(QWindow *window);

  QWindow *renderWindow(QPoint *offset) override;

 private:
  QWindow *window_;
};
