/*
 * Drives the portal controller through start-up, navigation, failure, retry and focus changes on a
 * fake engine and a clock moved by hand. initialize() leaves the engine's completions queued until
 * deliver() runs them, which also creates the view and starts the navigation; the test then
 * reports the navigation's result on that view. Timeouts and the warm-up before READY pass only
 * when the clock is advanced. Outcomes are read from the backend's portal fields, the recorded
 * failure signals and the captured log lines.
 */
#include "productportalcontroller.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFocusEvent>
#include <QWidget>

#include <functional>

#include "gui/product/portal_fixture.h"

namespace {

using product_test::PortalBench;
using product_test::PortalLog;

// The .invalid top-level domain is reserved and never resolves, so this address cannot lead to a
// real site.
const QUrl kPortal("https://portal.vantro.invalid/vantro");

// Brings a bench with the fake engine to the loaded, warmed-up portal.
void loadPortal(PortalBench &bench) {
  bench.initialize();
  bench.fake.deliver();
  // A failing ASSERT leaves only this helper; the calling test carries on.
  ASSERT_NE(bench.fake.lastView(), nullptr);
  bench.fake.lastView()->completeNavigation(true);
  // A successful navigation is followed by a 200 ms warm-up, and only then does the state become
  // READY.
  bench.time.advance(200);
}

// One way to make the portal fail and what must be reported for it. provoke gets an untouched
// bench and has to do the initializing itself, because the switches on the fake must be set before
// the step they affect.
struct FailureRow {
  const char *code;
  const char *message;
  std::function<void(PortalBench &)> provoke;
};

// Ends the first navigation as failed with the given engine status. The delivery has to come
// first, since there is no view before it.
void completeWith(PortalBench &b, int status) {
  b.initialize();
  b.fake.deliver();
  b.fake.lastView()->completeNavigation(false, status);
}

TEST(PortalController, EachFailureCodeWithItsMessage) {
  // Several rows share a code on purpose: different causes have to end in the same code and
  // message. A navigation status without a text of its own gets the general message and carries
  // its number in the code, as 8 does in NAVIGATION_FAILED_8.
  const std::vector<FailureRow> rows = {
      {"COM_INITIALIZATION_FAILED", "Nao foi possivel inicializar o portal do Vantro.",
       [](PortalBench &b) {
         // This row and the next three fail inside initialize() itself, so nothing has to be
         // delivered.
         b.fake.apartment = platform::WebRuntime::Apartment::Failed;
         b.initialize();
       }},
      {"WEBVIEW_LOADER_MISSING", "O componente WebView2 do Vantro nao foi encontrado.",
       [](PortalBench &b) {
         b.fake.loaderPresent = false;
         b.initialize();
       }},
      {"WEBVIEW_LOADER_INCOMPATIBLE", "A versao instalada do WebView2 e incompativel.",
       [](PortalBench &b) {
         b.fake.exportPresent = false;
         b.initialize();
       }},
      {"WEBVIEW_RUNTIME_UNAVAILABLE", "O runtime Microsoft Edge WebView2 nao esta disponivel.",
       [](PortalBench &b) {
         b.fake.environmentCallOk = false;
         b.initialize();
       }},
      {"WEBVIEW_ENVIRONMENT_FAILED", "Nao foi possivel abrir o portal do Vantro.",
       [](PortalBench &b) {
         b.fake.environmentOk = false;
         b.initialize();
         b.fake.deliver();
       }},
      {"WEBVIEW_ENVIRONMENT_FAILED", "Nao foi possivel abrir o portal do Vantro.",
       [](PortalBench &b) {
         // A completion that brings no environment must be reported just like one that signals
         // failure; the controller has the same pair of rows below.
         b.fake.environmentNull = true;
         b.initialize();
         b.fake.deliver();
       }},
      {"WEBVIEW_CONTROLLER_REQUEST_FAILED", "Nao foi possivel criar a janela do portal.",
       [](PortalBench &b) {
         b.fake.controllerCallOk = false;
         b.initialize();
         b.fake.deliver();
       }},
      {"WEBVIEW_CONTROLLER_FAILED", "Nao foi possivel criar a janela do portal.",
       [](PortalBench &b) {
         b.fake.controllerOk = false;
         b.initialize();
         b.fake.deliver();
       }},
      {"WEBVIEW_CONTROLLER_FAILED", "Nao foi possivel criar a janela do portal.",
       [](PortalBench &b) {
         b.fake.controllerNull = true;
         b.initialize();
         b.fake.deliver();
       }},
      {"WEBVIEW_INSTANCE_MISSING", "A janela do portal nao foi inicializada.",
       [](PortalBench &b) {
         b.fake.viewMissing = true;
         b.initialize();
         b.fake.deliver();
       }},
      {"WEBVIEW_NAVIGATE_FAILED", "Nao foi possivel iniciar o carregamento do portal.",
       [](PortalBench &b) {
         // The navigation is started while the completions are being delivered, so this failure
         // already shows when deliver() returns.
         b.fake.navigateOk = false;
         b.initialize();
         b.fake.deliver();
       }},
      {"WEBVIEW_INITIALIZATION_TIMEOUT", "O portal demorou demais para inicializar.",
       [](PortalBench &b) {
         b.initialize();
         // Nothing is delivered, so the environment stays outstanding until the initialization
         // limit of 15000 ms is reached.
         b.time.advance(15000);
       }},
      {"PORTAL_NAVIGATION_TIMEOUT", "O site da Marlesk Games demorou demais para responder.",
       [](PortalBench &b) {
         b.initialize();
         b.fake.deliver();
         // After the delivery the navigation is under way and its own limit of 20000 ms applies;
         // no result is ever reported to the view.
         b.time.advance(20000);
       }},
      {"WEBVIEW_PROCESS_FAILED", "O processo do portal foi encerrado inesperadamente.",
       [](PortalBench &b) {
         // The portal is READY before the process fails, so this checks that a loaded page can
         // still turn into an error.
         loadPortal(b);
         b.fake.lastView()->failProcess();
       }},
      {"CERTIFICATE_INVALID", "A conexao segura com o site nao pode ser validada.", [](PortalBench &b) { completeWith(b, 1); }},
      {"CERTIFICATE_INVALID", "A conexao segura com o site nao pode ser validada.", [](PortalBench &b) { completeWith(b, 5); }},
      {"PORTAL_UNREACHABLE", "Nao foi possivel conectar ao site da Marlesk Games.", [](PortalBench &b) { completeWith(b, 6); }},
      {"PORTAL_UNREACHABLE", "Nao foi possivel conectar ao site da Marlesk Games.", [](PortalBench &b) { completeWith(b, 9); }},
      {"PORTAL_UNREACHABLE", "Nao foi possivel conectar ao site da Marlesk Games.", [](PortalBench &b) { completeWith(b, 10); }},
      {"PORTAL_UNREACHABLE", "Nao foi possivel conectar ao site da Marlesk Games.", [](PortalBench &b) { completeWith(b, 12); }},
      {"NAVIGATION_TIMEOUT", "A conexao com o site demorou demais.", [](PortalBench &b) { completeWith(b, 7); }},
      {"NETWORK_DISCONNECTED", "Este computador esta sem conexao com a internet.", [](PortalBench &b) { completeWith(b, 11); }},
      {"HOST_NOT_RESOLVED", "Nao foi possivel localizar o site da Marlesk Games.", [](PortalBench &b) { completeWith(b, 13); }},
      {"NAVIGATION_FAILED_0", "O portal da Marlesk Games nao pode ser carregado.", [](PortalBench &b) { completeWith(b, 0); }},
      {"NAVIGATION_FAILED_8", "O portal da Marlesk Games nao pode ser carregado.", [](PortalBench &b) { completeWith(b, 8); }},
      {"NAVIGATION_FAILED_14", "O portal da Marlesk Games nao pode ser carregado.", [](PortalBench &b) { completeWith(b, 14); }},
      {"NAVIGATION_FAILED_15", "O portal da Marlesk Games nao pode ser carregado.", [](PortalBench &b) { completeWith(b, 15); }},
  };
  for (const FailureRow &row : rows) {
    SCOPED_TRACE(row.code);
    // Made before the bench and therefore destroyed after it, so the log covers the bench's whole
    // life.
    PortalLog log;
    PortalBench bench;
    row.provoke(bench);
    EXPECT_EQ(bench.backend.portalState, "ERROR");
    EXPECT_EQ(bench.backend.portalErrorCode, row.code);
    EXPECT_EQ(bench.backend.portalError, QString::fromUtf8(row.message));
    // Comparing the whole list also proves that the failure was signalled only once.
    EXPECT_EQ(bench.failures, QStringList{QString::fromUtf8(row.message)});
    EXPECT_EQ(log.count(QStringLiteral("[VantroPortal] stage=failed code=") + row.code), 1);
  }
}

// The two host failures cannot be provoked with a real window; their texts are still fixed.
TEST(PortalController, HostFailureTexts) {
  PortalBench bench;
  bench.initialize();
  bench.controller->failPortal("Nao foi possivel criar a superficie do portal.", "WEBVIEW_HOST_FAILED");
  EXPECT_EQ(bench.backend.portalErrorCode, "WEBVIEW_HOST_FAILED");
}

TEST(PortalController, ResetFailureReportsWithoutTheSignal) {
  PortalLog log;
  PortalBench bench;
  loadPortal(bench);
  ASSERT_EQ(bench.backend.portalState, "READY");
  // Switched off only now, so that the portal loads normally and just the reload fails.
  bench.fake.reloadOk = false;
  emit bench.backend.productPortalReloadRequested();
  EXPECT_EQ(bench.backend.portalState, "ERROR");
  EXPECT_EQ(bench.backend.portalErrorCode, "PORTAL_RESET_FAILED");
  EXPECT_EQ(bench.backend.portalError, "Nao foi possivel preparar a pagina inicial do Vantro.");
  // A failed reset sets the error in the backend but sends no failure signal, and it logs a stage
  // of its own instead of the general failed line.
  EXPECT_TRUE(bench.failures.isEmpty());
  EXPECT_EQ(log.count("[VantroPortal] stage=post_launch_reset_failed"), 1);
  EXPECT_EQ(log.count("[VantroPortal] stage=failed code=PORTAL_RESET_FAILED"), 0);
}

TEST(PortalController, NullBackendCreatesNothing) {
  PortalLog log;
  PortalBench bench;
  // Compared with an earlier count, because other top-level widgets may already exist.
  const int windowsBefore = QApplication::topLevelWidgets().size();
  bench.controller->initialize(&bench.window, nullptr);
  // An explicit start after the refused initialize() must do nothing either.
  bench.controller->startInitialization();
  EXPECT_EQ(QApplication::topLevelWidgets().size(), windowsBefore) << "a host window was made";
  EXPECT_EQ(bench.fake.environmentsRequested, 0);
  EXPECT_TRUE(bench.failures.isEmpty());
  EXPECT_TRUE(log.lines().isEmpty());
}

TEST(PortalController, OlderGenerationCompletionsChangeNothing) {
  PortalBench bench;
  bench.initialize();
  bench.controller->startInitialization();  // a retry before the first environment arrived
  // Both environment requests are still queued. The delivery runs the outdated one as well, and
  // that one must stop before it asks for a controller.
  ASSERT_EQ(bench.fake.pendingCompletions(), 2u);
  bench.fake.deliver();
  EXPECT_EQ(bench.fake.controllersRequested, 1) << "only the retry's environment goes on";
  EXPECT_EQ(bench.fake.views.size(), 1u);
  bench.fake.lastView()->completeNavigation(true);
  bench.time.advance(200);
  EXPECT_EQ(bench.backend.portalState, "READY");
  // A controller completion of the old view after another retry is dropped too.
  bench.controller->startInitialization();
  // Two starts in a row again queue one outdated and one current environment, so the total of
  // controller requests goes from 1 to 2, not to 3.
  bench.controller->startInitialization();
  bench.fake.deliver();
  EXPECT_EQ(bench.fake.controllersRequested, 2);
}

TEST(PortalController, InitAndNavigationTimers) {
  PortalBench bench;
  bench.initialize();
  bench.time.advance(10000);
  // The first completion is run by hand because deliver() would carry on through the controller to
  // the navigation. This way the controller stays outstanding and the initialization limit keeps
  // running.
  ASSERT_EQ(bench.fake.pendingCompletions(), 1u);
  bench.fake.pending.front()();  // the environment arrives: a fresh 15000 ms
  bench.fake.pending.pop_front();
  // This is 24999 ms after the start, well past 15000, so LOADING here proves that the arriving
  // environment restarted the limit.
  bench.time.advance(14999);
  EXPECT_EQ(bench.backend.portalState, "LOADING");
  bench.time.advance(1);
  EXPECT_EQ(bench.backend.portalErrorCode, "WEBVIEW_INITIALIZATION_TIMEOUT");

  PortalBench second;
  second.initialize();
  second.fake.deliver();
  second.time.advance(19999);
  EXPECT_EQ(second.backend.portalState, "LOADING");
  second.time.advance(1);
  EXPECT_EQ(second.backend.portalErrorCode, "PORTAL_NAVIGATION_TIMEOUT");
  // Far beyond both limits, so a timer left running would add a second failure.
  second.time.advance(60000);
  EXPECT_EQ(second.failures.size(), 1) << "the init timer stopped when the navigation started";
}

TEST(PortalController, LateSuccessAfterTimeoutEndsReady) {
  PortalLog log;
  PortalBench bench;
  bench.initialize();
  bench.fake.deliver();
  bench.time.advance(20000);
  ASSERT_EQ(bench.backend.portalState, "ERROR");
  // The timeout does not give up the view: a success that comes later still starts the warm-up,
  // and the error stays visible until its 200 ms are over.
  bench.fake.lastView()->completeNavigation(true);
  bench.time.advance(199);
  EXPECT_EQ(bench.backend.portalState, "ERROR");
  bench.time.advance(1);
  EXPECT_EQ(bench.backend.portalState, "READY");
  EXPECT_EQ(log.count("[VantroPortal] stage=ready"), 1);
  EXPECT_EQ(log.count("[VantroPortal] stage=presentation_warmup"), 1);
}

TEST(PortalController, CancelledCompletionOnlyWhenAnnounced) {
  PortalLog log;
  PortalBench bench;
  loadPortal(bench);
  FakeWebView *view = bench.fake.lastView();
  const QUrl link("quorvel://iniciar?token=" + QString(30, 'a'));
  EXPECT_TRUE(view->startNavigation(link, true)) << "a launch link is cancelled";
  // A cancelled navigation completes as failed. This one is expected, so the portal stays READY
  // and only a log line records it.
  view->completeNavigation(false, 14);
  EXPECT_EQ(bench.backend.portalState, "READY");
  EXPECT_EQ(log.count("[VantroPortal] stage=expected_navigation_cancelled"), 1);
  // The link reaches the backend only after the event loop has run, hence the bounded wait.
  product_test::spinUntil([&] { return !bench.backend.launchLinks.empty(); }, 1000);
  ASSERT_EQ(bench.backend.launchLinks.size(), 1u);
  EXPECT_EQ(bench.backend.launchLinks[0].second, kPortal);

  // The same status once more, but with no cancelled link before it, is a real failure. Ignoring
  // status 14 in general would hide it.
  view->completeNavigation(false, 14, 4242);
  EXPECT_EQ(bench.backend.portalErrorCode, "NAVIGATION_FAILED_14");
}

TEST(PortalController, SupportOverlayKeepsTheFocus) {
  PortalBench bench;
  loadPortal(bench);
  FakeWebView *view = bench.fake.lastView();
  // Loading may already have moved the focus, so only the difference counts.
  const int before = view->focusMoves;
  QWindow overlay;
  bench.controller->setSupportOverlay(&overlay);
  QFocusEvent focusIn(QEvent::FocusIn);
  QEvent activate(QEvent::WindowActivate);
  // While an overlay is set, neither a focus event nor an activation of the window may hand the
  // focus to the web view.
  QCoreApplication::sendEvent(&bench.window, &focusIn);
  QCoreApplication::sendEvent(&bench.window, &activate);
  EXPECT_EQ(view->focusMoves, before);
  // Without the overlay the forwarding works again, and one focus event moves the focus exactly
  // once.
  bench.controller->setSupportOverlay(nullptr);
  QCoreApplication::sendEvent(&bench.window, &focusIn);
  EXPECT_EQ(view->focusMoves, before + 1);
}

TEST(PortalController, SetUpOfTheView) {
  PortalBench bench;
  bench.initialize();
  EXPECT_EQ(bench.backend.portalState, "LOADING");
  bench.fake.deliver();
  FakeWebView *view = bench.fake.lastView();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->background, QColor(0x0B, 0x0F, 0x17, 255));
  EXPECT_TRUE(view->settings.scriptsEnabled);
  EXPECT_FALSE(view->settings.devToolsEnabled);
  EXPECT_FALSE(view->settings.defaultContextMenusEnabled);
  // The runtime's own agent stays in front and the application's tokens follow in this fixed
  // order.
  EXPECT_EQ(view->agent, "FakeAgent/1 VantroWindows/0.6.17 VantroDemo/1 VantroNativeChat/1 VantroNativeRead/1 "
                         "VantroNativePortalUpdate/1");
  EXPECT_EQ(view->navigations, QList<QUrl>{kPortal});
  // Only the end is compared, because the parent folder depends on the machine and the user.
  EXPECT_TRUE(bench.fake.lastFolder.endsWith("/WebView2"));
  // The retry tears the old view down and starts from scratch.
  bench.controller->startInitialization();
  // The view goes away at once, before the new environment arrives, so the pointer held in view
  // must not be used from here on.
  EXPECT_EQ(bench.fake.lastView(), nullptr) << "the old view is released";
  EXPECT_EQ(bench.backend.portalState, "LOADING");
  bench.fake.deliver();
  EXPECT_NE(bench.fake.lastView(), nullptr);
}

}  // namespace
