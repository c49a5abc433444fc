// The product shell's creation order, its connections and its teardown. GUI thread.
#include "productshell.h"

#include <QApplication>
#include <QKeySequence>
#include <QLoggingCategory>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QTimer>

#include <memory>

#include "settings/productindicatorpreferences.h"
#include "product/shell/productinstancebroker.h"
#include "product/shell/productportalbackend.h"
#include "product/shell/productportalcontroller.h"
#include "product/service/productsessionrequest.h"
#include "settings/productsettingsmigration.h"
#include "product/shell/productsupportchat.h"
#include "productterminationwatch.h"
#include "product/shell/producttitlebarcontrols.h"
#include "product/update/productupdater.h"
#include "product/update/productupdatelocations.h"
#include "product/update/productupdaterecovery.h"
#include "product/update/productupdatetrust.h"
#include "product/update/ui/productupdateui.h"
#include "backend/qmlbackend.h"
#include "window/qmlmainwindow.h"
#include "settings/settings.h"
#include "settings/settingslog.h"
#include "streaming/streamsession.h"

namespace {

Q_LOGGING_CATEGORY(shellLog, "vexlin.gui")

void toggleFullscreen(QmlMainWindow &window) {
  if (window.windowStates() & Qt::WindowFullScreen)
    window.normalTime();
  else
    window.fullscreenTime();
}

// The window to the front, then the portal's focus on a later turn.
void bringToFront(QmlMainWindow &window, ProductPortalController &portal) {
  qCInfo(shellLog, "[VantroShell] window brought to front");
  if (!window.isVisible()) window.QWindow::show();
  window.raise();
  window.requestActivate();
  QTimer::singleShot(0, &portal, [&portal] { portal.requestFocus(); });
}

void logInputGrab(const QmlMainWindow &window) {
  qCInfo(shellLog, "[VantroShell] input grab count=%d", window.grabInputCount());
}

ProductIndicatorPreferences readIndicatorPreferences(Settings *settings) {
  ProductIndicatorPreferences preferences;
  preferences.read(*settings->GetProfileStore());
  return preferences;
}

}  // namespace

int RunProduct(QApplication &app, Settings *settings, const ProductSessionRequest &request, bool launch,
               ProductInstanceBroker *broker) {
  // Before the window: the renderer's start already logs. The settings facade follows the
  // user's later switch.
  ApplyLogVerbosity(settings->GetProfileStore()->value(QStringLiteral("settings/log_verbose"), false).toBool());
  qCInfo(vantroLog, "Vantro %s starting", qUtf8Printable(QCoreApplication::applicationVersion()));
  // The application store and its one-time migrations.
  auto store = std::make_unique<QSettings>();
  applyProductSettingsMigrations(*store, settings);

  // The main window (renderer, QML engine, backend), product mode, the interface.
  auto window = std::make_unique<QmlMainWindow>(settings, false);
  QmlMainWindow *w = window.get();
  QmlBackend *backend = w->getBackend();
  backend->prepareProductShell();
  w->show();
  w->showProductWindow();

  // The updater with the session-busy predicate, and its interface.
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

  // The health acknowledgement on the loop's first turn, once the window exists.
  QTimer::singleShot(0, &app, [&app] {
    qCInfo(shellLog, "[VantroShell] health acknowledgement");
    AcknowledgeProductUpdateHealth(app.arguments());
  });

  // The portal and the support chat.
  ProductPortalBackendFor<QmlBackend> portalBackend(backend);
  auto portal = std::make_unique<ProductPortalController>();
  portal->initialize(w, &portalBackend);
  ProductPortalController *p = portal.get();
  auto chat = std::make_unique<ProductSupportChat>(*w, ProductSupportChatLinks::of(
                                                             *p,
                                                             [w] {
                                                               w->grabInput();
                                                               logInputGrab(*w);
                                                             },
                                                             [w] {
                                                               w->releaseInput();
                                                               logInputGrab(*w);
                                                             }));
  ProductSupportChat *c = chat.get();

  // Session errors and portal failures as chat diagnostics; the chat and window requests.
  QObject::connect(backend, &QmlBackend::sessionError, c, [c](const QString &title, const QString &text) {
    qCInfo(vantroLog, "[VantroShell] session error: %s: %s", qUtf8Printable(title), qUtf8Printable(text));
    c->recordSessionError(title);
  });
  QObject::connect(backend, &QmlBackend::productPortalStateChanged, c,
                   [c, backend] { c->recordDiagnostic(backend->productPortalErrorCode()); });
  QObject::connect(w, &QmlMainWindow::chatRequested, c, &ProductSupportChat::toggle);
  QObject::connect(p, &ProductPortalController::chatRequested, c, &ProductSupportChat::toggle);
  QObject::connect(p, &ProductPortalController::settingsRequested, w, &QmlMainWindow::menuRequested);
  QObject::connect(p, &ProductPortalController::keyboardMappingRequested, w, &QmlMainWindow::keyboardMappingRequested);
  QObject::connect(p, &ProductPortalController::inputProfileRequested, w, [w, settings](int profile) {
    w->selectInputProfile(profile, false);
    qCInfo(shellLog, "[VantroShell] portal input profile %d, current %d", profile, settings->GetProductInputProfile());
  });

  // The title-bar controls and their indicator preferences.
  QQuickWindow *scene = w->findChild<QQuickWindow *>();
  auto titlebar = std::make_unique<ProductTitlebarControls>(w, scene ? scene->contentItem() : nullptr);
  ProductTitlebarControls *bar = titlebar.get();
  QObject::connect(bar, &ProductTitlebarControls::chatRequested, c, &ProductSupportChat::toggle);
  bar->applyIndicatorPreferences(readIndicatorPreferences(settings), false);
  bar->setSessionActive(w->hasVideo());

  // Preferences, profile card, video state, menus, desktop tips and full screen.
  QObject::connect(settings, &Settings::ProductIndicatorPreferencesUpdated, bar,
                   [bar, settings] { bar->applyIndicatorPreferences(readIndicatorPreferences(settings), false); });
  QObject::connect(settings, &Settings::ProductInputProfileChanged, bar,
                   [bar, settings] { bar->showInputProfile(settings->GetProductInputProfile(), false); });
  QObject::connect(w, &QmlMainWindow::hasVideoChanged, bar, [bar, w] { bar->setSessionActive(w->hasVideo()); });
  QObject::connect(w, &QmlMainWindow::inputProfileCardRequested, bar, &ProductTitlebarControls::showInputProfile);
  QObject::connect(w, &QmlMainWindow::inputProfileCardReleased, bar, &ProductTitlebarControls::releaseInputProfile);
  QObject::connect(bar, &ProductTitlebarControls::settingsRequested, w, &QmlMainWindow::menuRequested);
  QObject::connect(bar, &ProductTitlebarControls::keyboardMappingRequested, w,
                   &QmlMainWindow::keyboardMappingRequested);
  QObject::connect(bar, &ProductTitlebarControls::shortcutsRequested, p, [p, settings, backend] {
    const ProductIndicatorPreferences preferences = readIndicatorPreferences(settings);
    const QKeySequence chord(QKeyCombination(Qt::KeyboardModifiers(preferences.cycleModifiers),
                                             Qt::Key(preferences.cycleKey)));
    const bool controller = !backend->qmlControllers().isEmpty();
    qCInfo(shellLog, "[VantroShell] desktop tips hasController=%s", controller ? "true" : "false");
    p->openDesktopTips(controller, chord.toString(QKeySequence::NativeText));
  });
  QObject::connect(bar, &ProductTitlebarControls::fullscreenRequested, w, [w] { toggleFullscreen(*w); });
  QObject::connect(p, &ProductPortalController::fullscreenToggleRequested, w, [w] { toggleFullscreen(*w); });

  // A second start: its focus request or its launch link.
  if (broker) {
    QObject::connect(broker, &ProductInstanceBroker::activationRequested, w, [w, p] { bringToFront(*w, *p); });
    QObject::connect(broker, &ProductInstanceBroker::launchRequested, backend, [w, p, backend](const QUrl &url) {
      bringToFront(*w, *p);
      qCInfo(shellLog, "[VantroShell] forwarded launch started");
      backend->startProductSession(productSessionRequestFromUrl(url));
    });
  }

  // The command line's launch link on the loop's first turn.
  if (launch)
    QTimer::singleShot(0, backend, [backend, request] {
      qCInfo(shellLog, "[VantroShell] launch started");
      backend->startProductSession(request);
    });

  // A terminal's interrupt or a session's terminate request ends the loop as a close does.
  ProductTerminationWatch termination(backend);

  // The loop, then everything in reverse order.
  const int result = app.exec();
  qCInfo(shellLog, "[VantroShell] event loop ended with %d", result);
  titlebar.reset();
  qCInfo(shellLog, "[VantroShell] title bar gone");
  chat.reset();
  qCInfo(shellLog, "[VantroShell] support chat gone");
  portal.reset();
  qCInfo(shellLog, "[VantroShell] portal gone");
  updater.reset();
  qCInfo(shellLog, "[VantroShell] updater gone");
  window.reset();
  qCInfo(shellLog, "[VantroShell] window gone");
  store.reset();
  return result;
}
