// The portal's loading scene (the interface's "qrc:/views/ProductAmbientLoading.qml") shown full
// screen at 1920x1080: the process's CPU seconds per wall second while the scene animates, and the
// window's frames per second, against the same window with the scene hidden (nothing to draw) in
// the same run. Goal: at most 0.1 CPU seconds per second while it animates, so that it never
// competes with a stream. Runs on the GUI thread and Qt Quick's render thread. Run by hand under X with a software renderer:
//   xvfb-run -s "-screen 0 1920x1080x24" env LIBGL_ALWAYS_SOFTWARE=1 QSG_RHI_BACKEND=opengl
//   ./loading_scene_bench
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QTimer>

#include <ctime>

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kWarmUpMs = 1500, kMeasureMs = 4000;

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Runs the event loop for ms of wall time; the CPU seconds spent per wall second.
double cpuPerSecond(int ms) {
  const double cpu = processCpuSeconds();
  QElapsedTimer wall;
  wall.start();
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
  return (processCpuSeconds() - cpu) / (double(wall.elapsed()) / 1000.0);
}

QQuickView *g_view = nullptr;  // made and destroyed by main, around the runs

QQuickView &sceneView() { return *g_view; }

void measure(benchmark::State &state, bool animating) {
  QQuickView &view = sceneView();
  QQuickItem *scene = view.rootObject();
  if (!scene) {
    state.SkipWithError("the loading scene did not load");
    return;
  }
  scene->setVisible(animating);
  cpuPerSecond(kWarmUpMs);
  double per_second = 0;
  int frames = 0;
  const QMetaObject::Connection counting =
      QObject::connect(&view, &QQuickWindow::frameSwapped, [&frames] { ++frames; });
  for (auto _ : state) per_second = cpuPerSecond(kMeasureMs);
  QObject::disconnect(counting);
  state.counters["cpu_s_per_s"] = per_second;
  state.counters["frames_per_s"] = frames * 1000.0 / kMeasureMs;
  state.counters["goal_s_per_s"] = 0.1;
  state.counters["window_px"] = double(view.width()) * view.height();
}

void BM_LoadingSceneHidden(benchmark::State &state) { measure(state, false); }
void BM_LoadingSceneAnimating(benchmark::State &state) { measure(state, true); }

BENCHMARK(BM_LoadingSceneHidden)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadingSceneAnimating)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  {
    QQuickView view;
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.resize(kWidth, kHeight);
    view.setSource(QUrl(QStringLiteral("qrc:/views/ProductAmbientLoading.qml")));
    view.show();
    g_view = &view;
    benchmark::RunSpecifiedBenchmarks();
    g_view = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}
