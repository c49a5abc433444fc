// The merged send of a stream session with every local source active (keys held, a mouse button,
// a wheel push, the mouse as a touchpad finger, two touch-screen fingers, the right stick from the
// mouse), against its budget: the mouse's motion tick comes every 8 ms. The session runs over the
// tunnel library in-process (a wire to a console stack of the test's own), never started.
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QTemporaryDir>
#include <QTouchEvent>
#include <QWheelEvent>

#include <memory>

#include "gui/streaming/stream_fixture.h"
#include "streamsession.h"

namespace {

void BM_SendFeedbackStateAllSources(benchmark::State &state) {
  streamtest::EnsureApp();
  QTemporaryDir dir;
  streamtest::Tunnel tunnel;
  if (tunnel.handle() == 0) {
    state.SkipWithError("no in-process tunnel (a build with its own network-authorization key)");
    return;
  }
  StreamSessionConnectInfo info = streamtest::MakeInfo(dir);
  info.log_level_mask = VEXLIN_LOG_ERROR;
  info.key_map = {{Qt::Key_W, 0x1}, {Qt::Key_A, 0x80000}, {Qt::Key_E, 0x200}};
  info.dpad_touch_increment = 30;
  auto session = std::make_unique<StreamSession>(info);
  session->SetKeyboardMapping(info.key_map, 0, 0x2, 0);
  for (Qt::Key k : {Qt::Key_W, Qt::Key_A, Qt::Key_E}) {
    QKeyEvent e(QEvent::KeyPress, k, Qt::NoModifier);
    session->HandleKeyboardEvent(&e);
  }
  QMouseEvent right(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), QPointF(5, 5), Qt::RightButton,
                    Qt::RightButton, Qt::NoModifier);
  session->HandleMouseControllerButtonEvent(&right);
  QWheelEvent wheel(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  session->HandleMouseControllerWheelEvent(&wheel);
  QMouseEvent drag(QEvent::MouseMove, QPointF(300, 200), QPointF(300, 200), QPointF(300, 200), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  session->HandleMouseMoveEvent(&drag, 1000, 500);
  QPointingDevice device(QStringLiteral("touch"), 7, QInputDevice::DeviceType::TouchScreen,
                         QPointingDevice::PointerType::Finger, QInputDevice::Capability::Position, 10, 0);
  QTouchEvent touch(QEvent::TouchBegin, &device, Qt::NoModifier,
                    {QEventPoint(1, QEventPoint::Pressed, QPointF(400, 200), QPointF(400, 200)),
                     QEventPoint(2, QEventPoint::Pressed, QPointF(600, 300), QPointF(600, 300))});
  session->HandleTouchEvent(&touch, 1000, 500);
  session->HandleMouseControllerMove(3, -2, 8);
  for (auto _ : state) session->SendFeedbackState();
  state.SetLabel("budget: the 8 ms motion tick (8000 us)");
  session.reset();
}
BENCHMARK(BM_SendFeedbackStateAllSources)->Unit(benchmark::kMicrosecond);

}  // namespace
