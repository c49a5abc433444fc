// The verified software Vulkan driver (see softwarevulkan.h). GUI thread; the preload state is
// process-wide and guarded by its own mutex.
#include "softwarevulkan.h"

#include "platform/module_loader.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace {

constexpr qint64 kMaxIcdBytes = 16384;
constexpr qint64 kMaxManifestBytes = 4194304;
// The longest module path the Windows form of the query could return.
constexpr size_t kMaxModulePath = 32767;
const char kDriverFilesVariable[] = "VK_ADD_DRIVER_FILES";
const char kBinPrefix[] = "software-vulkan/bin/";
const char kBinDir[] = "software-vulkan/bin";
const char *const kIcdLevels[] = {"software-vulkan", "share", "vulkan", "icd.d", "lvp_icd.x86_64.json"};

// Holds the one driver this process preloaded; the module is never released.
struct PreloadState {
  std::mutex mutex;
  QString path;          // guarded by mutex
  void *module = nullptr;  // guarded by mutex
};

PreloadState &preloadState() {
  static PreloadState state;
  return state;
}

// A file name in the component's bin folder: no further folder in it.
const QRegularExpression &binFileNamePattern() {
  static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_.+\\-]+$"));
  return pattern;
}

// What the dynamic linker could take for a library: any name with the library suffix in it,
// versioned names ("libz.so.1") included.
bool isLibraryName(const QString &name) {
  return name.contains(QLatin1String(platform::kSharedLibrarySuffix), Qt::CaseInsensitive);
}

// The entry at path exists and is not a symbolic link.
bool isPlainEntry(const QString &path) {
  struct stat st {};
  return lstat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISLNK(st.st_mode);
}

bool entryExists(const QString &path) {
  struct stat st {};
  return lstat(QFile::encodeName(path).constData(), &st) == 0;
}

bool isPlainRegularFile(const QString &path) {
  struct stat st {};
  return lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// Lower-case hexadecimal SHA-256 of a regular file read to its end; empty for anything that is
// not a regular file, is a symbolic link, or cannot be opened or read whole.
QString fileSha256(const QString &path) {
  const int fd = open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  QCryptographicHash hash(QCryptographicHash::Sha256);
  bool complete = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buffer[65536];
  while (complete) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      complete = false;
      break;
    }
    hash.addData(QByteArrayView(buffer, got));
  }
  close(fd);
  return complete ? QString::fromLatin1(hash.result().toHex()) : QString();
}

// Reads a whole file of at most limit bytes; false when it cannot be opened or is larger.
bool readBounded(const QString &path, qint64 limit, QByteArray *out) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly) || file.size() > limit) return false;
  *out = file.read(limit + 1);
  return out->size() <= limit;
}

bool readJsonObject(const QString &path, qint64 limit, QJsonObject *out) {
  QByteArray bytes;
  if (!readBounded(path, limit, &bytes)) return false;
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return false;
  *out = document.object();
  return true;
}

// The program's own folder; empty without an application object.
QString programDirectory() {
  if (!QCoreApplication::instance()) return {};
  return QCoreApplication::applicationDirPath();
}

// One "files" element of the dependency manifest for a file in bin, checked against the
// component and, for a library, against the program's folder and the loaded modules; adds its
// name to remembered. Every file in bin is checked, not only the driver's own suffix: the
// driver's dependencies are looked up in its own folder first, so any file there may be loaded.
bool checkManifestFile(const QString &root, const QString &programDir, const QString &name, const QString &sha,
                       double size, QHash<QString, QString> *remembered) {
  static const QRegularExpression hashPattern(QStringLiteral("^[a-f0-9]{64}$"));
  const QString lowered = name.toLower();
  if (!binFileNamePattern().match(name).hasMatch() || !hashPattern.match(sha).hasMatch() ||
      remembered->contains(lowered))
    return false;

  const QString inComponent = root + QLatin1Char('/') + QLatin1String(kBinDir) + QLatin1Char('/') + name;
  if (static_cast<double>(QFileInfo(inComponent).size()) != size || fileSha256(inComponent) != sha) return false;
  remembered->insert(lowered, sha);
  if (!isLibraryName(name)) return true;

  const QString besideProgram = programDir + QLatin1Char('/') + name;
  if (entryExists(besideProgram) && fileSha256(besideProgram) != sha) return false;

  const std::string loaded = platform::module_find_loaded(QFile::encodeName(name).toStdString());
  if (!loaded.empty()) {
    if (loaded.size() > kMaxModulePath) return false;
    if (fileSha256(QFile::decodeName(QByteArray::fromStdString(loaded))) != sha) return false;
  }
  return true;
}

// The component's bin folder holds exactly the files the manifest names, hidden ones included:
// whatever else lies there could be loaded in place of a system library.
bool binMatchesManifest(const QString &root, const QHash<QString, QString> &remembered) {
  const QDir bin(root + QLatin1Char('/') + QLatin1String(kBinDir));
  const QFileInfoList entries = bin.entryInfoList(QDir::Files | QDir::System | QDir::Hidden, QDir::Unsorted);
  qsizetype listed = 0;
  for (const QFileInfo &entry : entries) {
    if (entry.isSymLink() || !remembered.contains(entry.fileName().toLower())) return false;
    ++listed;
  }
  return listed == remembered.size();
}

// The dependency manifest check over the canonical root.
bool verifiedClosureMatchesLoadedRuntime(const QString &root) {
  QJsonObject manifest;
  if (!readJsonObject(root + QStringLiteral("/dependency-manifest.json"), kMaxManifestBytes, &manifest)) return false;
  if (manifest.value(QStringLiteral("schema")).toInt(0) != 1 ||
      manifest.value(QStringLiteral("os")).toString() != QLatin1String(platform::kComponentManifestOs) ||
      manifest.value(QStringLiteral("arch")).toString() != QLatin1String(platform::kComponentManifestArch) ||
      !manifest.value(QStringLiteral("files")).isArray())
    return false;

  const QString programDir = programDirectory();
  if (programDir.isEmpty()) return false;
  const QString prefix = QLatin1String(kBinPrefix);
  QHash<QString, QString> remembered;
  const QJsonArray files = manifest.value(QStringLiteral("files")).toArray();
  for (const QJsonValue &value : files) {
    const QJsonObject element = value.toObject();
    const QString path = element.value(QStringLiteral("path")).toString();
    if (!path.startsWith(prefix)) continue;
    const QJsonValue size = element.value(QStringLiteral("size"));
    if (!checkManifestFile(root, programDir, path.mid(prefix.size()), element.value(QStringLiteral("sha256")).toString(),
                           size.isDouble() ? size.toDouble() : -1, &remembered))
      return false;
  }
  if (!remembered.contains(QString::fromLatin1(platform::kSoftwareVulkanDriverFile).toLower())) return false;
  return binMatchesManifest(root, remembered);
}

// Loads the driver once per process. A later call for the same file loads nothing again; one for
// another file fails. Paths compare exactly: the file system here tells letter cases apart.
bool preloadVerifiedDriver(const QString &driverPath) {
  PreloadState &state = preloadState();
  std::lock_guard<std::mutex> lock(state.mutex);
  const QString canonical = QFileInfo(driverPath).canonicalFilePath();
  if (canonical.isEmpty()) return false;
  if (state.module) return state.path == canonical;

  void *module = platform::module_load(QFile::encodeName(canonical).toStdString());
  if (!module) return false;
  const std::string loaded = platform::module_path(module);
  const QString loadedCanonical =
      loaded.empty() || loaded.size() > kMaxModulePath
          ? QString()
          : QFileInfo(QFile::decodeName(QByteArray::fromStdString(loaded))).canonicalFilePath();
  if (loadedCanonical.isEmpty() || loadedCanonical != canonical) {
    platform::module_free(module);
    return false;
  }
  state.module = module;
  state.path = canonical;
  return true;
}

// Adds icdPath to the loader's extra driver list unless a part already names it; empty parts go.
bool registerDriverFile(const QString &icdPath) {
  const QChar separator = QLatin1Char(platform::kPathListSeparator);
  QStringList parts = qEnvironmentVariable(kDriverFilesVariable).split(separator, Qt::SkipEmptyParts);
  const QString clean = QDir::cleanPath(icdPath);
  const bool listed = std::any_of(parts.cbegin(), parts.cend(),
                                  [&](const QString &part) { return QDir::cleanPath(part) == clean; });
  if (!listed) parts.append(icdPath);
  return qputenv(kDriverFilesVariable, parts.join(separator).toUtf8());
}

bool rootIsAcceptable(const QString &root) {
  if (!QDir::isAbsolutePath(root) || root.contains(QLatin1Char(platform::kPathListSeparator)) ||
      root.contains(QLatin1Char('\n')))
    return false;
  struct stat st {};
  return lstat(QFile::encodeName(root).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool icdNamesDriver(const QString &icdPath) {
  QJsonObject icd;
  if (!readJsonObject(icdPath, kMaxIcdBytes, &icd)) return false;
  const QJsonValue libraryPath = icd.value(QStringLiteral("ICD")).toObject().value(QStringLiteral("library_path"));
  return libraryPath.isString() && libraryPath.toString() == QLatin1String(platform::kSoftwareVulkanIcdLibraryPath);
}

}  // namespace

bool HasExplicitVulkanDriverOverride() {
  return qEnvironmentVariableIsSet("VK_DRIVER_FILES") || qEnvironmentVariableIsSet("VK_ICD_FILENAMES");
}

bool ConfigureVerifiedSoftwareVulkan(const QString &root) {
  if (!rootIsAcceptable(root)) return false;
  const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
  if (canonicalRoot.isEmpty()) return false;

  // The ICD file is reached one level at a time, none of them a symbolic link. Its path, formed
  // from the canonical root, is also the one registered: a link above the root cannot point the
  // loader at a file other than the one checked.
  QString icdPath = canonicalRoot;
  for (const char *level : kIcdLevels) {
    icdPath += QLatin1Char('/') + QLatin1String(level);
    if (!isPlainEntry(icdPath)) return false;
  }
  const QString driverPath = canonicalRoot + QLatin1Char('/') + QLatin1String(kBinPrefix) +
                             QLatin1String(platform::kSoftwareVulkanDriverFile);
  if (!isPlainRegularFile(driverPath) || !isPlainEntry(canonicalRoot + QLatin1Char('/') + QLatin1String(kBinDir)))
    return false;
  if (!icdNamesDriver(icdPath) || !QFileInfo::exists(icdPath)) return false;
  if (HasExplicitVulkanDriverOverride()) return false;
  if (!verifiedClosureMatchesLoadedRuntime(canonicalRoot)) return false;
  if (!preloadVerifiedDriver(driverPath)) return false;
  return registerDriverFile(icdPath);
}

bool ConfigureSoftwareVulkanComponent(const QString &root) { return ConfigureVerifiedSoftwareVulkan(root); }
