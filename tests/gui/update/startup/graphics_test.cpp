// Graphics preparation at start-up with Debian's lavapipe driver: the driver program probes the
// real Vulkan loader, takes the software component from the cache or from the test service on
// the test trust's port, has the real test helper activate it and probes again.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>

#include "archive_writer.h"
#include "startup_fixture.h"
#include "updater_fixture.h"

namespace {

using Helper = vtest::StartupEnv::Helper;

const char kSystemDriver[] = "/usr/lib/x86_64-linux-gnu/libvulkan_lvp.so";
// A real shared library that exports no Vulkan driver: it gets through activation and fails at the
// probe.
const char kNotADriver[] = "/lib/x86_64-linux-gnu/libz.so.1";
// The loader resolves library_path against the folder of this JSON file. From
// software-vulkan/share/vulkan/icd.d, three steps up and into bin give
// software-vulkan/bin/libvulkan_lvp.so, where ComponentZip() puts the driver.
const QByteArray kIcd =
    R"({"ICD":{"api_version":"1.3.255","library_path":"../../../bin/libvulkan_lvp.so"},"file_format_version":"1.0.0"})";
const QString kDownloading = "Baixando modo de compatibilidade...";
const QString kActivating = "Preparando modo de compatibilidade...";
// Shown when the helper did not finish successfully; kDidNotStart below is for a component that
// was activated but still gave no device.
const QString kCannotActivate =
    "O componente foi verificado, mas nao pode ser ativado: as dependencias sao incompativeis ou a preparacao falhou. "
    "A instalacao atual foi preservada; nenhuma repeticao automatica sera feita.";
const QString kDidNotStart = "O modo de compatibilidade nao iniciou. Nao sera feita outra tentativa automatica.";

// The component archive with driverBytes under the driver's name (none: no driver at all) and a
// dependency manifest that vouches for exactly what it holds.
QByteArray ComponentZip(const QString &dir, const QByteArray &driverBytes) {
  QList<vtest::ArchiveEntry> entries;
  vtest::ArchiveEntry icd;
  icd.path = "software-vulkan/share/vulkan/icd.d/lvp_icd.x86_64.json";
  icd.data = kIcd;
  entries << icd;
  QJsonArray files;
  // With empty bytes both the library and its manifest entry are left out, so the archive is
  // consistent in itself but has no driver.
  if (!driverBytes.isEmpty()) {
    vtest::ArchiveEntry lib;
    lib.path = "software-vulkan/bin/libvulkan_lvp.so";
    lib.data = driverBytes;
    entries << lib;
    // Digest and size are computed from the very bytes packed, so even a deliberately unusable
    // driver matches its manifest and has to be rejected for another reason.
    files.append(QJsonObject{{"path", QString::fromUtf8(lib.path)},
                             {"sha256", QString::fromLatin1(vtest::Sha256Hex(driverBytes))},
                             {"size", double(driverBytes.size())}});
  }
  vtest::ArchiveEntry manifest;
  manifest.path = "dependency-manifest.json";
  manifest.data = QJsonDocument(QJsonObject{{"schema", 1}, {"os", "linux"}, {"arch", "x64"}, {"files", files}}).toJson();
  entries << manifest;
  const QString path = dir + "/component.zip";
  // The name is fixed and a test may build several archives, so the previous one is removed first.
  QFile::remove(path);
  EXPECT_TRUE(vtest::WriteArchive(path, "zip", entries));
  return vtest::ReadFile(path);
}

// Runs the driver program as a separate process. Settings reach it through env_.env, and its
// printed lines come back as a StepRun. The service is created on demand, so a test that never
// publishes has nothing listening on the port.
class Graphics : public ::testing::Test {
 public:  // the case tables reach the fixture through its pointer
  void SetUp() override {
    if (!QFileInfo::exists(kSystemDriver)) {
      if (qgetenv("CI") == "true") FAIL() << "mesa-vulkan-drivers is not installed";
      GTEST_SKIP() << "mesa-vulkan-drivers is not installed";
    }
    // A driver choice inherited from the developer's shell would count as an explicit one, which
    // suppresses the download, or would bring in further drivers.
    env_.env.remove("VK_DRIVER_FILES");
    env_.env.remove("VK_ICD_FILENAMES");
    env_.env.remove("VK_ADD_DRIVER_FILES");
  }
  // The system's drivers out of the loader's sight: the probe finds no device.
  void HideDrivers() {
    // The Linux loader looks for driver manifests below these XDG folders. Pointing both at an
    // empty one hides the installed drivers from the child process alone.
    const QString empty = env_.xdg.path() + "/no-drivers";
    QDir().mkpath(empty);
    env_.env.insert("XDG_DATA_DIRS", empty);
    env_.env.insert("XDG_CONFIG_DIRS", empty);
  }
  // The test service on the trust's port, its CA given to the driver.
  vtest::UpdateService &Serve() {
    // Created on first use and then shared, as the port is fixed and can be bound by one service
    // at a time.
    if (!service_) {
      service_ = std::make_unique<vtest::UpdateService>(VANTRO_UPDATE_TEST_PORT);
      EXPECT_TRUE(service_->started());
      // The driver program adds this file to its TLS configuration; without it the service's
      // certificate would not be accepted.
      env_.env.insert("VANTRO_STARTUP_CA", QString::fromStdString(service_->api.ca_file()));
    }
    return *service_;
  }
  // Publishes the component (and serves its file) in catalog sequence.
  QJsonObject Publish(qint64 sequence, const QByteArray &zip) {
    const QJsonObject a = vtest::ArtifactJson("lavapipe", "1.0.0", zip);
    Serve().serveArtifact(a, zip);
    Serve().setCatalog(Serve().catalog(sequence, {a}));
    return a;
  }
  // The component already downloaded under an accepted catalog.
  void Cache(qint64 sequence, const QByteArray &zip) {
    // Writes straight into the program's store without starting the service, so using this copy
    // causes no request.
    const QJsonObject a = vtest::ArtifactJson("lavapipe", "1.0.0", zip);
    env_.StoreCatalog(env_.Catalog(sequence, {a}));
    env_.StoreArtifact(a, zip);
  }
  // Without a service there can have been no requests, hence 0.
  size_t Requests() { return service_ ? service_->api.requests().size() : 0; }
  // Needs a service, so call it after Publish() or Serve().
  size_t Downloads(const QJsonObject &a) { return service_->count(QUrl(a["url"].toString()).path()); }
  QString Dir() const { return env_.xdg.path(); }

  vtest::StartupEnv env_{VANTRO_GRAPHICS_DRIVER};
  std::unique_ptr<vtest::UpdateService> service_;
};

TEST_F(Graphics, AUsableDeviceLeavesTheCacheAlone) {
  ASSERT_TRUE(env_.Install(Helper::real));
  const vtest::StepRun run = env_.Run("graphics");
  ASSERT_EQ(run.code, 0) << run.err.toStdString();
  EXPECT_TRUE(run.result);
  // Status 0 stands before the bar when a usable device was found; the device's name follows it.
  EXPECT_TRUE(run.probe.startsWith("0|")) << run.probe.toStdString();
  EXPECT_TRUE(run.boxes.isEmpty());
  EXPECT_TRUE(run.shown.isEmpty());
  // Not even the cache root is created when the first probe succeeds.
  EXPECT_FALSE(QFileInfo::exists(env_.root));
}

TEST_F(Graphics, AnExplicitDriverChoiceDownloadsNothing) {
  ASSERT_TRUE(env_.Install(Helper::real));
  HideDrivers();
  // A working component is on offer, so the zero requests below show that it was declined, not
  // that it was unavailable.
  Publish(9, ComponentZip(Dir(), vtest::ReadFile(kSystemDriver)));
  // The file does not exist; that the variable is set is enough to make the choice explicit.
  env_.env.insert("VK_DRIVER_FILES", Dir() + "/no-such-driver.json");
  const vtest::StepRun run = env_.Run("graphics");
  ASSERT_EQ(run.code, 0) << run.err.toStdString();
  EXPECT_FALSE(run.result);
  EXPECT_EQ(run.boxes, QStringList{"Nenhum dispositivo com os recursos Vulkan necessarios foi encontrado. Nenhum "
                                   "componente foi baixado. Revise o driver ou a configuracao Vulkan explicita."});
  EXPECT_TRUE(run.probe.startsWith("1|"));
  EXPECT_EQ(Requests(), 0u);
}

TEST_F(Graphics, DownloadsActivatesAndRegistersTheComponent) {
  ASSERT_TRUE(env_.Install(Helper::realLogged));
  HideDrivers();
  const QJsonObject a = Publish(9, ComponentZip(Dir(), vtest::ReadFile(kSystemDriver)));
  const vtest::StepRun run = env_.Run("graphics");
  ASSERT_EQ(run.code, 0) << run.err.toStdString();
  EXPECT_TRUE(run.boxes.isEmpty()) << run.boxes.join('\n').toStdString();
  EXPECT_TRUE(run.result);
  // llvmpipe is the name under which lavapipe presents its device, so the second probe really used
  // the component.
  EXPECT_TRUE(run.probe.startsWith("0|llvmpipe")) << run.probe.toStdString();
  const int modal = int(Qt::ApplicationModal);
  // The dialogs appear in this order, both application-modal. The download has the range 0 to
  // 1000; a maximum of 0 makes Qt show a busy indicator, as activation has no measurable progress.
  EXPECT_EQ(run.shown, (QStringList{QString("%1|%2|1000").arg(kDownloading).arg(modal),
                                    QString("%1|%2|0").arg(kActivating).arg(modal)}));
  EXPECT_TRUE(run.values.contains(kDownloading + "|1000")) << run.values.join('\n').toStdString();
  EXPECT_EQ(Downloads(a), 1u);
  // The installed helper, as a child of the program.
  EXPECT_EQ(env_.RecorderLog(), QStringList{QString("%1|%2|%3|--component %1 confirmed")
                                                .arg(run.pid).arg(env_.work, env_.install + "/vantro-update-helper.exe")});
  // The component's folder is derived from the archive's digest, so a different archive gets a
  // different folder.
  EXPECT_TRUE(QFileInfo(ProductUpdateComponentRoot(env_.trust, a["sha256"].toString()) +
                        "/software-vulkan/bin/libvulkan_lvp.so").isFile());
}

// Only a helper run that finished with 0 counts: one that never started proves nothing, even
// with a component already in place from an earlier run.
TEST_F(Graphics, AnActivatedComponentStillNeedsTheHelper) {
  ASSERT_TRUE(env_.Install(Helper::real));
  HideDrivers();
  Publish(9, ComponentZip(Dir(), vtest::ReadFile(kSystemDriver)));
  ASSERT_TRUE(env_.Run("graphics").result);
  // The component activated by the run above stays in place; only the helper is taken away.
  ASSERT_TRUE(QFile::remove(env_.install + "/vantro-update-helper.exe"));
  const vtest::StepRun run = env_.Run("graphics");
  EXPECT_FALSE(run.result);
  EXPECT_EQ(run.boxes, QStringList{kCannotActivate});
}

TEST_F(Graphics, CachedComponents) {
  ASSERT_TRUE(env_.Install(Helper::real));
  HideDrivers();
  {
    SCOPED_TRACE("activates but gives no device: no download");
    // The cached archive matches its manifest, so the helper activates it, and only the probe
    // afterwards finds no device.
    Cache(9, ComponentZip(Dir(), vtest::ReadFile(kNotADriver)));
    // A newer catalog with a working driver is within reach, which makes the zero requests below
    // meaningful.
    Publish(10, ComponentZip(Dir(), vtest::ReadFile(kSystemDriver)));
    const vtest::StepRun run = env_.Run("graphics");
    EXPECT_FALSE(run.result);
    EXPECT_EQ(run.boxes,
              QStringList{"O modo de compatibilidade em cache nao iniciou. Nenhuma repeticao automatica sera feita."});
    EXPECT_FALSE(run.probe.startsWith("0|"));
    EXPECT_EQ(Requests(), 0u);
  }
  {
    SCOPED_TRACE("activation fails: a fresh check and download");
    // Drops the store filled by the block above, so the archive without a driver is the one found
    // in the cache.
    QDir(env_.root).removeRecursively();
    Cache(9, ComponentZip(Dir(), {}));
    // Sequence 10 follows the cached 9, so the fresh catalog counts as newer and its component
    // replaces the one that failed.
    const QJsonObject good = Publish(10, ComponentZip(Dir(), vtest::ReadFile(kSystemDriver)));
    const vtest::StepRun run = env_.Run("graphics");
    EXPECT_TRUE(run.boxes.isEmpty()) << run.boxes.join('\n').toStdString();
    EXPECT_TRUE(run.result);
    EXPECT_TRUE(run.probe.startsWith("0|llvmpipe")) << run.probe.toStdString();
    EXPECT_EQ(Downloads(good), 1u);
  }
}

TEST_F(Graphics, ClosingTheDownloadDialogEndsQuietly) {
  ASSERT_TRUE(env_.Install(Helper::real));
  HideDrivers();
  const QByteArray zip = ComponentZip(Dir(), vtest::ReadFile(kSystemDriver));
  const QJsonObject a = Publish(9, zip);
  fakewebapi::Response slow;
  slow.body = zip.toStdString();
  // The dialog is closed 300 ms after it shows, far inside these 5 s, so the download is certain
  // to be unfinished.
  slow.delay_ms = 5000;
  // Must come after Publish(), whose own answer for the same path it replaces.
  Serve().set(QUrl(a["url"].toString()).path(), slow);
  env_.env.insert("VANTRO_STARTUP_CLOSE", kDownloading);
  env_.env.insert("VANTRO_STARTUP_CLOSE_MS", "300");
  const vtest::StepRun run = env_.Run("graphics");
  ASSERT_EQ(run.code, 0) << run.err.toStdString();
  EXPECT_FALSE(run.result);
  EXPECT_TRUE(run.boxes.isEmpty()) << run.boxes.join('\n').toStdString();
  EXPECT_FALSE(run.probe.startsWith("0|"));
}

// Each failure: one box, false, and the last probe without a device.
TEST_F(Graphics, FailuresShowOneMessage) {
  // The rows fail at successively later stages: reaching the catalog, finding the component in it,
  // activating it, and finally probing with it. The expected box tells which stage was reached.
  struct Row {
    const char *name;
    Helper helper;
    std::function<void(Graphics *)> serve;  // empty: nothing listens on the catalog's port
    QString box;
  } rows[] = {
      {"unreachable catalog", Helper::real, nullptr,
       "Sem conexao para verificar atualizacoes. A versao instalada foi preservada. Conecte-se para obter o "
       "componente; a instalacao atual foi preservada."},
      {"a catalog without the component", Helper::real,
       [](Graphics *t) {
         t->Serve().setCatalog(t->Serve().catalog(9, {vtest::ArtifactJson("app", "0.6.17", "installer")}));
       },
       "Nenhum componente compativel foi publicado para esta versao."},
      {"an archive without the driver", Helper::real,
       [](Graphics *t) { t->Publish(9, ComponentZip(t->Dir(), {})); }, kCannotActivate},
      {"no installed helper", Helper::none,
       [](Graphics *t) { t->Publish(9, ComponentZip(t->Dir(), vtest::ReadFile(kSystemDriver))); }, kCannotActivate},
      {"a driver file that is no library", Helper::real,
       [](Graphics *t) { t->Publish(9, ComponentZip(t->Dir(), "not a shared library")); }, kCannotActivate},
      {"a library the loader cannot use as a driver", Helper::real,
       [](Graphics *t) { t->Publish(9, ComponentZip(t->Dir(), vtest::ReadFile(kNotADriver))); }, kDidNotStart},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    QDir(env_.root).removeRecursively();
    QDir(env_.install).removeRecursively();
    QDir(env_.xdg.data() + "/Marlesk Games").removeRecursively();  // activated components
    ASSERT_TRUE(env_.Install(row.helper));
    HideDrivers();
    // Frees the fixed port before the row decides whether to serve, so the unreachable row really
    // finds nobody listening.
    service_.reset();
    // Names the CA file of the service just destroyed; Serve() sets it again for rows that
    // publish.
    env_.env.remove("VANTRO_STARTUP_CA");
    if (row.serve) row.serve(this);
    const vtest::StepRun run = env_.Run("graphics");
    // The driver program exits with 0 even when the step answers false; a failed step shows in its
    // result line instead.
    ASSERT_EQ(run.code, 0) << run.err.toStdString();
    EXPECT_FALSE(run.result);
    EXPECT_EQ(run.boxes, QStringList{row.box});
    EXPECT_TRUE(run.probe.startsWith("1|")) << run.probe.toStdString();
  }
}

// Stands outside the fixture because it needs the driver program built with the production trust.
// Where that trust has no key, the step must report the missing catalog configuration.
TEST(GraphicsProductionTrust, NoCatalogConfigured) {
  if (!QFileInfo::exists(kSystemDriver)) GTEST_SKIP() << "mesa-vulkan-drivers is not installed";
  if (!VANTRO_PRODUCTION_TRUST_BLANK) GTEST_SKIP() << "this build has a production update key";
  vtest::StartupEnv env(VANTRO_GRAPHICS_DRIVER_PRODUCTION);
  ASSERT_TRUE(env.Install(Helper::real));
  const QString empty = env.xdg.path() + "/no-drivers";
  QDir().mkpath(empty);
  env.env.insert("XDG_DATA_DIRS", empty);
  env.env.insert("XDG_CONFIG_DIRS", empty);
  env.env.remove("VK_DRIVER_FILES");
  env.env.remove("VK_ICD_FILENAMES");
  const vtest::StepRun run = env.Run("graphics");
  ASSERT_EQ(run.code, 0) << run.err.toStdString();
  EXPECT_FALSE(run.result);
  EXPECT_EQ(run.boxes, QStringList{"Vulkan compativel nao encontrado. Este pacote ainda nao possui um catalogo de "
                                   "componentes assinado configurado."});
  EXPECT_TRUE(run.probe.startsWith("1|"));
}

}  // namespace
