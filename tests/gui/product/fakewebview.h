// A scripted fake of the web view layer: every step of creating the environment, controller
// and view can fail (the apartment, loader and export failures too, which the real engine never
// has); completions wait until the test delivers them; the view records navigations and scripts
// and the test raises its events.
#pragma once

#include "platform/web_view.h"

#include <QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

class FakeWebView;

class FakeWebRuntime : public platform::WebRuntime {
 public:
  Apartment enterApartment() override;
  void leaveApartment() override { ++apartmentsLeft; }
  bool loadLoader() override;
  bool hasEnvironmentExport() override { return exportPresent; }
  void unloadLoader() override { ++loaderUnloads; }
  bool createEnvironment(const QString &folder,
                         std::function<void(bool, std::shared_ptr<platform::WebEnvironment>)> done) override;

  // Runs the waiting completions in order (those queued meanwhile too); returns how many ran.
  int deliver();
  size_t pendingCompletions() const { return pending.size(); }
  // The view of the controller made last; null before.
  FakeWebView *lastView() const;

  // Script.
  Apartment apartment = Apartment::Entered;
  bool loaderPresent = true;
  bool exportPresent = true;
  bool environmentCallOk = true;
  bool environmentOk = true;
  bool environmentNull = false;
  bool controllerCallOk = true;
  bool controllerOk = true;
  bool controllerNull = false;
  bool viewMissing = false;
  bool navigateOk = true;
  bool reloadOk = true;

  // Records.
  int apartmentsEntered = 0;
  int apartmentsLeft = 0;
  int loaderLoads = 0;
  int loaderUnloads = 0;
  int environmentsRequested = 0;
  int controllersRequested = 0;
  QString lastFolder;
  std::vector<std::weak_ptr<FakeWebView>> views;
  std::deque<std::function<void()>> pending;
};

class FakeWebView : public platform::WebController, public platform::WebView {
 public:
  explicit FakeWebView(FakeWebRuntime *runtime) : runtime(runtime) {}

  platform::WebView *view() override { return runtime->viewMissing ? nullptr : this; }
  void setDefaultBackground(const QColor &color) override { background = color; }
  bool setAcceleratorKeyHandler(std::function<bool(const platform::WebKeyEvent &)> h) override {
    keyHandler = std::move(h);
    return true;
  }
  void clearAcceleratorKeyHandler() override { keyHandler = nullptr; }
  void setBounds(const QRect &b) override { bounds = b; }
  void setVisible(bool v) override { visible = v; }
  bool moveFocus() override {
    ++focusMoves;
    return true;
  }
  void close() override {
    closed = true;
    handlers = {};
  }

  bool applySettings(const platform::WebViewSettings &s) override {
    settings = s;
    return true;
  }
  QString userAgent() const override { return QStringLiteral("FakeAgent/1"); }
  bool setUserAgent(const QString &ua) override {
    agent = ua;
    return true;
  }
  void setHandlers(platform::WebViewHandlers h) override { handlers = std::move(h); }
  void clearHandlers() override { handlers = {}; }
  bool navigate(const QUrl &url) override;
  bool reload() override;
  bool source(QUrl *url) const override {
    *url = current;
    return true;
  }
  bool executeScript(const QString &script, std::function<void(bool, const QString &)> done) override {
    scripts << script;
    scriptDone.push_back(std::move(done));
    return true;
  }
  bool postWebMessageAsJson(const QString &json) override {
    messages << json;
    return true;
  }

  // The page's side: a navigation starts (true when the controller cancelled it) and completes.
  bool startNavigation(const QUrl &target, bool userInitiated = false, bool redirect = false);
  void completeNavigation(bool success, int status = 0, quint64 id = 0);
  void failProcess() {
    if (handlers.processFailed) handlers.processFailed();
  }

  FakeWebRuntime *runtime;
  QColor background;
  platform::WebViewSettings settings;
  QString agent;
  QRect bounds;
  bool visible = false;
  bool closed = false;
  int focusMoves = 0;
  QUrl current;
  QList<QUrl> navigations;
  int reloads = 0;
  quint64 lastId = 0;
  quint64 nextId = 100;
  QStringList scripts;
  std::vector<std::function<void(bool, const QString &)>> scriptDone;
  QStringList messages;
  platform::WebViewHandlers handlers;
  std::function<bool(const platform::WebKeyEvent &)> keyHandler;
};
