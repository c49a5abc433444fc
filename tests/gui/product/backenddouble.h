// A test double of the QML backend's product-shell API: the three portal-state setters and
// the state they keep, the portal address, the stream session, the launch state, the launch
// link and update hand-overs, and the nine signals the portal shell connects to.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <utility>
#include <vector>

class StreamSession;
Q_DECLARE_OPAQUE_POINTER(StreamSession *)

class BackendDouble : public QObject {
  Q_OBJECT

 public:
  void setProductPortalLoading() { setState("LOADING", {}, {}); }
  void setProductPortalReady() { setState("READY", {}, {}); }
  void setProductPortalFailure(const QString &message, const QString &code) { setState("ERROR", message, code); }

  QUrl productPortalUrl() const { return portalUrl; }
  StreamSession *qmlSession() const { return session; }
  bool productLaunchLoading() const { return launchLoading; }
  QString productLaunchStatusText() const { return launchStatusText; }
  bool handleProductLaunchUrl(const QUrl &url, const QUrl &initiator) {
    launchLinks.emplace_back(url, initiator);
    return true;
  }
  void requestProductUpdate() {
    ++updateRequests;
    emit productUpdateRequested();
  }

  // Test controls.
  void setSession(StreamSession *s) {
    session = s;
    emit sessionChanged(s);
  }
  void setLaunchLoading(bool on) {
    launchLoading = on;
    emit productLaunchLoadingChanged();
  }

  QString portalState;
  QString portalError;
  QString portalErrorCode;
  QStringList stateHistory;  // every state entered, in order (repeats only when something changed)
  QUrl portalUrl;
  StreamSession *session = nullptr;
  bool launchLoading = false;
  QString launchStatusText;
  bool product_update_available = false;
  std::vector<std::pair<QUrl, QUrl>> launchLinks;
  int updateRequests = 0;

 signals:
  void sessionChanged(StreamSession *session);
  void productLaunchLoadingChanged();
  void productLaunchStatusTextChanged();
  void productUpdateAvailableChanged();
  void productPortalRequested();
  void productPortalVisibilityRequested(bool visible);
  void productPortalRetryRequested();
  void productPortalReloadRequested();
  void productSessionPortalRequested(QUrl url);
  void productPortalStateChanged();
  void productUpdateRequested();

 private:
  void setState(const QString &state, const QString &message, const QString &code) {
    if (state == portalState && message == portalError && code == portalErrorCode) return;
    portalState = state;
    portalError = message;
    portalErrorCode = code;
    stateHistory << state;
    emit productPortalStateChanged();
  }
};
