// Qt Quick Test runner for the stream view, the stream menu and the product settings panel: the
// real settings facade over a temporary store behind a stand-in backend object, the interface
// loaded from the resources.
// Key events of QTest go to the QGuiApplication here, not to a widget application.
#undef QT_WIDGETS_LIB
#include <QtQuickTest>

#include <QCoreApplication>
#include <QDir>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>
#include <QtQml>

#include <memory>

#include <SDL.h>

#include "qmlclocktimer.h"
#include "qmlsettings.h"
#include "image_check.h"
#include "qmlsvgprovider.h"
#include "vantro_transport.h"
#include "settings.h"
#include "standin_backend.h"
#include "window_double.h"

// The core reaches the tunnel through its exported functions, which the static tunnel library
// offers before the core is scanned; one reference pulls them into the link.
[[gnu::used]] static auto *const kTunnelExports = &VantroLinuxFree;

class StoreProbe : public QObject {
  Q_OBJECT
 public:
  // Reads a key back from the settings file on disk, or "<missing>".
  Q_INVOKABLE QString storedValue(const QString &key) const {
    QSettings store;
    store.sync();
    QSettings file(store.fileName(), QSettings::IniFormat);
    return file.contains(key) ? file.value(key).toString() : QStringLiteral("<missing>");
  }
  Q_INVOKABLE QString storeFile() const { return QSettings().fileName(); }
  // Key and mouse events for a window other than the test's own (the separate menu and dialog windows).
  Q_INVOKABLE void keyClickIn(QObject *window, int key, int modifiers = 0, const QString &text = QString()) {
    if (auto *w = qobject_cast<QWindow *>(window)) {
      QTest::sendKeyEvent(QTest::Press, w, Qt::Key(key), text, Qt::KeyboardModifiers(modifiers));
      QTest::sendKeyEvent(QTest::Release, w, Qt::Key(key), text, Qt::KeyboardModifiers(modifiers));
    }
  }
  Q_INVOKABLE void mouseClickIn(QObject *window, int x, int y) {
    if (auto *w = qobject_cast<QWindow *>(window))
      QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, QPoint(x, y));
  }
};

class StreamViewSetup : public QObject {
  Q_OBJECT
 public:
  StreamViewSetup() {
    qputenv("XDG_CONFIG_HOME", home_.filePath("config").toUtf8());
    qputenv("HOME", home_.path().toUtf8());
  }
  ~StreamViewSetup() override {
    backend_.reset();
    facade_.reset();
    settings_.reset();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }

 public slots:
  void applicationAvailable() {
    // SDL's dummy audio driver lists one output device, so the device lists have an entry to choose.
    SDL_SetHint(SDL_HINT_AUDIODRIVER, "dummy");
    SDL_InitSubSystem(SDL_INIT_AUDIO);
    QCoreApplication::setOrganizationName("vantro-tests");
    QCoreApplication::setApplicationName("gui_streamview_tests");
    QCoreApplication::setApplicationVersion("1.2.3");
    settings_ = std::make_unique<Settings>();
    facade_ = std::make_unique<QmlSettings>(settings_.get());
    backend_ = std::make_unique<StandInBackend>(facade_.get());
    // As the main window does: a slot of its own, which runs after every QML handler of the
    // change, drops all interface grabs when the session changes.
    QObject::connect(backend_.get(), &StandInBackend::sessionChanged, backend_.get(), [this] {
      if (auto *window = qobject_cast<WindowDouble *>(backend_->property("window").value<QObject *>())) {
        window->grab_count = 0;
        emit window->grabCountChanged();
      }
    });
    qmlRegisterSingletonInstance("org.brookmill.vexlinox", 1, 0, "Vexlin", backend_.get());
    qmlRegisterType<WindowDouble>("StandIns", 1, 0, "StandInWindow");
    QmlClockTimer::registerQmlType("org.brookmill.vexlinox");
  }
  void qmlEngineAvailable(QQmlEngine *engine) {
    images_ = new ImageCheck(QStringLiteral(VANTRO_EXPECTED_IMAGES), qEnvironmentVariable("VANTRO_STREAM_SCREENSHOTS"));
    images_->setParent(engine);
    engine->rootContext()->setContextProperty(QStringLiteral("images"), images_);
    engine->addImageProvider(QStringLiteral("svg"), new QmlSvgProvider());
    engine->rootContext()->setContextProperty(QStringLiteral("store"), &probe_);
  }

 private:
  QTemporaryDir home_;
  ImageCheck *images_ = nullptr;  // owned by the engine
  std::unique_ptr<Settings> settings_;
  std::unique_ptr<QmlSettings> facade_;
  std::unique_ptr<StandInBackend> backend_;
  StoreProbe probe_;
};

QUICK_TEST_MAIN_WITH_SETUP(vantro_streamview, StreamViewSetup)

#include "streamview_main.moc"
