// Shows the main window under Xvfb with a test QML root (one opaque "#00a7ff" rectangle) over a
// solid BT.709 limited-range video stream, takes screenshots of the window with ImageMagick's
// import and prints what the render loop counted as "key=value" lines.
//   --mode N --zoom F     video mode and zoom factor
//   --qml FILE            the QML root
//   --shot FILE           screenshot of the video
//   --preset N            the stored video preset
//   --lifecycle           same-size resize, xdotool resize, unmap and map, vsync toggle
//   --stream-seconds N    N more seconds of the stream before the rest
//   --switch-profile      a profile switch (to one with vsync off and back) while the stream plays
#include "qmlmainwindow.h"
#include "settings.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <cstdio>

extern "C" {
#include <libavutil/frame.h>
}

namespace {

void print(const char *key, const QString &value) {
  std::printf("%s=%s\n", key, value.toUtf8().constData());
  std::fflush(stdout);
}

QString argument(const QStringList &args, const QString &name, const QString &fallback = {}) {
  const int at = args.indexOf(name);
  return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : fallback;
}

// A 160x90 picture of one colour, BT.709 limited range (the stream's colour, 8-bit RGB).
AVFrame *solidFrame(int r, int g, int b) {
  AVFrame *frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = 160;
  frame->height = 90;
  av_frame_get_buffer(frame, 0);
  const double R = r / 255.0, G = g / 255.0, B = b / 255.0;
  const double y = 0.2126 * R + 0.7152 * G + 0.0722 * B;
  const int Y = int(16 + 219 * y + 0.5), U = int(128 + 224 * (B - y) / 1.8556 + 0.5),
            V = int(128 + 224 * (R - y) / 1.5748 + 0.5);
  for (int row = 0; row < 90; row++) memset(frame->data[0] + row * frame->linesize[0], Y, 160);
  for (int row = 0; row < 45; row++) {
    memset(frame->data[1] + row * frame->linesize[1], U, 80);
    memset(frame->data[2] + row * frame->linesize[2], V, 80);
  }
  frame->color_range = AVCOL_RANGE_MPEG;
  frame->colorspace = AVCOL_SPC_BT709;
  frame->color_primaries = AVCOL_PRI_BT709;
  frame->color_trc = AVCOL_TRC_BT709;
  return frame;
}

void spin(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
}

// Spins until `done` holds, at most `ms`: a loaded machine delivers the window system's answers
// late, an idle one at once.
template <typename Done>
void spinUntil(Done done, int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < ms) spin(20);
}

bool run(const QString &program, const QStringList &args) {
  QProcess process;
  process.start(program, args);
  return process.waitForFinished(20000) && process.exitCode() == 0;
}

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication::setOrganizationName(QStringLiteral("Marlesk Games"));
  QCoreApplication::setApplicationName(QStringLiteral("Vantro"));
  QGuiApplication app(argc, argv);
  const QStringList args = app.arguments();

  Settings settings;
  if (args.contains("--preset")) settings.SetPlaceboPreset(static_cast<PlaceboPreset>(argument(args, "--preset").toInt()));
  QLoggingCategory::setFilterRules(QStringLiteral("vexlin.gui.debug=true\n"));
  int code = 0;
  {
    QmlMainWindow window(&settings, false);
    print("backend", QString::number(window.runtimeRendererBackend()));
    window.setVideoMode(argument(args, "--mode", "0").toInt());
    window.setZoomFactor(argument(args, "--zoom", "-1").toFloat());
    if (!window.loadQmlRoot(QUrl::fromLocalFile(argument(args, "--qml")))) return 3;
    window.resize(640, 480);
    window.QWindow::show();

    AVFrame *picture = solidFrame(200, 60, 40);
    double pts = 0;
    QTimer frames;
    QObject::connect(&frames, &QTimer::timeout, [&] {
      VexlinFfmpegFrame frame{av_frame_clone(picture), pts, 1.0 / 30, false};
      pts += 1.0 / 30;
      window.presentFrame(frame, 0);
    });
    frames.start(33);
    // Software Vulkan compiles the preset's shaders first: wait for a few presented frames.
    for (int waited = 0; waited < 30000 && window.framesPresented() < 8; waited += 100) spin(100);
    const QString id = QString::number(window.winId());
    print("presented", QString::number(window.framesPresented()));
    if (const int seconds = argument(args, "--stream-seconds", "0").toInt(); seconds > 0) {
      const int before = window.framesPresented();
      spin(seconds * 1000);
      print("streamPresented", QString::number(window.framesPresented() - before));
    }
    const QString shot = argument(args, "--shot");
    if (!shot.isEmpty()) print("shot", run("import", {"-window", id, shot}) ? "ok" : "failed");
    if (qEnvironmentVariableIsSet("EXTRA_SPIN")) spin(qEnvironmentVariableIntValue("EXTRA_SPIN"));

    if (args.contains("--lifecycle")) {
      const int textures = window.sceneTexturesMade(), destroyed = window.swapchainsDestroyed();
      window.resize(640, 480);
      spin(300);
      print("sameSizeTextures", QString::number(window.sceneTexturesMade() - textures));
      print("sameSizeDestroyed", QString::number(window.swapchainsDestroyed() - destroyed));
      run("xdotool", {"windowsize", id, "500", "400"});
      spinUntil([&] { return window.width() == 500 && window.sceneTexturesMade() > textures; }, 5000);
      spin(300);
      print("resizeTextures", QString::number(window.sceneTexturesMade() - textures));
      print("width", QString::number(window.width()));
      window.hide();
      spinUntil([&] { return window.swapchainsDestroyed() > destroyed; }, 5000);
      print("hiddenDestroyed", QString::number(window.swapchainsDestroyed() - destroyed));
      const int before = window.framesPresented();
      window.QWindow::show();
      spinUntil([&] { return window.framesPresented() > before && window.sceneTexturesMade() - textures >= 2; }, 5000);
      print("shownPresented", QString::number(window.framesPresented() - before));
      print("shownTextures", QString::number(window.sceneTexturesMade() - textures));
      const int beforeVsync = window.swapchainsDestroyed();
      QMetaObject::invokeMethod(&window, "updateVSync");
      // The render thread re-creates the swapchain at its next frame; a loaded machine may take
      // a while (at most five seconds), and OpenGL never does.
      for (int waited = 0; waited < 5000 && window.swapchainsDestroyed() == beforeVsync; waited += 100) spin(100);
      print("vsyncDestroyed", QString::number(window.swapchainsDestroyed() - beforeVsync));
      print("vsyncActive", window.vsyncActive() ? "true" : "false");
    }
    if (args.contains("--switch-profile")) {
      // The vsync change told, then the other profile's Settings set while the render thread
      // re-creates its swapchain; then back to the first one.
      Settings other(QStringLiteral("b"));
      other.GetProfileStore()->setValue(QStringLiteral("settings/vsync"), false);
      const int destroyed = window.swapchainsDestroyed();
      for (Settings *to : {&other, &settings}) {
        const int before = window.swapchainsDestroyed();
        window.updateVSync();
        window.setSettings(to);
        spinUntil([&] { return window.swapchainsDestroyed() > before; }, 5000);
        spin(300);
      }
      print("switchDestroyed", QString::number(window.swapchainsDestroyed() - destroyed));
      print("switchPresented", QString::number(window.framesPresented()));
    }
    frames.stop();
    av_frame_free(&picture);
    spin(100);
  }
  return code;
}
