// The scripted web view fake.
#include "fakewebview.h"

namespace {

// Hands out controllers by script. It keeps a plain pointer to the runtime, which must outlive it.
class FakeEnvironment : public platform::WebEnvironment {
 public:
  explicit FakeEnvironment(FakeWebRuntime *runtime) : runtime(runtime) {}
  bool createController(QWidget *, std::function<void(bool, std::shared_ptr<platform::WebController>)> done) override {
    ++runtime->controllersRequested;
    if (!runtime->controllerCallOk) return false;
    FakeWebRuntime *r = runtime;
    // The answer waits in the runtime's queue. It captures the runtime pointer and not this, so it
    // can still run when the environment is gone, and it reads controllerOk and controllerNull at
    // delivery, not at the call.
    runtime->pending.push_back([r, done] {
      if (!r->controllerOk || r->controllerNull) {
        done(r->controllerOk, nullptr);
        return;
      }
      auto view = std::make_shared<FakeWebView>(r);
      // The runtime's list takes a weak reference, so the view lives only as long as the receiver
      // of done, or someone it passes it to, holds it.
      r->views.push_back(view);
      done(true, view);
    });
    return true;
  }
  FakeWebRuntime *runtime;
};

}  // namespace

platform::WebRuntime::Apartment FakeWebRuntime::enterApartment() {
  ++apartmentsEntered;
  return apartment;
}

bool FakeWebRuntime::loadLoader() {
  ++loaderLoads;
  return loaderPresent;
}

bool FakeWebRuntime::createEnvironment(const QString &folder,
                                       std::function<void(bool, std::shared_ptr<platform::WebEnvironment>)> done) {
  ++environmentsRequested;
  lastFolder = folder;
  if (!environmentCallOk) return false;
  pending.push_back([this, done] {
    if (!environmentOk || environmentNull) {
      done(environmentOk, nullptr);
      return;
    }
    done(true, std::make_shared<FakeEnvironment>(this));
  });
  return true;
}

// Each entry is taken off the queue before it runs, because it may queue another. An environment
// completion that asks for a controller thus gives 2 from one call.
int FakeWebRuntime::deliver() {
  int ran = 0;
  while (!pending.empty()) {
    auto next = std::move(pending.front());
    pending.pop_front();
    next();
    ++ran;
  }
  return ran;
}

FakeWebView *FakeWebRuntime::lastView() const {
  for (auto it = views.rbegin(); it != views.rend(); ++it) {
    if (auto view = it->lock()) return view.get();
  }
  return nullptr;
}

// A cancelled navigation is still recorded and still returns true; just the current address stays
// as it was.
bool FakeWebView::navigate(const QUrl &url) {
  if (!runtime->navigateOk) return false;
  navigations << url;
  if (!startNavigation(url)) current = url;
  return true;
}

bool FakeWebView::reload() {
  if (!runtime->reloadOk) return false;
  ++reloads;
  startNavigation(current);
  return true;
}

// With nextId starting at 100, the first navigation gets id 101. Without a handler nothing
// cancels, so the answer is false.
bool FakeWebView::startNavigation(const QUrl &target, bool userInitiated, bool redirect) {
  platform::WebNavigationStart start;
  start.id = ++nextId;
  start.target = target;
  start.userInitiated = userInitiated;
  start.redirect = redirect;
  lastId = start.id;
  return handlers.navigationStarting && handlers.navigationStarting(start);
}

// An id of 0 stands for the navigation started last; a test passes another id to complete an older
// one.
void FakeWebView::completeNavigation(bool success, int status, quint64 id) {
  if (handlers.navigationCompleted) handlers.navigationCompleted(id ? id : lastId, success, status);
}
