// The portal page contract on the real web engine: real clicks and keys (xdotool), the
// launch link, the portal keys, the update badge, checkout windows, other schemes,
// permissions, the launch-progress message and the chat bridge. The fake portal page logs
// what it sees back to the fake service as requests to "/log".
#include "productportalcontroller.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QJsonArray>
#include <QProcess>
#include <QSignalSpy>
#include <QUrlQuery>

#include <memory>

#include "gui/product/portal_engine_fixture.h"
#include "gui/product/portal_fixture.h"

namespace {

using product_test::near;
using product_test::PortalBench;
using product_test::PortalLog;
using product_test::spinFor;
using product_test::spinUntil;

// Used in both pages and in the launch test's expected URL, so that test can compare the whole
// link and not just its start.
const QString kToken = QString(32, 'T');

// The page: a big launch link at the top left, a checkout opener, the header clock, the page
// functions of the contract, and a logger.
QByteArray portalPage(const QString &checkoutUrl) {
  // The two-argument arg() fills %1 and %2 in one pass, so text inside the checkout address isn't
  // taken for a placeholder. The tests click by position: the boxes are 200 wide and cover y 100
  // to 200, 250 to 350 and 400 to 500, so moving one means changing the points in the tests. The
  // message listener needs window.chrome.webview to exist when this script runs; without it the
  // script stops there and the chat functions after it are not defined.
  return QStringLiteral(
             "<!doctype html><html><head><style>"
             "body{margin:0;background:rgb(20,20,60);color:#fff;font:14px sans-serif}"
             ".vantro-header{position:absolute;left:400px;top:10px;height:40px}"
             "#launch{position:absolute;left:0;top:100px;width:200px;height:100px;background:rgb(200,200,0)}"
             "#checkout{position:absolute;left:0;top:250px;width:200px;height:100px;background:rgb(0,200,200)}"
             "#mail{position:absolute;left:0;top:400px;width:200px;height:100px;background:rgb(200,0,200)}"
             "</style></head><body>"
             "<div class=\"vantro-header\"><span class=\"vantro-clock\">12:00</span></div>"
             "<a id=\"launch\" href=\"quorvel://iniciar?token=%1\">launch</a>"
             "<div id=\"checkout\" onclick=\"window.open('%2')\">checkout</div>"
             "<a id=\"mail\" href=\"mailto:someone@example.invalid\">mail</a>"
             "<script>"
             "function log(k,v){fetch('/log?'+k+'='+encodeURIComponent(v));}"
             "document.addEventListener('keydown',function(e){log('key',(e.ctrlKey?'C-':'')+(e.shiftKey?'S-':'')+e.key);});"
             "window.chrome.webview.addEventListener('message',function(e){log('msg',JSON.stringify(e.data));});"
             "window.vantroNativeChat={request:function(r){log('chat',JSON.stringify(r));return true;},"
             "poll:function(id){return {id:id,messages:[{id:'7',text:'oi'}]};}};"
             "</script></body></html>")
      .arg(kToken, checkoutUrl)
      .toUtf8();
}

// A page whose frames aim at the desktop: iframes with a launch link, a mail address and a
// scheme of our own, one made by script, frames of the portal's site that redirect, refresh and
// post a form to such addresses, and windows opened to them. It logs "frames" when all are out.
QByteArray framesPage() {
  // One arg(kToken) call replaces both %1 marks. The log request waits 1500 ms so the frames and
  // windows have had time to start their navigations before a test looks at the results.
  return QStringLiteral(
             "<!doctype html><html><body style=\"margin:0;background:rgb(20,20,60)\">"
             "<iframe src=\"quorvel://iniciar?token=%1\"></iframe>"
             "<iframe src=\"mailto:frame@example.invalid\"></iframe>"
             "<iframe src=\"vantrotest:frame\"></iframe>"
             "<iframe src=\"/vantro/refresh\"></iframe>"
             "<iframe src=\"/vantro/redirect\"></iframe>"
             "<iframe src=\"/vantro/form\"></iframe>"
             "<script>"
             "var f=document.createElement('iframe');f.src='vantrotest:script';document.body.appendChild(f);"
             "window.open('vantrotest:window');window.open('quorvel://iniciar?token=%1');"
             "setTimeout(function(){fetch('/log?frames=out');},1500);"
             "</script></body></html>")
      .arg(kToken)
      .toUtf8();
}

// QDesktopServices calls its handler by slot name, so this has to be a QObject with a
// moc-generated slot; that is why the .moc file is included at the end.
class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  void open(const QUrl &url) { urls << url; }
};

// False covers a program that can't start, a run longer than 10 seconds and a non-zero exit code.
// DISPLAY is replaced in the child's environment only, so the input goes to the test display and
// not to the one the test was started from.
bool xdotool(const QStringList &args) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", product_test::display());
  p.setProcessEnvironment(env);
  p.start("xdotool", args);
  return p.waitForFinished(10000) && p.exitCode() == 0;
}

// Joins a controller on the real engine to a fake portal service. SetUp prepares both but loads
// nothing: a test first sets the backend fields or frames_ it needs, then calls
// bench_->initialize() and ready().
class PortalEnginePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bench_ = std::make_unique<PortalBench>(platform::qtWebEngineRuntime());
    fake_ = product_test::startFake();
    ASSERT_NE(fake_, nullptr);
    checkout_ = "https://pay.checkout-provider.invalid/checkout/42";
    // The lambda reads frames_ and checkout_ when a request comes in, not when it is installed, so
    // a test may still change them before its first load.
    fake_->set_handler([this](const fakewebapi::Request &request) {
      fakewebapi::Response r;
      r.content_type = "text/html; charset=utf-8";
      // Has to come before the plain portal branch, which matches the same path and would
      // otherwise answer first.
      if (request.path == "/vantro" && frames_) {
        r.body = framesPage().toStdString();
      } else if (request.path == "/vantro" || request.path == "/vantro/outra") {
        r.body = portalPage(QString::fromStdString(checkout_)).toStdString();
      } else if (request.path == "/vantro/refresh") {
        r.body = "<meta http-equiv=\"refresh\" content=\"0;url=vantrotest:refresh\">";
      } else if (request.path == "/vantro/redirect") {
        r.status = 302;
        r.headers.push_back({"Location", "vantrotest:redirect"});
      } else if (request.path == "/vantro/form") {
        // The inline script submits the form as soon as the frame is parsed, so the mailto
        // navigation starts without a click.
        r.body = "<form id=\"f\" method=\"post\" action=\"mailto:form@example.invalid\"><input name=\"a\" "
                 "value=\"b\"></form><script>document.getElementById('f').submit();</script>";
      } else if (request.path == "/log") {
        // The answer needs no body: the recorded request itself is the log entry, and logged()
        // reads it back from the query.
        r.status = 204;
      } else {
        r.status = 404;
      }
      return r;
    });
    // The fake's certificate must be accepted before the first load, or the engine would refuse
    // the page. A failed ASSERT here skips the test body, but TearDown still runs.
    ASSERT_TRUE(product_test::trustCertificate(fake_->ca_file()));
    bench_->backend.portalUrl = QUrl(QString::fromStdString(fake_->base_url()) + "/vantro");
  }
  void TearDown() override {
    // URL handlers are process-wide, so one left behind would affect later tests. All four schemes
    // are cleared whichever test ran; clearing one that was not set does nothing.
    QDesktopServices::unsetUrlHandler("https");
    QDesktopServices::unsetUrlHandler("mailto");
    QDesktopServices::unsetUrlHandler("quorvel");
    QDesktopServices::unsetUrlHandler("vantrotest");
    // The bench goes first, so the portal side is gone before the service it talks to.
    bench_.reset();
    fake_.reset();
  }
  // Two clocks are involved: the wait for the log line and spinFor() take real time, while
  // bench_->time moves only when it is advanced. The 200 ms step is what lets the controller pass
  // from the finished load to READY, so leaving it out makes this return false.
  bool ready(PortalLog &log, int warmups = 1) {
    if (!spinUntil([&] { return log.count("[VantroPortal] stage=presentation_warmup") >= warmups; }, 30000))
      return false;
    bench_->time.advance(200);
    spinFor(300);
    return bench_->backend.portalState == "READY";
  }
  // The page's log entries of one kind, decoded.
  QStringList logged(const QString &kind) {
    // Rebuilt from all requests so far, in order of arrival, so a later call can return more
    // entries but keeps the earlier ones. A request for "/log?key=C-c" adds "C-c" for the kind
    // "key" and nothing for "msg".
    QStringList out;
    for (const auto &request : fake_->requests()) {
      if (request.path != "/log") continue;
      QUrlQuery query(QString::fromStdString(request.query));
      if (query.hasQueryItem(kind)) out << query.queryItemValue(kind, QUrl::FullyDecoded);
    }
    return out;
  }
  // One load is the normal count after ready(); a second would mean the page was reloaded.
  size_t loads() { return fake_->request_count("GET", "/vantro"); }
  // Turns page coordinates into screen coordinates. This holds while the page starts at the corner
  // of the window's client area and one page pixel is one screen pixel.
  QPoint onPage(int x, int y) { return bench_->window.geometry().topLeft() + QPoint(x, y); }
  bool click(QPoint at) {
    return xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())}) && xdotool({"click", "1"});
  }
  // Makes the asynchronous call look synchronous by running the event loop until the callback sets
  // done. With no answer in 5 seconds the result is an empty object, whose missing keys read as
  // false, 0 or an empty string.
  QJsonObject script(const QString &source) {
    QJsonObject result;
    bool done = false;
    bench_->controller->runChatScript(source, [&](const QJsonObject &r) {
      result = r;
      done = true;
    });
    spinUntil([&] { return done; }, 5000);
    return result;
  }

  std::unique_ptr<PortalBench> bench_;
  std::unique_ptr<fakewebapi::FakeWebApi> fake_;
  std::string checkout_;
  // Set it before initialize(), since it decides which page the first request gets.
  bool frames_ = false;
};

TEST_F(PortalEnginePageTest, ClickedLaunchLinkReachesTheBackend) {
  PortalLog log;
  bench_->initialize();
  ASSERT_TRUE(ready(log));
  // The middle of the launch box: half of its 200 width, and 50 below its top at 100.
  ASSERT_TRUE(click(onPage(100, 150)));
  ASSERT_TRUE(spinUntil([&] { return !bench_->backend.launchLinks.empty(); }, 5000));
  EXPECT_EQ(bench_->backend.launchLinks[0].first, QUrl("quorvel://iniciar?token=" + kToken));
  EXPECT_EQ(bench_->backend.launchLinks[0].second, bench_->backend.portalUrl);
  // Gives the completion of the cancelled navigation time to arrive; checking the state at once
  // could miss a change to a failure state.
  spinFor(300);
  EXPECT_EQ(bench_->backend.portalState, "READY") << "the cancelled navigation is no failure";
}

TEST_F(PortalEnginePageTest, PortalKeysAndPageKeys) {
  PortalLog log;
  bench_->initialize();
  ASSERT_TRUE(ready(log));
  QSignalSpy profiles(bench_->controller.get(), &ProductPortalController::inputProfileRequested);
  ASSERT_TRUE(click(onPage(600, 500)));  // focus inside the page, on no link
  spinFor(200);
  // Press and release are sent apart so the key stays down long enough to repeat. The repeats must
  // not add signals, hence the single profile request expected below.
  ASSERT_TRUE(xdotool({"keydown", "F5"}));
  spinFor(800);  // auto-repeat runs meanwhile
  ASSERT_TRUE(xdotool({"keyup", "F5"}));
  for (const char *combo : {"shift+F5", "ctrl+F5", "ctrl+f", "F1", "ctrl+c", "ctrl+v"}) {
    ASSERT_TRUE(xdotool({"key", combo}));
    spinFor(100);
  }
  // Ctrl and Shift fire keydown events of their own, so three entries may be there before the
  // wanted ones. The extra 500 ms lets the rest arrive, and the checks ask whether a key is
  // contained instead of comparing the whole list.
  spinUntil([&] { return logged("key").size() >= 3; }, 5000);
  spinFor(500);
  EXPECT_EQ(profiles.size(), 1);
  // EXPECT_EQ does not end the test, so at(0) needs this guard when no signal came.
  if (!profiles.isEmpty()) {
    EXPECT_EQ(profiles.at(0).at(0).toInt(), 1);
  }
  EXPECT_EQ(loads(), 1u) << "F5 never reloads";
  const QStringList keys = logged("key");
  EXPECT_TRUE(keys.contains("F1")) << keys.join(',').toStdString();
  EXPECT_TRUE(keys.contains("C-c")) << keys.join(',').toStdString();
  EXPECT_TRUE(keys.contains("C-v")) << keys.join(',').toStdString();
  // The page logs each keydown it sees, so a missing entry shows that the key was held back before
  // reaching it.
  EXPECT_FALSE(keys.contains("F5") || keys.contains("S-F5") || keys.contains("C-F5") || keys.contains("C-f"))
      << keys.join(',').toStdString();
}

TEST_F(PortalEnginePageTest, UpdateBadgeShowsAndAskForTheUpdate) {
  PortalLog log;
  // Set before the load, so the badge is due with the first page and needs no change signal.
  bench_->backend.product_update_available = true;
  bench_->initialize();
  ASSERT_TRUE(ready(log));
  // Before any real press: a script navigation to the update link is cancelled without a request.
  script("(location.href='/vantro/atualizar', {})");
  spinFor(800);
  EXPECT_EQ(bench_->backend.updateRequests, 0);
  EXPECT_EQ(bench_->backend.portalState, "READY");
  // The null checks make a missing badge come back as false and zeros instead of a script error.
  // nextSibling === c holds only if the badge stands directly before the clock, with not even a
  // text node between them.
  const QJsonObject placed = script(
      "(function(){var b=document.querySelector('.vantro-update-badge');var c=document.querySelector('.vantro-clock');"
      "var l=document.querySelector('.vantro-version-label');var r=b?b.getBoundingClientRect():null;"
      "return {badge:!!b,beforeClock:!!b&&b.nextSibling===c,label:l?l.textContent:'',x:r?r.x+r.width/2:0,"
      "y:r?r.y+r.height/2:0};})()");
  EXPECT_TRUE(placed.value("badge").toBool());
  EXPECT_TRUE(placed.value("beforeClock").toBool());
  EXPECT_EQ(placed.value("label").toString(), "v0.6.17");
  const QImage shot = product_test::screenshot();
  // toInt() returns 0 for a number with a fraction, so the badge's centre has to fall on whole
  // pixels for this point to be right.
  const QPoint badge = onPage(placed.value("x").toInt(), placed.value("y").toInt());
  EXPECT_TRUE(near(shot.pixel(badge + QPoint(-9, 0)), QColor(0x2f, 0x7c, 0xf6), 60)) << "the badge is drawn";
  ASSERT_TRUE(click(badge));
  EXPECT_TRUE(spinUntil([&] { return bench_->backend.updateRequests == 1; }, 5000));
  spinFor(300);
  // Looks again after the first request was counted, to catch a second one from the same click.
  EXPECT_EQ(bench_->backend.updateRequests, 1);
  EXPECT_EQ(loads(), 1u) << "the update link never loads";

  // The flag is a plain field, so assigning it tells nobody; the signal has to be emitted by hand.
  // The badge must then go from the page that is already loaded.
  bench_->backend.product_update_available = false;
  emit bench_->backend.productUpdateAvailableChanged();
  spinFor(300);
  EXPECT_FALSE(script("({badge:!!document.querySelector('.vantro-update-badge')})").value("badge").toBool());
}

TEST_F(PortalEnginePageTest, CheckoutWindowOpensOutsideAndOtherSchemesNowhere) {
  UrlRecorder https, mail;
  // With a handler set, QDesktopServices::openUrl() calls the recorder instead of starting a
  // program, so the test sees what would have gone to the desktop.
  QDesktopServices::setUrlHandler("https", &https, "open");
  QDesktopServices::setUrlHandler("mailto", &mail, "open");
  PortalLog log;
  bench_->initialize();
  ASSERT_TRUE(ready(log));
  ASSERT_TRUE(click(onPage(100, 300)));
  ASSERT_TRUE(spinUntil([&] { return !https.urls.isEmpty(); }, 5000));
  EXPECT_EQ(https.urls[0], QUrl(QString::fromStdString(checkout_)));
  ASSERT_TRUE(click(onPage(100, 450)));
  // An absence can't be waited for with a condition, so the test allows a fixed second for a wrong
  // call to show up.
  spinFor(1000);
  EXPECT_TRUE(mail.urls.isEmpty()) << "a mailto link reached the desktop";
  EXPECT_EQ(bench_->backend.portalState, "READY");
  const QJsonObject permission = script("(function(){return {p: Notification.permission};})()");
  EXPECT_NE(permission.value("p").toString(), "granted");
}

TEST_F(PortalEnginePageTest, FramesReachNoDesktopHandler) {
  frames_ = true;
  UrlRecorder launch, mail, own;
  QDesktopServices::setUrlHandler("quorvel", &launch, "open");
  QDesktopServices::setUrlHandler("mailto", &mail, "open");
  QDesktopServices::setUrlHandler("vantrotest", &own, "open");
  PortalLog log;
  bench_->initialize();
  ASSERT_TRUE(ready(log));
  ASSERT_TRUE(spinUntil([&] { return !logged("frames").isEmpty(); }, 10000));
  // Shows that the frames were really fetched. Without it the empty recorders below could just
  // mean that no frame got as far as its redirect, refresh or form.
  for (const char *path : {"/vantro/refresh", "/vantro/redirect", "/vantro/form"})
    EXPECT_EQ(fake_->request_count("GET", path), 1u) << path << ": a frame of the portal's site loads";
  spinFor(1000);
  // Lists the recorded addresses in the failure message, since a bare "not empty" would not tell
  // which frame got through.
  auto shown = [](const UrlRecorder &r) {
    QStringList urls;
    for (const QUrl &url : r.urls) urls << url.toString();
    return urls.join(' ').toStdString();
  };
  EXPECT_TRUE(launch.urls.isEmpty()) << shown(launch);
  EXPECT_TRUE(mail.urls.isEmpty()) << shown(mail);
  EXPECT_TRUE(own.urls.isEmpty()) << shown(own);
  EXPECT_TRUE(bench_->backend.launchLinks.empty()) << "a frame's launch link reached the backend";
  EXPECT_EQ(bench_->backend.portalState, "READY");
}

TEST_F(PortalEnginePageTest, LaunchProgressAndChatBridge) {
  PortalLog log;
  bench_->initialize();
  ASSERT_TRUE(ready(log));
  bench_->backend.launchLoading = true;
  bench_->backend.launchStatusText = "Preparando o console";
  emit bench_->backend.productLaunchStatusTextChanged();
  ASSERT_TRUE(spinUntil([&] { return !logged("msg").isEmpty(); }, 5000));
  // The text comparison depends on key order: message, type, version is the alphabetical order in
  // which Qt writes a JSON object.
  EXPECT_EQ(logged("msg")[0], R"({"message":"Preparando o console","type":"vantro.launch-progress","version":1})");
  // One character over the longest status text that is posted, so the count below stays at 1.
  bench_->backend.launchStatusText = QString(181, 'x');
  emit bench_->backend.productLaunchStatusTextChanged();
  spinFor(500);
  EXPECT_EQ(logged("msg").size(), 1);
  bench_->backend.launchLoading = false;

  QJsonObject answer;
  bool done = false;
  // The "operation" key selects the page's request function, whose true comes back as
  // {"accepted":true}. The next call has only an id and goes to poll, which echoes that id and so
  // shows that the argument reached the page.
  bench_->controller->requestChat(QJsonObject{{"operation", "history"}, {"id", "abc"}}, [&](const QJsonObject &r) {
    answer = r;
    done = true;
  });
  ASSERT_TRUE(spinUntil([&] { return done; }, 5000));
  EXPECT_EQ(answer, QJsonObject({{"accepted", true}}));
  done = false;
  bench_->controller->requestChat(QJsonObject{{"id", "abc"}}, [&](const QJsonObject &r) {
    answer = r;
    done = true;
  });
  ASSERT_TRUE(spinUntil([&] { return done; }, 5000));
  EXPECT_EQ(answer.value("id").toString(), "abc");
  EXPECT_EQ(answer.value("messages").toArray().size(), 1);
  // Requests in flight when the controller goes: no callback.
  int late = 0;
  bench_->controller->requestChat(QJsonObject{{"operation", "read"}}, [&](const QJsonObject &) { ++late; });
  // Destroyed before the event loop runs again, so the answer is still outstanding. The counter
  // outlives the wait, which lets a late callback show up in it.
  bench_->controller.reset();
  spinFor(500);
  EXPECT_EQ(late, 0);
}

}  // namespace

#include "productportalenginepage_test.moc"
