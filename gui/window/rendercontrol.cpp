// The main window's render control (see rendercontrol.h).
#include "rendercontrol.h"

RenderControl::RenderControl(QWindow *window) : window_(window) {}

QWindow *RenderControl::renderWindow(QPoint *) { return window_; }
