// Qt Quick Test runner for the console views: the real backend outside product mode over a
// temporary settings store, with the shell's main-window double and the console harness (whose
// calls on the settings are defined here, where Settings is seen whole). QML warnings are
// collected for the tests to check.
#include <QtQuickTest>

#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSettings>
#include <QTemporaryDir>

#include <cstring>
#include <memory>

#include "consoles_harness.h"
#include "qmlbackend.h"
#include "qmlsvgprovider.h"
#include "settings.h"
#include "backend_stage.h"
#include "testclock/qml_test_clock.h"
#include "vantro_transport.h"

// Runs the console QML tests over a live backend whose hosts come from the harness instead of the
// network. Quick Test calls applicationAvailable() first, which opens the profile, starts the
// backend and builds the harness, then qmlEngineAvailable(), which hands that harness to QML. The
// handler installed in the setup's constructor fills the shared QmlWarnings list that the tests
// empty through the harness. Nothing reads the pointer below; its attribute keeps the reference to
// VantroLinuxFree in the object file.
[[gnu::used]] static auto *const kTunnelExports = &VantroLinuxFree;

namespace {

QtMessageHandler previous_handler = nullptr;

void collect(QtMsgType type, const QMessageLogContext &context, const QString &message) {
  const QString category = QString::fromLatin1(context.category ? context.category : "");
  // The category may be null, and a warning logged under another category still counts when its
  // text names a QML file, such as "Main.qml:12".
  if (type >= QtWarningMsg && (category == "qml" || category == "js" || category.startsWith("qt.qml") ||
                               message.contains(".qml:") || message.contains("qrc:/")))
    QmlWarnings::instance().add(message);
  // Passing the message on keeps it in the normal log. The pointer is still null for a message
  // that arrives before the constructor has stored it.
  if (previous_handler) previous_handler(type, context, message);
}

}  // namespace

// ---- the console harness's calls on the settings: the store file read back, the console records

QVariant ConsolesHarness::storedValue(const QString &key) {
  // Pending changes are written out first, or the reader below could miss a value that was just
  // set.
  settings_->GetProfileStore()->sync();
  QSettings file(settings_->GetProfileStore()->fileName(), QSettings::IniFormat);
  return file.value(key);
}

QStringList ConsolesHarness::storedKeys(const QString &group) {
  settings_->GetProfileStore()->sync();
  QSettings file(settings_->GetProfileStore()->fileName(), QSettings::IniFormat);
  file.beginGroup(group);
  // Keys come back relative to the group: for "settings", "settings/remote_stream_ask" is listed
  // as "remote_stream_ask".
  return file.allKeys();
}

void ConsolesHarness::addRegistered(const QString &name, const QString &mac_hex, bool gen5) {
  vexlin_registered_host_t r{};
  r.target = gen5 ? VEXLIN_TARGET_GEN5_1 : VEXLIN_TARGET_GEN4_10;
  const QByteArray mac = QByteArray::fromHex(mac_hex.toLatin1());
  memcpy(r.server_mac, mac.constData(), qMin<qsizetype>(6, mac.size()));
  const QByteArray n = name.toUtf8();
  // One byte is left out of the copy, so the zeroed record keeps a terminating NUL after a long
  // name.
  memcpy(r.server_nickname, n.constData(), qMin<qsizetype>(sizeof(r.server_nickname) - 1, n.size()));
  memset(r.rp_regist_key, 'k', sizeof(r.rp_regist_key));
  settings_->AddRegisteredHost(RegisteredHost(r));
}

void ConsolesHarness::clearConsoles() {
  for (const RegisteredHost &h : settings_->GetRegisteredHostList()) settings_->RemoveRegisteredHost(h.GetServerMAC());
  for (const ManualHost &h : settings_->GetManualHostList()) settings_->RemoveManualHost(h.GetID());
  for (const HiddenHost &h : settings_->GetHiddenHostList()) settings_->RemoveHiddenHost(h.GetMAC());
  // The empty report also drops the discovered hosts and emits hostsChanged.
  report({});
}

int ConsolesHarness::manualCount() const { return settings_->GetManualHostList().size(); }

int ConsolesHarness::registeredCount() const { return settings_->GetRegisteredHostList().size(); }

class ConsolesSetup : public QObject {
  Q_OBJECT
 public:
  ConsolesSetup() { previous_handler = qInstallMessageHandler(collect); }
  // Deleted in the destructor's body, so before stage_ destroys the backend and settings that the
  // harness points to.
  ~ConsolesSetup() override { delete harness_; }

 public slots:
  void applicationAvailable() {
    stage_.openProfile("gui_consoles_tests", QStringLiteral("consoles"));
    // Stored before startBackend(), so the backend finds the value from its start.
    stage_.settings->GetProfileStore()->setValue("settings/remote_stream_ask", false);
    stage_.startBackend();
    stage_.backend->setDiscoveryEnabled(false);
    harness_ = new ConsolesHarness(stage_.backend.get(), stage_.settings.get());
  }
  void qmlEngineAvailable(QQmlEngine *engine) {
    engine->addImageProvider(QStringLiteral("svg"), new QmlSvgProvider());
    engine->rootContext()->setContextProperty(QStringLiteral("harness"), harness_);
    engine->rootContext()->setContextProperty(QStringLiteral("testClock"), new QmlTestClock(engine));
  }

 private:
  BackendStage stage_;
  ConsolesHarness *harness_ = nullptr;
};

QUICK_TEST_MAIN_WITH_SETUP(vantro_consoles, ConsolesSetup)

#include "consoles_main.moc"
