// Qt Quick Test runner of the interface's pages (tst_*.qml beside this file) over the real
// settings facade: the profile stores live in a temporary XDG_CONFIG_HOME, and the "Vexlin"
// singleton is the facade with recorded stand-ins of the backend's and the window's calls.
#include <QApplication>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQuickTest>

#include "qmlsettings.h"
#include "settings.h"
#include "vexlin_double.h"

namespace {

class Setup : public QObject {
  Q_OBJECT
 public slots:
  void qmlEngineAvailable(QQmlEngine *) {
    if (!vexlin) {
      settings = new Settings(QString(), this);
      facade = new QmlSettings(settings, this);
      vexlin = new VexlinDouble(facade, this);
      qmlRegisterSingletonInstance("org.brookmill.vexlinox", 1, 0, "Vexlin", vexlin);
      qmlRegisterUncreatableType<QmlSettings>("org.brookmill.vexlinox", 1, 0, "VexlinSettings", QString());
    }
  }

 private:
  Settings *settings = nullptr;
  QmlSettings *facade = nullptr;
  VexlinDouble *vexlin = nullptr;
};

}  // namespace

int main(int argc, char **argv) {
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
  // A data folder whose path a URL would misread: the log folder lies below it.
  qputenv("XDG_DATA_HOME", home.filePath("a#b").toUtf8());
  qputenv("XDG_STATE_HOME", home.filePath("state").toUtf8());
  qputenv("VANTRO_DIALOG_TEST_DIR", home.path().toUtf8());
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName("Marlesk Games");
  QCoreApplication::setApplicationName("Vantro");
  Setup setup;
  return quick_test_main_with_setup(argc, argv, "vantro_dialogs", nullptr, &setup);
}

#include "dialogs_main.moc"
