// The portal's navigation rules, keys, page contract, chat bridge, session panel and tips on
// the scripted web view fake.
#include "productportalcontroller.h"
#include "productportalkeys.h"
#include "productportalupdatescript.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QWidget>
#include <QSignalSpy>

#include "gui/product/portal_fixture.h"

namespace {

using product_test::PortalBench;
using product_test::PortalLog;
using product_test::spinFor;
using product_test::spinUntil;
using Kind = platform::WebKeyEvent::Kind;
using Signal = ProductPortalKeySignal;

// Has to equal the address the bench's backend starts with: most tests leave portalUrl alone and
// compare pages and navigations with this value.
const QUrl kPortal("https://portal.vantro.invalid/vantro");
// Nothing lives at this address, so it must not be dereferenced. The tests need it only to be
// non-null, which the controller takes as a running stream.
StreamSession *const kStream = reinterpret_cast<StreamSession *>(0x1);

// The order matters: initialize() asks for a view, deliver() hands it over, and only then does
// lastView() return the one whose load can be completed. The 200 ms on the bench's clock bring the
// portal to READY.
void loadPortal(PortalBench &bench) {
  bench.initialize();
  bench.fake.deliver();
  bench.fake.lastView()->completeNavigation(true);
  bench.time.advance(200);
}

// Calls the key function directly, with no view or controller, so each row is one key event and
// its full expected answer.
TEST(PortalKeys, TableOfTheThreeRules) {
  struct Row {
    Kind kind;
    int key;
    // In the order of the function's arguments. The last row, with alt and ctrl true and shift
    // false, is therefore Ctrl+Alt+Right.
    bool wasDown, alt, shift, ctrl;
    // True means the page does not get the key. It is independent of signal: F3 is suppressed and
    // signals nothing, and a held F5 stays suppressed though its signal is gone.
    bool suppress;
    Signal signal;
  };
  // Modifiers change the result in both directions. Plain F4 is taken as a portal key, while
  // Alt+F4 and Ctrl+F4 pass through; F5 stays suppressed with Alt, Shift or Ctrl but signals only
  // when pressed alone. With Ctrl, 0 is suppressed and 1 is not.
  const std::vector<Row> rows = {
      {Kind::KeyDown, Qt::Key_F4, false, false, false, false, true, Signal::InputProfile0},
      {Kind::KeyDown, Qt::Key_F5, false, false, false, false, true, Signal::InputProfile1},
      {Kind::KeyDown, Qt::Key_F5, true, false, false, false, true, Signal::None},  // held: no repeat
      {Kind::KeyUp, Qt::Key_F5, false, false, false, false, true, Signal::None},
      {Kind::SystemKeyDown, Qt::Key_F8, false, false, false, false, true, Signal::InputProfile4},
      {Kind::KeyDown, Qt::Key_F9, false, false, false, false, true, Signal::KeyboardMapping},
      {Kind::KeyDown, Qt::Key_F10, false, false, false, false, true, Signal::Settings},
      {Kind::KeyDown, Qt::Key_F11, false, false, false, false, true, Signal::FullscreenToggle},
      {Kind::KeyDown, Qt::Key_F12, false, false, false, false, true, Signal::Chat},
      {Kind::KeyDown, Qt::Key_F1, false, false, false, false, false, Signal::None},
      {Kind::KeyDown, Qt::Key_F3, false, false, false, false, true, Signal::None},
      {Kind::KeyDown, Qt::Key_Refresh, false, false, false, false, true, Signal::None},
      {Kind::KeyDown, Qt::Key_Back, false, false, false, false, true, Signal::None},
      {Kind::SystemKeyDown, Qt::Key_F5, false, true, false, false, true, Signal::None},
      {Kind::SystemKeyDown, Qt::Key_F4, false, true, false, false, false, Signal::None},   // Alt+F4
      {Kind::SystemKeyDown, Qt::Key_F11, false, true, false, false, false, Signal::None},  // Alt+F11
      {Kind::SystemKeyDown, Qt::Key_Left, false, true, false, false, true, Signal::None},
      {Kind::SystemKeyDown, Qt::Key_Home, false, true, false, false, true, Signal::None},
      {Kind::KeyDown, Qt::Key_Home, false, false, false, false, false, Signal::None},
      {Kind::KeyDown, Qt::Key_F5, false, false, true, false, true, Signal::None},  // Shift+F5
      {Kind::KeyDown, Qt::Key_F5, false, false, false, true, true, Signal::None},  // Ctrl+F5
      {Kind::KeyDown, Qt::Key_F4, false, false, false, true, false, Signal::None},  // Ctrl+F4
      {Kind::KeyDown, Qt::Key_F, false, false, false, true, true, Signal::None},
      {Kind::KeyDown, Qt::Key_R, false, false, false, true, true, Signal::None},
      {Kind::KeyDown, Qt::Key_0, false, false, false, true, true, Signal::None},
      {Kind::KeyDown, Qt::Key_Minus, false, false, false, true, true, Signal::None},
      {Kind::KeyDown, Qt::Key_C, false, false, false, true, false, Signal::None},
      {Kind::KeyDown, Qt::Key_V, false, false, false, true, false, Signal::None},
      {Kind::KeyDown, Qt::Key_A, false, false, false, true, false, Signal::None},
      {Kind::KeyDown, Qt::Key_1, false, false, false, true, false, Signal::None},
      {Kind::KeyDown, Qt::Key_F, false, false, true, false, false, Signal::None},  // Shift+F
      {Kind::SystemKeyDown, Qt::Key_Right, false, true, false, true, true, Signal::None},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports all wrong rows. The index
  // counts from 0: row 2 is the held F5.
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row &r = rows[i];
    const ProductPortalKeyAction a = productPortalKeyAction(r.kind, r.key, r.wasDown, r.alt, r.shift, r.ctrl);
    EXPECT_EQ(a.suppress, r.suppress) << "row " << i;
    EXPECT_EQ(a.signal, r.signal) << "row " << i;
  }
}

TEST(PortalUpdateDocument, ProductAreaOfThePortalOnly) {
  EXPECT_TRUE(IsProductUpdatePortalDocument(QUrl("https://portal.vantro.invalid/vantro/x"), kPortal));
  EXPECT_TRUE(IsProductUpdatePortalDocument(QUrl("https://portal.vantro.invalid/vantro"), kPortal));
  // The path has to end after the product name or go on with a slash; a plain prefix comparison
  // would accept this one.
  EXPECT_FALSE(IsProductUpdatePortalDocument(QUrl("https://portal.vantro.invalid/vantrox"), kPortal));
  EXPECT_FALSE(IsProductUpdatePortalDocument(QUrl("https://u@portal.vantro.invalid/vantro"), kPortal));
  EXPECT_FALSE(IsProductUpdatePortalDocument(QUrl("https://portal.vantro.invalid:444/vantro"), kPortal));
  EXPECT_FALSE(IsProductUpdatePortalDocument(QUrl("http://portal.vantro.invalid/vantro"), kPortal));
  // Document and portal are identical here, yet the answer is false: a portal address without
  // https does not qualify.
  EXPECT_FALSE(IsProductUpdatePortalDocument(QUrl("http://a/vantro"), QUrl("http://a/vantro")));
}

TEST(PortalUpdateDocument, ScriptIsGuardedByTheOrigin) {
  product_test::sessionApp();
  const QString script = ProductPortalUpdateScript(kPortal, true);
  ASSERT_FALSE(script.isEmpty()) << "the badge resource is compiled in";
  // Reading element 0 of a one-element JSON array gives a string literal that JSON has already
  // quoted and escaped. The origin test runs inside the page, so the script does nothing if the
  // view has moved elsewhere by then.
  EXPECT_TRUE(script.startsWith("if (location.origin === ([\"https://portal.vantro.invalid\"])[0]) { ("));
  // The two trailing arguments are whether an update is available and the version to show. False
  // still yields a script, as the next check shows, so a badge already on the page can be taken
  // away.
  EXPECT_TRUE(script.endsWith(")(true, ([\"0.6.17\"])[0]); }"));
  EXPECT_TRUE(ProductPortalUpdateScript(kPortal, false).contains(")(false, "));
}

// Every test starts with a loaded, READY portal and empty script lists, on a bench of its own.
class PortalPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loadPortal(bench);
    // The update badge ran after the load; the tests count their own scripts.
    view()->scripts.clear();
    // Cleared together with scripts, because the tests pair them by index: scriptDone[0] answers
    // scripts[0].
    view()->scriptDone.clear();
  }
  // Asks the fake each time, since a retry creates a new view and a kept pointer would still mean
  // the old one.
  FakeWebView *view() { return bench.fake.lastView(); }
  PortalBench bench;
};

TEST_F(PortalPageTest, LaunchLinkCarriesTheLastLoadedPortalPage) {
  PortalLog log;
  const QUrl link("quorvel://iniciar?token=" + QString(24, 'x'));
  // startNavigation() returns true when the controller cancels the navigation. Its second argument
  // tells a user's click from a script, and the optional third marks a redirect.
  EXPECT_TRUE(view()->startNavigation(link, true));
  EXPECT_TRUE(bench.backend.launchLinks.empty()) << "handed over on a later loop turn";
  spinUntil([&] { return !bench.backend.launchLinks.empty(); }, 1000);
  ASSERT_EQ(bench.backend.launchLinks.size(), 1u);
  EXPECT_EQ(bench.backend.launchLinks[0].first, link);
  EXPECT_EQ(bench.backend.launchLinks[0].second, kPortal);
  // A cancelled navigation still ends with a failed completion. The controller has to recognise it
  // as its own doing and log it as expected instead of reporting a load failure.
  view()->completeNavigation(false, 14);
  EXPECT_EQ(log.count("[VantroPortal] stage=expected_navigation_cancelled"), 1);

  // A page of another origin loads: its links carry it; one followed before the next page
  // finished loading still carries it.
  const QUrl other("https://other.invalid/page");
  // The page sent with a link changes when a load completes, not when it starts. Here other
  // completes and third only starts, so the link that follows is reported with other.
  EXPECT_FALSE(view()->startNavigation(other, true));
  view()->current = other;
  view()->completeNavigation(true);
  EXPECT_FALSE(view()->startNavigation(QUrl("https://third.invalid/"), true));
  view()->startNavigation(link, true);
  spinUntil([&] { return bench.backend.launchLinks.size() == 2; }, 1000);
  ASSERT_EQ(bench.backend.launchLinks.size(), 2u);
  EXPECT_EQ(bench.backend.launchLinks[1].second, other);
}

TEST_F(PortalPageTest, UpdateLinkOnlyFromARealClickOnThePortal) {
  const QUrl update("https://portal.vantro.invalid/vantro/atualizar");
  // The fake does not move current by itself, and the update link counts only when the page it was
  // clicked on belongs to the portal.
  view()->current = kPortal;
  EXPECT_TRUE(view()->startNavigation(update, false)) << "a script navigation is cancelled";
  EXPECT_TRUE(view()->startNavigation(update, true, true)) << "a redirect is cancelled";
  // Requests are handed over on a later loop turn, so the zero below means something only after
  // the loop has run.
  spinFor(20);
  EXPECT_EQ(bench.backend.updateRequests, 0);
  EXPECT_TRUE(view()->startNavigation(update, true));
  spinUntil([&] { return bench.backend.updateRequests == 1; }, 1000);
  EXPECT_EQ(bench.backend.updateRequests, 1);
  EXPECT_FALSE(view()->startNavigation(QUrl("https://portal.vantro.invalid/vantro/atualizar?x=1"), true))
      << "with a query it is an ordinary portal navigation";
  // LOADING confirms that the address with a query was let through and treated as a normal page
  // load.
  EXPECT_EQ(bench.backend.portalState, "LOADING");
}

TEST_F(PortalPageTest, OtherSchemesAreCancelledAndWebOnesLoad) {
  for (const char *url : {"mailto:a@b.invalid", "file:///etc/passwd", "steam://run/1", "javascript:alert(1)"}) {
    EXPECT_TRUE(view()->startNavigation(QUrl(url), true)) << url;
    // Plays the failed completion that follows each cancellation, so the READY check covers both
    // the cancel and its aftermath.
    view()->completeNavigation(false, 14);
  }
  EXPECT_EQ(bench.backend.portalState, "READY") << "their cancelled completions are only logged";
  for (const char *url : {"about:blank", "data:text/html,x"}) {
    EXPECT_FALSE(view()->startNavigation(QUrl(url), true)) << url;
  }
  EXPECT_EQ(bench.backend.portalState, "READY") << "no loading state for a blank page";
}

TEST_F(PortalPageTest, PortalKeysOnlyWhileShownInFull) {
  QSignalSpy profiles(bench.controller.get(), &ProductPortalController::inputProfileRequested);
  QSignalSpy chat(bench.controller.get(), &ProductPortalController::chatRequested);
  // Returns what the key handler answers: true when the key is kept from the page. Alt turns the
  // event into a SystemKeyDown, the kind the key table uses for its Alt rows.
  auto press = [&](int key, Qt::KeyboardModifiers mods = Qt::NoModifier, bool repeat = false) {
    platform::WebKeyEvent e;
    e.kind = mods & Qt::AltModifier ? Kind::SystemKeyDown : Kind::KeyDown;
    e.key = key;
    e.wasDown = repeat;
    e.modifiers = mods;
    return view()->keyHandler(e);
  };
  EXPECT_TRUE(press(Qt::Key_F5));
  // The repeat is suppressed as well but adds no signal, so the two presses end in one profile
  // request.
  EXPECT_TRUE(press(Qt::Key_F5, Qt::NoModifier, true));
  EXPECT_EQ(profiles.size(), 0) << "signals come on the next loop turn";
  spinFor(20);
  ASSERT_EQ(profiles.size(), 1);
  EXPECT_EQ(profiles.at(0).at(0).toInt(), 1);
  EXPECT_TRUE(press(Qt::Key_F12));
  spinFor(20);
  EXPECT_EQ(chat.size(), 1);
  // A stream runs and the portal is wanted only for tips: no key is handled.
  bench.backend.setSession(kStream);
  // False leaves the key alone. A running stream means the portal is no longer shown in full, so
  // F5 and F12 are not portal keys here, though both were a moment ago.
  EXPECT_FALSE(press(Qt::Key_F5));
  EXPECT_FALSE(press(Qt::Key_F12));
  bench.backend.setSession(nullptr);
}

TEST_F(PortalPageTest, LaunchProgressIsPostedWhileLoading) {
  // The spaces around the text are there to be trimmed; the expected message below has none.
  bench.backend.launchStatusText = "  Preparando o console  ";
  emit bench.backend.productLaunchStatusTextChanged();
  EXPECT_TRUE(view()->messages.isEmpty()) << "no launch is loading";
  bench.backend.launchLoading = true;
  emit bench.backend.productLaunchStatusTextChanged();
  ASSERT_EQ(view()->messages.size(), 1);
  EXPECT_EQ(view()->messages[0], R"({"message":"Preparando o console","type":"vantro.launch-progress","version":1})");
  // Neither text is posted: one is a character too long, the other is empty once trimmed.
  for (const QString &text : {QString(181, 'a'), QString("   \t ")}) {
    bench.backend.launchStatusText = text;
    emit bench.backend.productLaunchStatusTextChanged();
  }
  // Exactly the longest text that is still posted. With the first message that makes two, so the
  // pair above added none.
  bench.backend.launchStatusText = QString(180, 'b');
  emit bench.backend.productLaunchStatusTextChanged();
  EXPECT_EQ(view()->messages.size(), 2);
}

TEST_F(PortalPageTest, ChatBridgeScriptsAndTheirAnswers) {
  // A different page of the same origin: the chat bridge compares origins and not paths.
  view()->current = QUrl("https://portal.vantro.invalid/vantro/suporte");
  QJsonObject got;
  int calls = 0;
  bench.controller->requestChat(QJsonObject{{"operation", "history"}, {"id", "r1"}}, [&](const QJsonObject &r) {
    got = r;
    ++calls;
  });
  ASSERT_EQ(view()->scripts.size(), 1);
  // The origin is checked again inside the script, because the page may change between the call
  // and its execution; null then comes back instead of an answer. With ?. a page without the chat
  // object gives undefined, and === true turns that into false.
  EXPECT_EQ(view()->scripts[0].toStdString(), R"(location.origin === (["https://portal.vantro.invalid"])[0] ? )"
                                R"((({accepted:window.vantroNativeChat?.request({"id":"r1","operation":"history"})===true})) : null)");
  view()->scriptDone[0](true, R"({"accepted":true})");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(got.value("accepted").toBool());

  bench.controller->requestChat(QJsonObject{{"id", "r1"}}, [&](const QJsonObject &r) { got = r; });
  EXPECT_TRUE(view()->scripts[1].contains("(window.vantroNativeChat?.poll(({\"id\":\"r1\"}).id) ?? null)"));
  view()->scriptDone[1](true, R"({"messages":[1,2]})");
  EXPECT_EQ(got.value("messages").toArray().size(), 2);
  // Not an object: empty.
  bench.controller->runChatScript("1", [&](const QJsonObject &r) { got = r; });
  view()->scriptDone[2](true, "42");
  EXPECT_TRUE(got.isEmpty());

  // Another origin: no script, an empty answer on the next turn.
  view()->current = QUrl("https://other.invalid/vantro");
  calls = 0;
  // The answer is known at once but still comes through the event loop, so the callback does not
  // run inside requestChat(). The script count stays at 3 from the calls above.
  bench.controller->requestChat(QJsonObject{{"operation", "read"}}, [&](const QJsonObject &r) {
    got = r;
    ++calls;
  });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(view()->scripts.size(), 3);
  spinUntil([&] { return calls == 1; }, 1000);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(got.isEmpty());
}

TEST_F(PortalPageTest, ChatAnswerAfterARetryIsEmptyAndNoneAfterDestruction) {
  view()->current = kPortal;
  // Filled beforehand, so an empty object afterwards proves that the callback wrote to it.
  QJsonObject got{{"x", 1}};
  int calls = 0;
  bench.controller->requestChat(QJsonObject{{"operation", "history"}}, [&](const QJsonObject &r) {
    got = r;
    ++calls;
  });
  // Copied, because the retry replaces the view that holds the list.
  auto done = view()->scriptDone[0];
  bench.controller->startInitialization();
  // The old view's script succeeds after the retry. The caller still gets exactly one callback,
  // but the content is dropped because it came from a page that is gone.
  done(true, R"({"accepted":true})");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(got.isEmpty()) << "the view was recreated meanwhile";

  bench.fake.deliver();
  FakeWebView *fresh = bench.fake.lastView();
  fresh->current = kPortal;
  bench.controller->requestChat(QJsonObject{{"operation", "history"}}, [&](const QJsonObject &) { ++calls; });
  // Kept past the controller's end to play a script that finishes too late. Its callback must
  // notice that the controller is gone and touch nothing of it.
  auto pending = fresh->scriptDone[0];
  bench.controller.reset();
  pending(true, R"({"accepted":true})");
  spinFor(20);
  EXPECT_EQ(calls, 1) << "no callback after the controller is gone";
}

TEST_F(PortalPageTest, PortalAddressWithTheDefaultPortNeverMatches) {
  // QUrl keeps the explicit :443, while a page's origin leaves the default port out, so the two
  // are not equal even though they name the same server. The chat bridge then runs no script and
  // answers with an empty object.
  bench.backend.portalUrl = QUrl("https://portal.vantro.invalid:443/vantro");
  view()->current = QUrl("https://portal.vantro.invalid/vantro");
  QJsonObject got{{"x", 1}};
  bench.controller->requestChat(QJsonObject{{"operation", "history"}}, [&](const QJsonObject &r) { got = r; });
  spinFor(20);
  EXPECT_TRUE(got.isEmpty());
  EXPECT_TRUE(view()->scripts.isEmpty());
}

TEST_F(PortalPageTest, SessionPanelOpensGrowsAndCloses) {
  const QUrl panel("https://portal.vantro.invalid/painel/prorrogacao?session=abc");
  // Sent before any session is set; the check is that the view was not navigated to the panel.
  emit bench.backend.productSessionPortalRequested(panel);
  EXPECT_NE(view()->navigations.back(), panel) << "no stream: the request is dropped";

  bench.backend.setSession(kStream);
  emit bench.backend.productSessionPortalRequested(panel);
  ASSERT_EQ(view()->navigations.back(), panel);
  view()->current = panel;
  view()->completeNavigation(true);
  QWidget *host = nullptr;
  // The host window is found among the visible top-level widgets by its size alone, so no other
  // visible one may measure 300 x 68.
  for (QWidget *w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && w->geometry().size() == QSize(300, 68)) host = w;
  }
  ASSERT_NE(host, nullptr) << "the host shows the panel at 300 x 68";
  // Taken after the panel's own navigation, so any later growth would come from the new-window
  // request.
  const int navigations = view()->navigations.size();
  view()->handlers.newWindowRequested(QUrl("https://portal.vantro.invalid/vantro/outra"));
  spinFor(20);
  EXPECT_EQ(view()->navigations.size(), navigations) << "the panel opens no new window";
  const QRect client = bench.window.geometry();
  // Centred across, and a fifth of the free height down: in a 1000 x 600 client area that is x =
  // 700 / 2 = 350 and y = 532 / 5 = 106, rounded down.
  EXPECT_EQ(host->geometry().topLeft(), client.topLeft() + QPoint((1000 - 300) / 2, (600 - 68) / 5));
  EXPECT_EQ(bench.backend.portalState, "READY") << "the panel reports nothing";

  // Only the value 1 expands the panel; "true" leaves it at 68 high.
  view()->current = QUrl("https://portal.vantro.invalid/painel/prorrogacao?session=abc&expanded=true");
  // Assigning current on the fake notifies nobody, so the test calls the handler itself.
  view()->handlers.sourceChanged();
  EXPECT_EQ(host->geometry().size(), QSize(300, 68));
  view()->current = QUrl("https://portal.vantro.invalid/painel/prorrogacao?session=abc&expanded=1");
  view()->handlers.sourceChanged();
  EXPECT_EQ(host->geometry().size(), QSize(300, 294));

  // A link to another session value closes the panel and reloads the home page.
  const int reloads = view()->reloads;
  // The navigation is cancelled at once, but the panel closes on a later loop turn, hence the wait
  // for the reload.
  EXPECT_TRUE(view()->startNavigation(QUrl("https://portal.vantro.invalid/painel/prorrogacao?session=xyz"), true));
  EXPECT_TRUE(spinUntil([&] { return view()->reloads == reloads + 1; }, 1000)) << "the home page reloads";
}

TEST_F(PortalPageTest, StreamEndClosesThePanelAndARetryClearsIt) {
  const QUrl panel("https://portal.vantro.invalid/painel/prorrogacao?session=abc");
  bench.backend.setSession(kStream);
  emit bench.backend.productSessionPortalRequested(panel);
  view()->current = panel;
  view()->completeNavigation(true);
  const int reloads = view()->reloads;
  bench.backend.setSession(nullptr);
  // Checked without running the loop: the end of the stream closes the panel directly, unlike a
  // followed link.
  EXPECT_EQ(view()->reloads, reloads + 1) << "the home page reloads";

  // Opens the panel a second time, so the retry below starts while it is showing.
  bench.backend.setSession(kStream);
  emit bench.backend.productSessionPortalRequested(panel);
  view()->current = panel;
  view()->completeNavigation(true);
  bench.controller->startInitialization();
  bench.fake.deliver();
  // Covers the panel at its old place as well as the full portal, since any visible widget
  // overlapping the window fails.
  for (QWidget *w : QApplication::topLevelWidgets()) {
    EXPECT_FALSE(w->isVisible() && w->geometry().intersects(bench.window.geometry()))
        << "nothing shows before the new page loaded";
  }
  // The new view starts at the home page: the retry has forgotten the panel's address.
  EXPECT_EQ(bench.fake.lastView()->navigations.back(), kPortal);
}

TEST_F(PortalPageTest, PanelRequestWhilePortalWantedChangesNothing) {
  // A stream exists, but a launch is loading: the full portal is wanted.
  bench.backend.setSession(kStream);
  // The loading launch outranks the stream, so the view is in use for the full portal and the
  // panel may not take it over.
  bench.backend.setLaunchLoading(true);
  const int before = view()->navigations.size();
  emit bench.backend.productSessionPortalRequested(QUrl("https://portal.vantro.invalid/painel/prorrogacao?session=a"));
  EXPECT_EQ(view()->navigations.size(), before);
  bench.backend.setLaunchLoading(false);
}

TEST_F(PortalPageTest, DesktopTipsOpenPollAndClose) {
  view()->current = kPortal;
  bench.backend.setSession(kStream);
  bench.backend.setLaunchLoading(true);
  // Refused outright and not kept for later: the tips have to be asked for again once the launch
  // is over.
  bench.controller->openDesktopTips(true, "Shift+G");
  EXPECT_TRUE(view()->scripts.isEmpty()) << "no tips while a launch loads";
  bench.backend.setLaunchLoading(false);
  bench.controller->openDesktopTips(true, "Shift+G");
  ASSERT_EQ(view()->scripts.size(), 1);
  // The options go into the script as a JSON object, and === true makes a page without the
  // function answer false instead of undefined.
  EXPECT_TRUE(view()->scripts[0].contains(R"(window.vantroDesktopTips?.({"hasController":true,"shortcut":"Shift+G"}) === true)"));
  bench.controller->openDesktopTips(true, "Shift+G");
  EXPECT_EQ(view()->scripts.size(), 1) << "ignored while pending";
  // Until this answer the request is pending and the portal stays hidden; open being true is what
  // brings the portal up.
  view()->scriptDone[0](true, R"({"open":true})");
  bench.controller->openDesktopTips(true, "Shift+G");
  EXPECT_EQ(view()->scripts.size(), 1) << "ignored while open";
  bool coveredFully = false;
  // The full portal is recognised by matching the window's geometry exactly, which the smaller
  // session panel does not.
  for (QWidget *w : QApplication::topLevelWidgets()) coveredFully |= w->isVisible() && w->geometry() == bench.window.geometry();
  EXPECT_TRUE(coveredFully) << "the full portal shows over the stream";
  // While the tips are open the page is asked every 250 ms of bench time whether they still are.
  // The next question is due only after the previous answer, so the test completes each one before
  // advancing.
  bench.time.advance(250);
  ASSERT_EQ(view()->scripts.size(), 2);
  view()->scriptDone[1](true, R"({"open":true})");
  bench.time.advance(250);
  ASSERT_EQ(view()->scripts.size(), 3);
  // The page closed the tips itself; this answer ends the polling and hides the portal again.
  view()->scriptDone[2](true, R"({"open":false})");
  for (QWidget *w : QApplication::topLevelWidgets()) {
    EXPECT_FALSE(w->isVisible() && w->geometry() == bench.window.geometry()) << "hidden again";
  }
  // A page without the function: nothing opens and nothing stays pending.
  bench.controller->openDesktopTips(false, "Shift+G");
  view()->scriptDone[3](true, R"({"open":false})");
  bench.controller->openDesktopTips(false, "Shift+G");
  // One opening, two polls and two more openings make five. The fifth exists only if the refused
  // opening cleared its pending mark.
  EXPECT_EQ(view()->scripts.size(), 5);
}

TEST_F(PortalPageTest, CheckoutWindowGoesToTheDesktopAndOthersStay) {
  // The handler's return value is the decision, and false denies the request.
  EXPECT_FALSE(view()->handlers.permissionRequested()) << "permissions are denied";
  const QUrl checkout("https://pay.checkout-provider.invalid/checkout/1");
  view()->handlers.newWindowRequested(checkout);
  // The same host and path, but the explicit port makes it an ordinary web address instead of a
  // checkout one.
  const QUrl other("https://pay.checkout-provider.invalid:8443/checkout/1");
  view()->handlers.newWindowRequested(other);
  EXPECT_EQ(view()->navigations.back(), other) << "opens inside the view";
  view()->handlers.newWindowRequested(QUrl("mailto:x@y.invalid"));
  // Unchanged, so the mailto window was dropped and not loaded in the view.
  EXPECT_EQ(view()->navigations.back(), other);
}

}  // namespace
