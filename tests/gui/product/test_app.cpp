// The test process's application object and its private X display.
#include "test_app.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace product_test {
namespace {

QString g_display;

// Starts a child that dies with this process; returns its pid or -1.
pid_t spawn(const std::vector<std::string> &args, int keep_fd = -1) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  for (int fd = 3; fd < 256; ++fd) {
    if (fd != keep_fd) close(fd);
  }
  execvp(argv[0], argv.data());
  _exit(127);
}

// Xvfb picks a free display and writes its number to the pipe.
QString startXvfb() {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x1000x24", "-wr", "-nolisten",
                     "tcp", "-noreset"},
                    fds[1]);
  close(fds[1]);
  if (pid < 0) return {};
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) return {};
  return QStringLiteral(":") + QString::fromStdString(number);
}

}  // namespace

bool inCi() { return qgetenv("CI") == "true"; }

QString display() {
  app();
  return g_display;
}

QCoreApplication &app() {
  if (QCoreApplication *existing = QCoreApplication::instance()) return *existing;
  g_display = startXvfb();
  qputenv("DISPLAY", g_display.toLocal8Bit());
  qputenv("QT_QPA_PLATFORM", "xcb");
  // Chromium refuses root with its sandbox on; only the tests' own environment turns it off.
  if (getuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  static int argc = 1;
  static char name[] = "gui_product_tests";
  static char *argv[] = {name, nullptr};
  static QApplication *made = new QApplication(argc, argv);
  return *made;
}

WindowManager::WindowManager() {
  const QString ready = QDir::tempPath() + "/vantro-wm-ready-" + QString::number(getpid());
  QFile::remove(ready);
  const std::string display = product_test::display().toStdString();
  pid_ = spawn({"env", "DISPLAY=" + display, "openbox", "--sm-disable", "--startup", "touch " + ready.toStdString()});
  if (!spinUntil([&] { return QFile::exists(ready); }, 10000)) {
    ::kill(static_cast<pid_t>(pid_), SIGTERM);
    waitpid(static_cast<pid_t>(pid_), nullptr, 0);
    pid_ = -1;
  }
  QFile::remove(ready);
  spinFor(100);
}

WindowManager::~WindowManager() {
  if (pid_ <= 0) return;
  ::kill(static_cast<pid_t>(pid_), SIGTERM);
  waitpid(static_cast<pid_t>(pid_), nullptr, 0);
  spinFor(100);
}

QImage screenshot() {
  QTemporaryDir dir;
  const QString file = dir.filePath("shot.png");
  QProcess import;
  import.start("import", {"-display", display(), "-window", "root", file});
  if (!import.waitForFinished(15000) || import.exitCode() != 0) return {};
  return QImage(file);
}

}  // namespace product_test

// Allocations that system libraries keep for the process's life (D-Bus, fontconfig, the web
// engine's Chromium) are not ours to free.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libdbus-1.so\nleak:libfontconfig.so\nleak:libQt6WebEngineCore.so\nleak:libxkbcommon.so\n";
}

// Chromium inside the web engine library frees some objects through a base of another size;
// that library is not built with the sanitizer, and its own allocator conventions are not ours
// to judge.
extern "C" const char *__asan_default_options() { return "new_delete_type_mismatch=0"; }
