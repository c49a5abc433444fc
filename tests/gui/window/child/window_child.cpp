// Starts the main window once in a process of its own, as the program does, and prints what the
// renderer set-up chose as "key=value" lines; the window is then destroyed (saving the shader
// cache) and the process ends.
//   --no-wait-semaphores   the device lacks vkWaitSemaphores
//   --decode-seam          a decode queue family exists and the first FFmpeg initialisation fails
//   --gl-from-thread       makes the OpenGL context current from another thread and releases it
#include "qmlbackend.h"
#include "qmlmainwindow.h"

#include <QGuiApplication>
#include "settings.h"
#include <QThread>

#include <cstdio>
#include <cstring>

namespace {

void print(const char *key, const QString &value) {
  std::printf("%s=%s\n", key, value.toUtf8().constData());
  std::fflush(stdout);
}

int decodeInitCalls = 0;

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication::setOrganizationName(QStringLiteral("Marlesk Games"));
  QCoreApplication::setApplicationName(QStringLiteral("Vantro"));
  QGuiApplication app(argc, argv);
  const QStringList args = app.arguments();

  QmlMainWindow::Seams seams;
  if (args.contains(QLatin1String("--no-wait-semaphores")))
    seams.deviceProcAddr = [](VkDevice, const char *name) -> PFN_vkVoidFunction {
      return std::strcmp(name, "vkWaitSemaphores") == 0 ? nullptr : nullptr;
    };
  if (args.contains(QLatin1String("--decode-seam"))) {
    seams.decodeQueueFamily = 0;
    seams.initDecodeContext = [](AVBufferRef *) { return ++decodeInitCalls == 1 ? -1 : 0; };
  }
  QmlMainWindow::setSeams(seams);

  Settings settings;
  {
    QmlMainWindow window(&settings, false);
    print("backend", QString::number(window.runtimeRendererBackend()));
    print("gpu", window.gpuIdentity());
    print("qmlBackend", window.getBackend() && window.getBackend()->parent() == &window ? "child" : "missing");
    print("reason", window.rendererFallbackReason());
    print("preset", QString::number(window.videoPreset()));
    print("cacheLoaded", QString::number(window.loadedShaderCacheBytes()));
    print("cacheSize", QString::number(pl_renderer_save(window.placeboRenderer(), nullptr)));
    AVBufferRef *first = window.vulkanHwDeviceCtx();
    print("decode1", first ? "context" : "null");
    if (args.contains(QLatin1String("--decode-seam"))) {
      AVBufferRef *second = window.vulkanHwDeviceCtx();
      AVBufferRef *third = window.vulkanHwDeviceCtx();
      print("decode2", second ? "context" : "null");
      print("decodeSame", second && second == third ? "true" : "false");
      print("decodeInits", QString::number(decodeInitCalls));
    }
    if (args.contains(QLatin1String("--gl-from-thread"))) {
      bool current = false;
      QThread *other = QThread::create([&] {
        current = window.makeOpenGLContextCurrent();
        window.doneOpenGLContextCurrent();
      });
      QObject::connect(other, &QThread::finished, &app, &QCoreApplication::quit);
      other->start();
      app.exec();
      other->wait();
      delete other;
      print("glFromThread", current ? "true" : "false");
    }
    // Let the render thread start the scene before the window goes.
    QThread::msleep(100);
    app.processEvents();
  }
  print("destroyed", "true");
  return 0;
}
