// Runs the software Vulkan driver set-up in a process of its own, since a loaded driver stays for
// the rest of a process. Prints one "key=value" line per observation for the test to read.
//   configure ROOT                 one ConfigureVerifiedSoftwareVulkan
//   sequence ROOT OTHER [ROWS...]  probe, configure, probe, configure again, configure OTHER,
//                                  then for each row: VK_ADD_DRIVER_FILES=row, configure ROOT
#include "softwarevulkan.h"
#include "vulkanprobe.h"

#include <QCoreApplication>

#include <link.h>

#include <cstdio>

namespace {

void print(const char *key, const QString &value) {
  std::printf("%s=%s\n", key, value.toUtf8().constData());
  std::fflush(stdout);
}

void print(const char *key, bool value) { print(key, QString::fromLatin1(value ? "true" : "false")); }

QString driverFiles() { return qEnvironmentVariable("VK_ADD_DRIVER_FILES"); }

int loadedModules() {
  int count = 0;
  dl_iterate_phdr([](struct dl_phdr_info *, size_t, void *data) { return ++*static_cast<int *>(data), 0; }, &count);
  return count;
}

int sequence(const QStringList &args) {
  const QString root = args.value(0);
  const QString other = args.value(1);
  print("probe1", QString::number(ProbeVulkanSupport().status));
  print("configure1", ConfigureVerifiedSoftwareVulkan(root));
  print("files1", driverFiles());
  print("probe2", QString::number(ProbeVulkanSupport().status));
  const int modulesBefore = loadedModules();
  print("configure2", ConfigureVerifiedSoftwareVulkan(root));
  print("files2", driverFiles());
  print("modulesUnchanged", loadedModules() == modulesBefore);
  print("configureOther", ConfigureVerifiedSoftwareVulkan(other));
  for (int i = 2; i < args.size(); ++i) {
    qputenv("VK_ADD_DRIVER_FILES", args[i].toUtf8());
    const bool ok = ConfigureVerifiedSoftwareVulkan(root);
    print(QStringLiteral("row%1").arg(i - 2).toLatin1().constData(), ok ? driverFiles() : QStringLiteral("<false>"));
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments().mid(1);
  if (args.value(0) == QLatin1String("configure")) {
    print("configure", ConfigureVerifiedSoftwareVulkan(args.value(1)));
    print("files", driverFiles());
    return 0;
  }
  if (args.value(0) == QLatin1String("sequence")) return sequence(args.mid(1));
  std::fprintf(stderr, "usage: software_vulkan_child configure ROOT | sequence ROOT OTHER [ROWS...]\n");
  return 2;
}
