// The product shell's creation order, its connections and its teardown. GUI thread.
#include "productshell.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLoggingCategory>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSettings>
#include <QTimer>

#include <memory>

#include "productindicatorpreferences.h"
#include "productinstancebroker.h"
#include "productportalbackend.h"
#include "productportalcontroller.h"
#include "productsessionrequest.h"
#include "productsettingsmigration.h"
#include "producttitlebarcontrols.h"
#include "productupdater.h"
#include "productupdatelocations.h"
#include "productupdaterecovery.h"
#include "productupdatetrust.h"
#include "productupdateui.h"
#include "qmlbackend.h"
#include "qmlmainwindow.h"
#include "settings.h"
#include "streamsession.h"

namespace {

Q_LOGGING_CATEGORY(shellLog, "vexlin.gui")

// The product's window: 90 % of the screen's available size, width 640 to 1280, height 360 to
// 720, centred, at least 640 by 360.
void showProductWindow(QWindow &window) {
  QScreen *screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 720);
  const int width = std::clamp(int(area.width() * 0.9), 640, 1280);
  const int height = std::clamp(int(area.height() * 0.9), 360, 720);
  window.setMinimumSize(QSize(640, 360));
  window.setGeometry(QRect(area.x() + (area.width() - width) / 2, area.y() + (area.height() - height) / 2, width,
                           height));
  window.showNormal();
}

void toggleFullscreen(QWindow &window) {
  if (window.windowStates() & Qt::WindowFullScreen)
    window.showNormal();
  else
    window.showFullScreen();
}

void bringToFront(QWindow &window, ProductPortalController &portal) {
  qCInfo(shellLog, "[VantroShell] window brought to front");
  if (!window.isVisible()) window.show();
  window.raise();
  window.requestActivate();
  QTimer::singleShot(0, &portal, [&portal] { portal.requestFocus(); });
}

ProductIndicatorPreferences readIndicatorPreferences(Settings *settings) {
  ProductIndicatorPreferences preferences;
  preferences.read(*settings->GetProfileStore());
  return preferences;
}

}  // namespace

int RunProduct(QApplication &app, Settings *settings, const ProductSessionRequest &request, bool launch,
               ProductInstanceBroker *broker) {
  // 1.
  auto store = std::make_unique<QSettings>();
  applyProductSettingsMigrations(*store, settings);

  // 2. and 3.
  auto window = std::make_unique<QmlMainWindow>(settings, false);
  QmlBackend *backend = window->getBackend();
  backend->prepareProductShell();
  window->show();
  showProductWindow(*window);

  // 4. to 6.
  auto busy = [backend] {
    return backend->qmlSession() != nullptr || backend->productLaunchLoading() || backend->productSessionEnding() ||
           backend->productRemainingSeconds() > 0;
  };
  auto updater = std::make_unique<ProductUpdater>(ConfiguredProductUpdateTrust(),
                                                  ProductUpdateCacheRoot(ConfiguredProductUpdateTrust()), busy, &app);
  const std::function<void()> updateNow = InstallProductUpdateUi(updater.get(), [backend](bool available) {
    if (backend->product_update_available == available) return;
    backend->product_update_available = available;
    emit backend->productUpdateAvailableChanged();
  });
  QObject::connect(backend, &QmlBackend::productUpdateRequested, updater.get(), [updateNow] { updateNow(); });

  // 7.
  QTimer::singleShot(0, &app, [&app] {
    qCInfo(shellLog, "[VantroShell] health acknowledgement");
    AcknowledgeProductUpdateHealth(app.arguments());
  });

  // 8.
  ProductPortalBackendFor<QmlBackend> portalBackend(backend);
  auto portal = std::make_unique<ProductPortalController>();
  portal->initialize(window.get(), &portalBackend);

  // 10. The connections of the window's own requests and of the support chat wait for those parts.
  QObject::connect(portal.get(), &ProductPortalController::fullscreenToggleRequested, window.get(),
                   [w = window.get()] { toggleFullscreen(*w); });

  // 11. and 12.
  QQuickWindow *scene = window->findChild<QQuickWindow *>();
  auto titlebar = std::make_unique<ProductTitlebarControls>(window.get(), scene ? scene->contentItem() : nullptr);
  titlebar->applyIndicatorPreferences(readIndicatorPreferences(settings), false);
  titlebar->setSessionActive(window->hasVideo());

  // 13.
  ProductTitlebarControls *bar = titlebar.get();
  QObject::connect(settings, &Settings::ProductIndicatorPreferencesUpdated, bar,
                   [bar, settings] { bar->applyIndicatorPreferences(readIndicatorPreferences(settings), false); });
  QObject::connect(settings, &Settings::ProductInputProfileChanged, bar,
                   [bar, settings] { bar->showInputProfile(settings->GetProductInputProfile(), false); });
  QObject::connect(window.get(), &QmlMainWindow::hasVideoChanged, bar,
                   [bar, w = window.get()] { bar->setSessionActive(w->hasVideo()); });
  ProductPortalController *portalPtr = portal.get();
  QObject::connect(bar, &ProductTitlebarControls::shortcutsRequested, portalPtr, [portalPtr, settings, backend] {
    const ProductIndicatorPreferences preferences = readIndicatorPreferences(settings);
    const QKeySequence chord(QKeyCombination(Qt::KeyboardModifiers(preferences.cycleModifiers),
                                             Qt::Key(preferences.cycleKey)));
    const bool controller = !backend->qmlControllers().isEmpty();
    qCInfo(shellLog, "[VantroShell] desktop tips hasController=%s", controller ? "true" : "false");
    portalPtr->openDesktopTips(controller, chord.toString(QKeySequence::NativeText));
  });
  QObject::connect(bar, &ProductTitlebarControls::fullscreenRequested, window.get(),
                   [w = window.get()] { toggleFullscreen(*w); });

  // 14.
  if (broker) {
    QObject::connect(broker, &ProductInstanceBroker::activationRequested, window.get(),
                     [w = window.get(), portalPtr] { bringToFront(*w, *portalPtr); });
    QObject::connect(broker, &ProductInstanceBroker::launchRequested, backend,
                     [w = window.get(), portalPtr, backend](const QUrl &url) {
                       bringToFront(*w, *portalPtr);
                       qCInfo(shellLog, "[VantroShell] forwarded launch started");
                       backend->startProductSession(productSessionRequestFromUrl(url));
                     });
  }

  // 15.
  if (launch)
    QTimer::singleShot(0, backend, [backend, request] {
      qCInfo(shellLog, "[VantroShell] launch started");
      backend->startProductSession(request);
    });

  // 16.
  const int result = app.exec();
  qCInfo(shellLog, "[VantroShell] event loop ended with %d", result);

  titlebar.reset();
  qCInfo(shellLog, "[VantroShell] title bar gone");
  portal.reset();
  qCInfo(shellLog, "[VantroShell] portal gone");
  updater.reset();
  qCInfo(shellLog, "[VantroShell] updater gone");
  window.reset();
  qCInfo(shellLog, "[VantroShell] window gone");
  store.reset();
  return result;
}
