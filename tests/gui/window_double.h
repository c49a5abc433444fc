// The main window as the interface and the backend reach it in the QML suites: renderer back
// end, video state, placement and preset, frame statistics, screens, the interface input grabs
// (never below 0; releases without a grab are counted), the mapping capture, and the menu and
// mapping requests. Plain recorders; the real window has its own suites.
#pragma once

#include <QObject>
#include <QStringList>
#include <QVariantList>

// Records what the interface asks of the main window, without opening one or drawing anything. QML
// reads the state through the properties and calls the invokable methods, which change a counter,
// list or flag and then emit the notify signal of the properties bound to it. Several properties
// share one signal, so one emit refreshes related values together. A write through a property
// notifies only when the value changes; C++ code that assigns a public field directly must emit
// the signal itself.
class WindowDouble : public QObject {
  Q_OBJECT
  Q_PROPERTY(int runtimeRendererBackend MEMBER runtime_renderer_backend NOTIFY runtimeRendererBackendChanged)
  Q_PROPERTY(bool hasVideo MEMBER has_video NOTIFY hasVideoChanged)
  Q_PROPERTY(bool keepVideo MEMBER keep_video NOTIFY keepVideoChanged)
  Q_PROPERTY(int videoMode MEMBER video_mode NOTIFY videoModeChanged)
  Q_PROPERTY(float ZoomFactor MEMBER zoom_factor NOTIFY zoomFactorChanged)
  Q_PROPERTY(int videoPreset MEMBER video_preset NOTIFY videoPresetChanged)
  Q_PROPERTY(int droppedFrames MEMBER dropped_frames NOTIFY droppedFramesChanged)
  Q_PROPERTY(double queueDepthAverage MEMBER queue_depth_average NOTIFY queueDepthAverageChanged)
  Q_PROPERTY(double pendingFrameAge MEMBER pending_frame_age NOTIFY pendingFrameAgeChanged)
  Q_PROPERTY(QStringList screenNames MEMBER screen_names NOTIFY screensChanged)
  Q_PROPERTY(int currentScreenIndex MEMBER current_screen_index NOTIFY screensChanged)
  Q_PROPERTY(int grabCount MEMBER grab_count NOTIFY grabCountChanged)
  Q_PROPERTY(int unpairedReleases MEMBER unpaired_releases NOTIFY grabCountChanged)
  Q_PROPERTY(int closeCalls MEMBER close_calls NOTIFY closeCallsChanged)
  Q_PROPERTY(QVariantList screenMoves MEMBER screen_moves NOTIFY screensChanged)
  Q_PROPERTY(bool productMappingCapture MEMBER product_mapping_capture NOTIFY mappingCaptureChanged)
  Q_PROPERTY(int mappingCaptureCalls MEMBER mapping_capture_calls NOTIFY mappingCaptureChanged)

 public:
  using QObject::QObject;

  Q_INVOKABLE void grabInput() {
    grab_count++;
    emit grabCountChanged();
  }
  // Emits once for both branches, since grabCount and unpairedReleases share the signal. A grab
  // followed by two releases ends with grab_count 0 and unpaired_releases 1.
  Q_INVOKABLE void releaseInput() {
    if (grab_count == 0)
      unpaired_releases++;
    else
      grab_count--;
    emit grabCountChanged();
  }
  Q_INVOKABLE void close() {
    close_calls++;
    emit closeCallsChanged();
  }
  // Only the request is recorded: current_screen_index stays as it was and the index is not
  // checked against screen_names. A test that needs the move to happen sets currentScreenIndex
  // itself.
  Q_INVOKABLE void moveToScreen(int index) {
    screen_moves << index;
    emit screensChanged();
  }
  // Counts calls, not changes: switching on twice gives 2 and notifies twice, so a test can tell a
  // repeated request from a single one.
  Q_INVOKABLE void setProductMappingCapture(bool on) {
    product_mapping_capture = on;
    mapping_capture_calls++;
    emit mappingCaptureChanged();
  }
  // Empty, but still invokable, so QML can call it without a TypeError.
  Q_INVOKABLE void showProductWindow() {}
  Q_INVOKABLE void fullscreenTime() {}
  // Back to a fresh window's renderer, preset, grabs and capture.
  Q_INVOKABLE void reset() {
    runtime_renderer_backend = 0;
    video_preset = kDefaultPreset;
    grab_count = 0;
    unpaired_releases = 0;
    product_mapping_capture = false;
    mapping_capture_calls = 0;
    // The signals come after all the assignments, so a directly connected handler sees the
    // finished reset. Closes, screen moves and video state carry over.
    emit runtimeRendererBackendChanged();
    emit videoPresetChanged();
    emit grabCountChanged();
    emit mappingCaptureChanged();
  }

  static constexpr int kDefaultPreset = 1;
  int runtime_renderer_backend = 0;
  bool has_video = false;
  bool keep_video = false;
  int video_mode = 0;
  float zoom_factor = 0;
  int video_preset = kDefaultPreset;
  int dropped_frames = 0;
  double queue_depth_average = 0;
  double pending_frame_age = 0;
  QStringList screen_names{QStringLiteral("Monitor A"), QStringLiteral("Monitor B")};
  int current_screen_index = 0;
  int grab_count = 0;
  int unpaired_releases = 0;
  int close_calls = 0;
  QVariantList screen_moves;
  bool product_mapping_capture = false;
  int mapping_capture_calls = 0;

 public slots:
  void updatePlacebo() {}
  void updateVSync() {}

 signals:
  void runtimeRendererBackendChanged();
  void hasVideoChanged();
  void keepVideoChanged();
  void videoModeChanged();
  void zoomFactorChanged();
  void videoPresetChanged();
  void droppedFramesChanged();
  void queueDepthAverageChanged();
  void pendingFrameAgeChanged();
  void screensChanged();
  void grabCountChanged();
  void closeCallsChanged();
  void mappingCaptureChanged();
  // No method here emits this signal or the next; the test raises them in the window's place.
  void menuRequested();
  void keyboardMappingRequested();
};
