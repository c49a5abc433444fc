// The client's start-up: the process entry's steps in their fixed order, from the meta types
// and the application identity to the product shell, with the exit code of each early end.
// Each step that reaches outside (core, audio, broker, update steps, install guard, graphics,
// boxes, the shell) is a replaceable member of ProductStartupSteps, so that tests can run the
// order with stand-ins. GUI thread.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

class QApplication;
class ProductInstanceBroker;
class Settings;
struct ProductSessionRequest;
struct VulkanProbeResult;

// The application identity; it fixes the settings store and every per-user folder.
inline constexpr char kProductOrganization[] = "Marlesk Games";
inline constexpr char kProductApplication[] = "Vantro";
inline constexpr char kProductVersion[] = "0.6.17";

struct ProductStartupSteps {
  enum class Box { Critical, Warning };
  // The streaming core's one-time start-up: a VexlinErrorCode.
  std::function<int()> coreInit;
  // SDL's audio subsystem; a negative result fails, audioError gives SDL's text.
  std::function<int()> audioInit;
  std::function<QString()> audioError;
  // The broker's startOrForward.
  std::function<int(ProductInstanceBroker *, const QUrl &)> startOrForward;
  // Recovery of an interrupted update: true ends with 0.
  std::function<bool()> recovery;
  // The install guard, taken without waiting; release undoes a successful acquire.
  std::function<bool()> acquireGuard;
  std::function<void()> releaseGuard;
  // The automatic installation (argument: whether a launch link is pending): true ends with 0.
  std::function<bool(const std::function<bool()> &linkPending)> automaticUpdate;
  // Graphics preparation, holding the probe result; false ends with 1.
  std::function<bool(VulkanProbeResult &)> prepareGraphics;
  // A modal box without parent with one OK button.
  std::function<void(Box, const QString &title, const QString &text)> message;
  // The product shell; its result is the exit code.
  std::function<int(QApplication &, Settings *, const ProductSessionRequest &, bool launch, ProductInstanceBroker *)>
      runProduct;

  // The real program's steps.
  static ProductStartupSteps defaults();
};

// The first argument from index 1 that is a valid URL of the scheme "quorvel" (any case) is
// the only candidate; it is the launch link when it passes the broker's link rule.
QUrl chooseProductLaunchLink(const QStringList &arguments);

// Copies the legacy store's keys once into an empty application store; the marker
// "vantro/legacy_settings_checked" is set either way, and once set nothing is read again.
void copyLegacyProductSettings();

// The environment for the libraries; the QML import folder is the running program's own.
void setProductEnvironment();

int real_main(int argc, char **argv, const ProductStartupSteps &steps);
