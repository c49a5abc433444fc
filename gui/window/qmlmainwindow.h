// The one top-level window of the client. It draws everything itself: libplacebo composes the
// decoded video and the QML interface, which Qt Quick renders off screen through a render
// control, on Vulkan or, as fall-back, OpenGL. This file holds the renderer's set-up and
// teardown: the back-end choice with its fall-back, the libplacebo objects (log, GPU, renderer,
// frame queue, render options, user shaders, shader cache), the off-screen Qt Quick scene, the
// QML engine, the render thread and the timers.
//
// Threads: construction, destruction, signal handlers and timers on the GUI thread. With
// Vulkan the render control (and all scene-graph work) lives on the "render" thread; the GUI
// thread reaches it only through queued or blocking queued calls. The OpenGL context operations
// may be called from any thread. The frame drop counter is atomic.
#pragma once

#include <QAtomicInt>
#include <QString>
#include <QWindow>

#include <libplacebo/log.h>
#include <libplacebo/opengl.h>
#include <libplacebo/renderer.h>
#include <libplacebo/shaders/custom.h>
#include <libplacebo/utils/frame_queue.h>
#include <libplacebo/vulkan.h>

#include <functional>
#include <memory>
#include <atomic>

#include <QMutex>
#include <QPointF>
#include <QUrl>

#include "placeboframequeue.h"

class QmlBackend;
class QKeyEvent;
class QMouseEvent;
class QOffscreenSurface;
class QOpenGLContext;
class QOpenGLFramebufferObject;
class QQmlEngine;
class QQuickItem;
class QQuickWindow;
class Settings;
class SettingsKeyMapStore;
class SettingsPrefs;
class StreamSession;
class QScreen;
class QThread;
class QTimer;
class QVulkanInstance;
class RenderControl;
class RenderSettingsReader;
namespace renderpolicy {
struct CustomParams;
}
struct AVBufferRef;

// Decoded frames as queued calls carry them.
using VexlinFfmpegFrame = vexlin_ffmpeg_frame_t;

class QmlMainWindow : public QWindow {
  Q_OBJECT
  Q_PROPERTY(bool hasVideo READ hasVideo NOTIFY hasVideoChanged)
  Q_PROPERTY(int droppedFrames READ droppedFrames NOTIFY droppedFramesChanged)
  Q_PROPERTY(bool keepVideo READ keepVideo WRITE setKeepVideo NOTIFY keepVideoChanged)
  Q_PROPERTY(VideoMode videoMode READ videoModeValue WRITE setVideoModeValue NOTIFY videoModeChanged)
  Q_PROPERTY(float ZoomFactor READ zoomFactor WRITE setZoomFactor NOTIFY zoomFactorChanged)
  Q_PROPERTY(VideoPreset videoPreset READ videoPresetValue WRITE setVideoPresetValue NOTIFY videoPresetChanged)
  Q_PROPERTY(bool directStream READ directStream NOTIFY directStreamChanged)
  Q_PROPERTY(int runtimeRendererBackend READ runtimeRendererBackend CONSTANT)
  Q_PROPERTY(double queueDepthAverage READ queueDepthAverage NOTIFY queueDepthAverageChanged)
  Q_PROPERTY(double pendingFrameAge READ pendingFrameAge NOTIFY pendingFrameAgeChanged)
  Q_PROPERTY(QStringList screenNames READ screenNames NOTIFY screensChanged)
  Q_PROPERTY(int currentScreenIndex READ currentScreenIndex NOTIFY screensChanged)

 public:
  enum RenderBackend { Vulkan = 0, OpenGL = 1 };
  enum VideoMode { Normal = 0, Stretch = 1, Zoom = 2 };
  Q_ENUM(VideoMode)
  enum VideoPreset { Fast = 0, Default = 1, HighQuality = 2, HighQualitySpatial = 3, HighQualityAdvancedSpatial = 4,
                     Custom = 5 };
  Q_ENUM(VideoPreset)

  // Replacements for what the machine cannot show, set by tests before a window is made.
  struct Seams {
    // Stands in for vkGetDeviceProcAddr on the renderer's device.
    std::function<PFN_vkVoidFunction(VkDevice, const char *)> deviceProcAddr;
    // A video-decode queue family to assume (-1: take the device's own).
    int decodeQueueFamily = -1;
    // Stands in for FFmpeg's initialisation of the filled decode device context.
    std::function<int(AVBufferRef *)> initDecodeContext;
    // Stands in for QTimer::singleShot of the window's second-long timers.
    std::function<void(int ms, QObject *context, std::function<void()> fire)> singleShot;
    // Told after each pass of the render loop (render thread): its time and whether it presented.
    std::function<void(int64_t elapsedUs, bool presented)> rendered;
  };
  static void setSeams(const Seams &seams);
  static const Seams &currentSeams();

  // settings: the profile's settings (the creator's); quitOnSessionEnd makes the application quit
  // when a stream session ends.
  QmlMainWindow(Settings *settings, bool quitOnSessionEnd);
  ~QmlMainWindow() override;

  int runtimeRendererBackend() const { return renderBackend_; }
  int videoPreset() const { return videoPreset_; }
  float zoomFactor() const { return zoomFactor_; }
  int droppedFrames() const { return frameQueue_ ? frameQueue_->droppedFrames() : 0; }
  // True once a frame of the current stream has been queued.
  bool hasVideo() const { return frameQueue_ && frameQueue_->hasVideo(); }
  double queueDepthAverage() const { return frameQueue_ ? frameQueue_->queueDepthAverage() : 0; }
  double pendingFrameAge() const { return frameQueue_ ? frameQueue_->pendingFrameAge() : 0; }
  // The frame queue between presentFrame and the render loop.
  PlaceboFrameQueue *frameQueue() const { return frameQueue_; }
  // Set at the first frame libplacebo could not map: hardware frames then reach the window as
  // system-memory copies.
  bool zeroCopyOff() const { return zeroCopyOff_.loadAcquire() != 0; }
  // The backend that init created, a child of this window.
  QmlBackend *getBackend() const { return backend_; }
  QString gpuIdentity() const { return gpuIdentity_; }
  QString rendererFallbackReason() const { return rendererFallbackReason_; }
  bool amdCard() const { return amdCard_; }
  bool nvidiaCard() const { return nvidiaCard_; }
  int decodeQueueFamily() const { return decodeQueueFamily_; }
  pl_gpu placeboGpu() const;
  pl_renderer placeboRenderer() const { return renderer_; }
  // Bytes of shader cache that init handed to the renderer (0: none loaded).
  qint64 loadedShaderCacheBytes() const { return loadedShaderCacheBytes_; }
  // The shader cache file: the application data folder's "pl_shader.cache".
  static QString shaderCachePath();
  // The preset the window uses for a stored one: 0..5 as they are, anything else HighQuality.
  static int videoPresetFor(int stored);

  bool makeOpenGLContextCurrent();
  void doneOpenGLContextCurrent();
  // The OpenGL swapchain's buffer swap.
  void swapOpenGLBuffers();

  // Loads a QML root item into the off-screen scene (its errors are logged; false without a root item).
  bool loadQmlRoot(const QUrl &url);
  QQuickItem *qmlRoot() const { return qmlRoot_; }
  QQmlEngine *qmlEngine() const { return qmlEngine_; }
  int videoMode() const { return videoMode_; }
  void setVideoMode(int mode);
  void setZoomFactor(float factor);
  VideoMode videoModeValue() const { return VideoMode(videoMode_.load()); }
  void setVideoModeValue(VideoMode mode) { setVideoMode(mode); }
  VideoPreset videoPresetValue() const { return VideoPreset(videoPreset_.load()); }
  void setVideoPresetValue(VideoPreset preset) { setVideoPreset(preset); }
  void setVideoPreset(int preset);
  bool keepVideo() const { return keepVideo_; }
  void setKeepVideo(bool keep);
  bool directStream() const { return false; }
  QStringList screenNames() const;
  // Each screen's name, or "Tela <1-based position>" for a screen without one.
  static QStringList namesOfScreens(const QList<QScreen *> &screens);
  int currentScreenIndex() const;
  // The profile's settings (the backend calls it when the profile changes).
  void setSettings(Settings *settings);
  // A stream's window type to window mode and video mode.
  void updateWindowType(int type);
  // The off-screen Quick window's focus object, so that input methods follow the QML scene.
  QObject *focusObject() const override;
  // The backend's new or ended stream session.
  void sessionChanged(StreamSession *session);
  int grabInputCount() const { return grabInputCount_; }
  // A key press that is a window shortcut (consumed: true).
  bool handleShortcut(QKeyEvent *event);
  // Selects one of the five input profiles for the product shell (product mode, no grab, 0..4).
  void selectInputProfile(int profile, bool held);
  void updateMouseCursorConfinement();
  void releaseMouseCursorConfinement();
  // One raw pointer record of the display (the raw-motion filter).
  void handleRawMouse(double dx, double dy, bool absolute);
  bool holdsPointerConfinement() const;
  bool mouseInside() const { return mouseInside_; }
  bool inputProfileCardHeld() const { return inputProfileCardHeld_; }
  // Raw motion handed to the session so far, for the tests.
  QPointF rawMotionSum() const { return rawMotionSum_; }
  // Counters for the tests of the render loop.
  int sceneTexturesMade() const { return sceneTexturesMade_.load(); }
  int swapchainsDestroyed() const { return swapchainsDestroyed_.load(); }
  int framesPresented() const { return framesPresented_.load(); }
  bool vsyncActive() const { return vsyncActive_; }

  // Counts one frame dropped; any thread.
  void countDroppedFrame() {
    if (frameQueue_) frameQueue_->increaseDroppedFrames();
  }

 signals:
  void hasVideoChanged();
  void droppedFramesChanged();
  void keepVideoChanged();
  void videoModeChanged();
  void zoomFactorChanged();
  void videoPresetChanged();
  void menuRequested();
  void keyboardMappingRequested();
  void chatRequested();
  void inputProfileCardRequested(int profile, bool held);
  void inputProfileCardReleased();
  void directStreamChanged();
  void queueDepthAverageChanged();
  void pendingFrameAgeChanged();
  void screensChanged();
  void focusObjectChanged(QObject *object);

 public slots:
  // Executes a requested frame-queue reset (render thread).
  void resetPlaceboQueue();
  void schedulePlaceboReset();
  void queuePlaceboReset(bool preserve_timeline);
  // The Custom preset's stored values changed: re-read at the next Custom frame.
  void updatePlacebo();
  // The vsync setting changed: a new swapchain at the next frame (Vulkan only).
  void updateVSync();
  // Loads "qrc:/Main.qml" and shows the window.
  void show();
  // Takes ownership of a decoded frame (GUI thread).
  void presentFrame(VexlinFfmpegFrame frame, int32_t frames_lost);
  AVBufferRef *vulkanHwDeviceCtx();

 public:
  Q_INVOKABLE void fullscreenTime();
  Q_INVOKABLE void normalTime();
  // Moves and resizes without a session are no longer stored, until the window's own mode
  // handling switches that on again.
  void stopSavingNormalGeometry() { saveNormalGeometry_ = false; }
  Q_INVOKABLE void showProductWindow();
  Q_INVOKABLE void setProductMappingCapture(bool active);
  Q_INVOKABLE void moveToScreen(int index);
  Q_INVOKABLE void grabInput();
  Q_INVOKABLE void releaseInput();

 protected:
  void exposeEvent(QExposeEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void moveEvent(QMoveEvent *event) override;
  bool event(QEvent *event) override;

 private:
  void init(Settings *settings, bool quitOnSessionEnd);
  QString initVulkan();
  void fallBackToOpenGL(const QString &reason);
  bool initOpenGL(bool vsync);
  void initScene();
  void initRenderThread();
  void initTimers();
  void initFrameQueue();
  void videoShownChanged();
  void initRenderOptions();
  void loadShaderCache();
  void saveShaderCache();
  void updateDroppedFrames();
  void scheduleUpdate();
  void update();
  void onRenderThread(const std::function<void()> &work);
  bool vsyncSetting() const;
  // The profile's settings as the render thread reads them: copied here (GUI thread) when the
  // profile or its vsync setting changes; the render thread never touches settings_.
  struct RenderProfile {
    bool present = false;  // a Settings object is set
    QString name;          // its GetProfileName()
    bool vsync = true;     // "settings/vsync"
  };
  void handOverRenderProfile();
  RenderProfile renderProfile() const;
  bool immediatePresentSupported();
  void createSwapchain();
  void destroySwapchain();
  // Render thread (or the GUI thread without one): every graphics queue submission finished.
  void waitGraphicsQueuesIdle();
  void resizeSwapchain();
  void updateSwapchain();
  double refreshRate() const;
  void sync();
  bool beginFrame();
  void endFrame();
  void drawScene();
  void clearTarget(pl_frame &target);
  bool submit(bool present);
  pl_render_params frameParams(int upscaler);
  RenderSettingsReader &renderSettings();
  void render();
  void saveGeometry();
  void startGeometrySavingTimer();
  // Leaves fullscreen for maximised or normal, as the window was before it.
  void leaveFullscreen();
  void initRawInput();
  void endRawInput();
  bool productMode() const;
  bool sendToScene(QEvent *event);
  bool inputEvent(QEvent *event, bool *handled);
  bool routeKey(QKeyEvent *event);
  bool keyPress(QKeyEvent *event);
  bool keyRepeats(const QKeyEvent *event) const;
  bool keyRelease(QKeyEvent *event);
  void readCycleShortcut();
  void selectProfile(int profile);
  bool controlShortcut(int key, int modifiers);
  void setMouseInside(bool inside);
  bool mouseEvent(QMouseEvent *event);
  void windowActivation(bool active);
  bool makeCurrentHere();
  void destroyVulkan();

  Settings *settings_ = nullptr;
  // The same object's plain preferences and stores, and its key map store (set with settings_).
  SettingsPrefs *prefs_ = nullptr;
  SettingsKeyMapStore *key_map_ = nullptr;
  QmlBackend *backend_ = nullptr;
  bool vsyncRequested_ = true;
  int renderBackend_ = Vulkan;
  QString gpuIdentity_ = QStringLiteral("unknown");
  bool amdCard_ = false;
  bool nvidiaCard_ = false;
  AVBufferRef *vulkanDecodeDevice_ = nullptr;
  pl_log log_ = nullptr;
  pl_vk_inst instance_ = nullptr;
  pl_vulkan vulkan_ = nullptr;
  pl_opengl opengl_ = nullptr;
  pl_renderer renderer_ = nullptr;
  pl_queue queue_ = nullptr;
  int decodeQueueFamily_ = -1;
  qint64 loadedShaderCacheBytes_ = 0;
  QThread *renderThread_ = nullptr;
  bool renderThreadOwned_ = false;
  bool vsyncActive_ = true;
  QVulkanInstance *qtVulkanInstance_ = nullptr;
  QOpenGLContext *glContext_ = nullptr;
  QOffscreenSurface *offscreenSurface_ = nullptr;
  QQmlEngine *qmlEngine_ = nullptr;
  QQuickWindow *quickWindow_ = nullptr;
  QQuickItem *qmlRoot_ = nullptr;
  RenderControl *renderControl_ = nullptr;
  pl_tex sceneTexture_ = nullptr;
  QOpenGLFramebufferObject *sceneFramebuffer_ = nullptr;
  VkSemaphore sceneSemaphore_ = VK_NULL_HANDLE;
  quint64 sceneSemaphoreValue_ = 0;
  QTimer *updateTimer_ = nullptr;
  QTimer *droppedFramesTimer_ = nullptr;
  QAtomicInt sceneChanged_{0};
  QAtomicInt renderRequested_{0};
  pl_swapchain swapchain_ = nullptr;
  VkSurfaceKHR surface_ = VK_NULL_HANDLE;
  int sceneWidth_ = -1;
  int sceneHeight_ = -1;
  QAtomicInt swapchainRecreate_{0};
  bool sceneFrameOpen_ = false;
  QMutex renderStateLock_;
  bool renderInFlight_ = false;
  bool updateRequested_ = false;
  std::atomic<int> videoMode_{0};  // written by the GUI thread, read by the render thread
  std::atomic<bool> sessionAttached_{false};  // read by the render thread
  // Set by the render thread's last work at teardown. A member, made before the render thread
  // starts: a flag made at teardown would be written on the GUI thread with no order towards the
  // render thread that ThreadSanitizer can see (the blocking call hands over inside Qt).
  std::atomic<bool> renderTeardownDone_{false};
  bool missingTargetWarned_ = false;
  std::unique_ptr<RenderSettingsReader> renderSettings_;
  QString renderSettingsProfile_;  // render thread: the profile renderSettings_ reads
  mutable QMutex renderProfileLock_;
  RenderProfile renderProfile_;  // under renderProfileLock_
  std::unique_ptr<renderpolicy::CustomParams> customParams_;
  std::atomic<int> sceneTexturesMade_{0};
  std::atomic<int> swapchainsDestroyed_{0};
  std::atomic<int> framesPresented_{0};
  QString rendererFallbackReason_;
  pl_render_params renderOptions_{};
  QAtomicInt renderOptionsDirty_{0};
  const pl_hook *fsrHook_ = nullptr;
  const pl_hook *fsrcnnx8Hook_ = nullptr;
  const pl_hook *fsrcnnx16Hook_ = nullptr;
  PFN_vkGetDeviceProcAddr vkGetDeviceProcAddr_ = nullptr;
  PFN_vkVoidFunction vkCreateSurface_ = nullptr;
  PFN_vkDestroySurfaceKHR vkDestroySurfaceKHR_ = nullptr;
  PFN_vkWaitSemaphores vkWaitSemaphores_ = nullptr;
  PFN_vkGetPhysicalDeviceQueueFamilyProperties vkGetPhysicalDeviceQueueFamilyProperties_ = nullptr;
  PFN_vkGetPhysicalDeviceProperties vkGetPhysicalDeviceProperties_ = nullptr;
  std::atomic<int> videoPreset_{HighQuality};  // written by the GUI thread, read by the render thread
  std::atomic<float> zoomFactor_{-1};  // written by the GUI thread, read by the render thread
  bool keepVideo_ = false;
  PlaceboFrameQueue *frameQueue_ = nullptr;
  QAtomicInt zeroCopyOff_{0};
  // Input grabs the interface holds; the blank cursor waits for none.
  int grabInputCount_ = 0;
  bool productMappingCapture_ = false;
  bool quitOnSessionEnd_ = false;
  bool wasMaximized_ = false;
  bool saveNormalGeometry_ = false;
  bool saveStreamGeometry_ = false;
  StreamSession *session_ = nullptr;
  // The input-profile cycle shortcut and its card (Shift+G until the preferences are read).
  bool inputProfileCardHeld_ = false;
  bool cycleKeyDown_ = false;
  int cycleKey_ = Qt::Key_G;
  int cycleModifiers_ = Qt::ShiftModifier;
  bool mouseInside_ = false;
  // Stays false on X, which has no modal move/size loop.
  bool inSizeMove_ = false;
  int confinementMode_ = 0;
  QPointF rawMotionSum_;
  std::pair<int, quint64> lastKeyRelease_{0, 0};
};
