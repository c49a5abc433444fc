// The main window's renderer set-up and teardown (see qmlmainwindow.h). GUI thread, but for the
// render control's work queued to the "render" thread and the OpenGL context operations.
#include "qmlmainwindow.h"

#include "glvendor.h"
#include "backend/qmlbackend.h"
#include "backend/qmlsvgprovider.h"
#include "rendercontrol.h"
#include "renderpolicy.h"
#include "settings/rendersettingsreader.h"
#include "shadercachefile.h"
#include "settings/settings.h"
#include "settings/settingslog.h"
#include "streaming/streamsession.h"
#include "windowprofile.h"

#include "platform/vulkan_surface.h"

#include <QFile>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickGraphicsDevice>
#include <QQuickItem>
#include <QQuickRenderTarget>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QVulkanInstance>

#include <vector>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vulkan.h>
}

namespace {

// Built on first use, so setSeams can fill it before a window exists without depending on the
// order of static initialisation. There is no lock, so the values have to be in place before other
// threads read them.
QmlMainWindow::Seams &seams() {
  static QmlMainWindow::Seams instance;
  return instance;
}

const char *const kVideoDecodeExtensions[] = {"VK_KHR_video_queue", "VK_KHR_video_decode_queue",
                                              "VK_KHR_video_decode_h264", "VK_KHR_video_decode_h265"};
// Qt Quick names its objects through this extension when it runs on an instance of ours.
const char *const kOptionalInstanceExtensions[] = {"VK_EXT_debug_utils"};
// One bit, tested with & against a queue family's flags: 0x2C contains it, 0x0F does not.
constexpr VkQueueFlags kVideoDecodeQueueBit = 0x20;
// Compared with the vendorID that Vulkan reports; the OpenGL path has no such number and goes by
// the GL_VENDOR text instead.
constexpr uint32_t kAmdVendor = 0x1002;
constexpr uint32_t kNvidiaVendor = 0x10DE;

// The unused first argument is log_priv, which init sets to null. The text goes through "%s" so
// that a percent sign in a libplacebo message is printed and not taken as a format.
void placebo_log_cb(void *, enum pl_log_level level, const char *text) {
  switch (level) {
    case PL_LOG_FATAL:
    case PL_LOG_ERR:
      qCCritical(vexlinGui, "[libplacebo] %s", text);
      break;
    case PL_LOG_WARN:
      qCWarning(vexlinGui, "[libplacebo] %s", text);
      break;
    case PL_LOG_INFO:
      qCInfo(vexlinGui, "[libplacebo] %s", text);
      break;
    case PL_LOG_DEBUG:
    case PL_LOG_TRACE:
      qCDebug(vexlinGui, "[libplacebo] %s", text);
      break;
    default:
      break;
  }
}

// Returns null, after a warning, when the resource cannot be opened or parsed; init stores that
// null and carries on. The caller owns a returned hook and frees it with
// pl_mpv_user_shader_destroy, as the destructor does, while the GPU still exists.
const pl_hook *load_mpv_hook(pl_gpu gpu, const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    qCWarning(vexlinGui) << "Failed to open shader resource" << path;
    return nullptr;
  }
  const QByteArray text = file.readAll();
  const pl_hook *hook = pl_mpv_user_shader_parse(gpu, text.constData(), size_t(text.size()));
  if (!hook) qCWarning(vexlinGui) << "Failed to parse shader resource" << path;
  return hook;
}

// libplacebo takes plain function pointers, so the window travels as the opaque argument:
// initOpenGL puts this into glParams.priv, and it comes back here to be cast to the same type.
bool placeboMakeCurrent(void *window) { return static_cast<QmlMainWindow *>(window)->makeOpenGLContextCurrent(); }
void placeboReleaseCurrent(void *window) { static_cast<QmlMainWindow *>(window)->doneOpenGLContextCurrent(); }

}  // namespace

// Replaces the whole set at once. initVulkan reads the entries while a window is being
// constructed, so a later call does not change what that window already resolved.
void QmlMainWindow::setSeams(const Seams &replacement) { seams() = replacement; }
const QmlMainWindow::Seams &QmlMainWindow::currentSeams() { return seams(); }

QString QmlMainWindow::shaderCachePath() {
  // Worked out once and then kept. The application data folder depends on the organisation and
  // application names, so these must be set before the first call.
  static const QString path =
      QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/pl_shader.cache");
  return path;
}

// Keeps the cast in videoPresetValue within the enum: 5 stays 5 (Custom), while 6 and -1 both
// become 2.
int QmlMainWindow::videoPresetFor(int stored) { return stored >= Fast && stored <= Custom ? stored : HighQuality; }

QmlMainWindow::QmlMainWindow(Settings *settings, bool quitOnSessionEnd)
    : settings_(settings), prefs_(settings), key_map_(settings ? settings->GetKeyMapStore() : nullptr) {
  init(settings, quitOnSessionEnd);
}

// The three pointers refer to the same object and have to change together. The render thread does
// not read them; it works from the copy that handOverRenderProfile makes, so that call follows the
// assignments.
void QmlMainWindow::setSettings(Settings *settings) {
  settings_ = settings;
  prefs_ = settings;
  key_map_ = settings ? settings->GetKeyMapStore() : nullptr;
  handOverRenderProfile();
  const QString name = settings ? settings->GetProfileName() : QString();
  qCCritical(vexlinGui).noquote() << "Current Profile: " + name;
  // With no settings or an unnamed profile the bare application name is shown; otherwise the
  // profile name follows a colon. The title is then taken from the display name, which keeps the
  // two equal.
  QGuiApplication::setApplicationDisplayName(name.isEmpty() ? QStringLiteral("Vantro")
                                                            : QStringLiteral("Vantro: %1").arg(name));
  setTitle(QGuiApplication::applicationDisplayName());
}

// The steps build on one another: the log comes before the back end, the back end before the
// renderer and frame queue, and those before the scene, the render thread and the timers. A Vulkan
// failure leads to OpenGL; an OpenGL failure ends the program, so the later steps can count on a
// GPU.
void QmlMainWindow::init(Settings *settings, bool quitOnSessionEnd) {
  quitOnSessionEnd_ = quitOnSessionEnd;
  handOverRenderProfile();
  // The interface's own windows (stats, menu, PIN, disconnect) are ordinary Quick windows, and the
  // first of them makes Qt Quick's render loop. The threaded one installs its animation driver for
  // the whole GUI thread and ticks it only for windows it renders itself; the off-screen scene is
  // none of them, and its transitions then stalled for seconds at a time (a pushed page made and
  // focused, the old view still drawn). The GUI-thread loop leaves animations on the system timer.
  if (!qEnvironmentVariableIsSet("QSG_RENDER_LOOP")) qputenv("QSG_RENDER_LOOP", "basic");
  const WindowProfile profile = WindowProfile::read(*settings);
  vsyncRequested_ = profile.vsync;
  // Only the stored value for OpenGL selects it: 1 gives OpenGL, while 0 or an unknown 7 gives
  // Vulkan.
  renderBackend_ = profile.renderBackend == OpenGL ? OpenGL : Vulkan;
  // Qt reads the surface type when it creates the native window, so this has to come before any
  // create() or show().
  setSurfaceType(renderBackend_ == Vulkan ? QSurface::VulkanSurface : QSurface::OpenGLSurface);

  pl_log_params logParams = pl_log_default_params;
  logParams.log_cb = placebo_log_cb;
  logParams.log_priv = nullptr;
  // libplacebo drops anything more detailed than this level before it calls placebo_log_cb.
  logParams.log_level = PL_LOG_DEBUG;
  // The objects created below log through this one, which is why the destructor frees it last.
  log_ = pl_log_create(PL_API_VER, &logParams);

  if (renderBackend_ == Vulkan) {
    // An empty string means success, anything else is the reason for the failure. The fall-back
    // changes renderBackend_, so the tests of it further down see the back end really in use.
    const QString reason = initVulkan();
    if (!reason.isEmpty()) fallBackToOpenGL(reason);
  } else if (!initOpenGL(vsyncRequested_)) {
    qFatal("Failed initializing OpenGL backend");
  }

  renderer_ = pl_renderer_create(log_, placeboGpu());
  queue_ = pl_queue_create(placeboGpu());
  initFrameQueue();
  // Needs both renderer_ and gpuIdentity_. With OpenGL the identity is "unknown", since only
  // initVulkan fills it in.
  loadShaderCache();
  if (renderBackend_ == Vulkan) {
    // The type structure chained through pNext makes this a timeline semaphore, which carries a
    // growing 64-bit counter; without it Vulkan would create a binary one. The counter starts at
    // 0, and sceneSemaphoreValue_ starts equal to it.
    VkSemaphoreTypeCreateInfo type{};
    type.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO;
    type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    type.initialValue = 0;
    VkSemaphoreCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    info.pNext = &type;
    // The function is looked up on the device because the program does not link to Vulkan's entry
    // points here. A failure is logged and does not trigger the OpenGL fall-back.
    auto create = reinterpret_cast<PFN_vkCreateSemaphore>(vkGetDeviceProcAddr_(vulkan_->device, "vkCreateSemaphore"));
    if (!create || create(vulkan_->device, &info, nullptr, &sceneSemaphore_) != VK_SUCCESS)
      qCWarning(vexlinGui) << "Failed to create the scene semaphore";
    sceneSemaphoreValue_ = 0;
  }

  // initScene creates the render control and ties it to the Quick window, initRenderThread moves
  // it to its thread, and initTimers initialises it there. Another order would move a control that
  // does not exist yet or initialise it on the wrong thread.
  initScene();
  initRenderThread();
  initTimers();
  initRenderOptions();

  pl_gpu gpu = placeboGpu();
  fsrHook_ = load_mpv_hook(gpu, QStringLiteral(":/shaders/FSR.glsl"));
  fsrcnnx8Hook_ = load_mpv_hook(gpu, QStringLiteral(":/shaders/FSRCNNX_x2_8-0-4-1.glsl"));
  fsrcnnx16Hook_ = load_mpv_hook(gpu, QStringLiteral(":/shaders/FSRCNNX_x2_16-0-4-1.glsl"));

  videoPreset_ = videoPresetFor(profile.placeboPreset);
  emit videoPresetChanged();
  zoomFactor_ = profile.zoomFactor;
  emit zoomFactorChanged();
  initRawInput();
}

// Returns an empty string on success and otherwise the reason. It does not clean up after a
// failure: objects go into members as soon as they exist, so that fallBackToOpenGL can release
// however many there are through destroyVulkan.
QString QmlMainWindow::initVulkan() {
  if (qEnvironmentVariableIsSet("VEXLIN_FORCE_VULKAN_FALLBACK")) return QStringLiteral("Forced Vulkan fallback for testing");

  // Both are required, since without them no surface can be made for the window; an instance
  // lacking one is not created. The debug extension goes in the optional list, and its absence is
  // no failure.
  const char *extensions[] = {platform::kVulkanSurfaceExtensionName, "VK_KHR_surface"};
  pl_vk_inst_params instanceParams = pl_vk_inst_default_params;
  instanceParams.debug = false;
  instanceParams.extensions = extensions;
  instanceParams.num_extensions = 2;
  instanceParams.opt_extensions = kOptionalInstanceExtensions;
  instanceParams.num_opt_extensions = 1;
  instance_ = pl_vk_inst_create(log_, &instanceParams);
  if (!instance_) return QStringLiteral("Failed to create Vulkan instance");

  const auto resolve = [this](const char *name) { return instance_->get_proc_addr(instance_->instance, name); };
  // The order matters: the casts below pick the functions by index, so a new name belongs at the
  // end or the indices must move with it.
  const char *const symbols[] = {"vkGetDeviceProcAddr", platform::kVulkanCreateSurfaceFunction, "vkDestroySurfaceKHR",
                                 "vkGetPhysicalDeviceQueueFamilyProperties", "vkGetPhysicalDeviceProperties"};
  PFN_vkVoidFunction resolved[std::size(symbols)] = {};
  for (size_t i = 0; i < std::size(symbols); ++i) {
    resolved[i] = resolve(symbols[i]);
    if (!resolved[i]) return QStringLiteral("Failed to resolve Vulkan symbol %1").arg(QLatin1String(symbols[i]));
  }
  vkGetDeviceProcAddr_ = reinterpret_cast<PFN_vkGetDeviceProcAddr>(resolved[0]);
  // Kept as a generic function pointer because the signature of the surface creation call differs
  // between platforms; it has to be cast before use.
  vkCreateSurface_ = resolved[1];
  vkDestroySurfaceKHR_ = reinterpret_cast<PFN_vkDestroySurfaceKHR>(resolved[2]);
  vkGetPhysicalDeviceQueueFamilyProperties_ = reinterpret_cast<PFN_vkGetPhysicalDeviceQueueFamilyProperties>(resolved[3]);
  vkGetPhysicalDeviceProperties_ = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(resolved[4]);

  pl_vulkan_params params = pl_vulkan_default_params;
  params.instance = instance_->instance;
  params.get_proc_addr = instance_->get_proc_addr;
  // Also accepts a Vulkan device that runs on the CPU, so a machine without a graphics card need
  // not fall back for that reason.
  params.allow_software = true;
  // Optional, so a GPU without video decoding still gets a device.
  params.opt_extensions = kVideoDecodeExtensions;
  params.num_opt_extensions = int(std::size(kVideoDecodeExtensions));
  vulkan_ = pl_vulkan_create(log_, &params);
  if (!vulkan_) return QStringLiteral("Failed to create Vulkan device");

  const char waitName[] = "vkWaitSemaphores";
  // A missing function here counts as a Vulkan failure even though the device was created, so the
  // fall-back has a live device to destroy. The seam can return null to bring about that case.
  PFN_vkVoidFunction wait = seams().deviceProcAddr ? seams().deviceProcAddr(vulkan_->device, waitName)
                                                   : vkGetDeviceProcAddr_(vulkan_->device, waitName);
  vkWaitSemaphores_ = reinterpret_cast<PFN_vkWaitSemaphores>(wait);
  if (!vkWaitSemaphores_) return QStringLiteral("Failed to resolve Vulkan symbol %1").arg(QLatin1String(waitName));

  uint32_t familyCount = 0;
  // The usual two calls: with a null array Vulkan reports only the count, and the second call
  // fills a vector of that size.
  vkGetPhysicalDeviceQueueFamilyProperties_(vulkan_->phys_device, &familyCount, nullptr);
  std::vector<VkQueueFamilyProperties> families(familyCount);
  vkGetPhysicalDeviceQueueFamilyProperties_(vulkan_->phys_device, &familyCount, families.data());
  // Takes the first family with the decode bit: flags 0x0F, 0x0C, 0x2C give index 2. If none has
  // it, -1 stays, and vulkanHwDeviceCtx then returns null.
  decodeQueueFamily_ = -1;
  for (uint32_t i = 0; i < familyCount; ++i) {
    if (families[i].queueFlags & kVideoDecodeQueueBit) {
      decodeQueueFamily_ = int(i);
      break;
    }
  }
  // The seam's default of -1 keeps the result of the search; 0 or more replaces it, even where a
  // real family was found.
  if (seams().decodeQueueFamily >= 0) decodeQueueFamily_ = seams().decodeQueueFamily;

  VkPhysicalDeviceProperties properties{};
  vkGetPhysicalDeviceProperties_(vulkan_->phys_device, &properties);
  // Three hexadecimal parts: vendor 0x10de, device 0x2684 and driver version 0x89 give
  // "10de-2684-89". The shader cache is read and written with this string, and it changes when the
  // driver version does.
  gpuIdentity_ = QStringLiteral("%1-%2-%3")
                     .arg(properties.vendorID, 0, 16)
                     .arg(properties.deviceID, 0, 16)
                     .arg(properties.driverVersion, 0, 16);
  if (properties.vendorID == kAmdVendor) {
    amdCard_ = true;
    qCInfo(vexlinGui) << "Using amd graphics card";
  } else if (properties.vendorID == kNvidiaVendor) {
    nvidiaCard_ = true;
    qCInfo(vexlinGui) << "Using nvidia graphics card";
  }

  // Given an existing VkInstance, QVulkanInstance wraps it and does not own it. Deleting the
  // wrapper therefore leaves the instance alive for pl_vk_inst_destroy.
  qtVulkanInstance_ = new QVulkanInstance;
  qtVulkanInstance_->setVkInstance(instance_->instance);
  if (!qtVulkanInstance_->create()) {
    delete qtVulkanInstance_;
    qtVulkanInstance_ = nullptr;
    return QStringLiteral("Failed to create QVulkanInstance");
  }
  return {};
}

// Works from whatever stage initVulkan reached, as null pointers are accepted throughout. The
// wrapper goes before the instance it refers to, and the device before the instance it was made
// from. The facts learned about the GPU are reset too, so that the OpenGL path starts from the
// defaults.
void QmlMainWindow::destroyVulkan() {
  delete qtVulkanInstance_;
  qtVulkanInstance_ = nullptr;
  pl_vulkan_destroy(&vulkan_);
  pl_vk_inst_destroy(&instance_);
  gpuIdentity_ = QStringLiteral("unknown");
  amdCard_ = nvidiaCard_ = false;
  decodeQueueFamily_ = -1;
}

void QmlMainWindow::fallBackToOpenGL(const QString &reason) {
  qCWarning(vexlinGui, "Vulkan renderer initialization failed, falling back to OpenGL: %s", qUtf8Printable(reason));
  rendererFallbackReason_ = reason;
  // Has to come before initOpenGL: placeboGpu prefers vulkan_, so a device left over here would be
  // used in place of the OpenGL one.
  destroyVulkan();
  renderBackend_ = OpenGL;
  // Still possible at this point because initVulkan does not create the native window; initOpenGL
  // does.
  setSurfaceType(QSurface::OpenGLSurface);
  if (!initOpenGL(vsyncRequested_)) qFatal("Failed initializing OpenGL backend");
}

// Returns false at the first step that fails and leaves the objects made so far in their members;
// both callers end the program in that case. On success the context is not current, and later
// users make it current themselves.
bool QmlMainWindow::initOpenGL(bool vsync) {
  QSurfaceFormat format = QSurfaceFormat::defaultFormat();
  format.setRenderableType(QSurfaceFormat::OpenGL);
  format.setAlphaBufferSize(8);
  format.setDepthBufferSize(24);
  format.setStencilBufferSize(8);
  // 1 makes a buffer swap wait for a vertical refresh, 0 does not wait.
  format.setSwapInterval(vsync ? 1 : 0);
  vsyncActive_ = vsync;

  glContext_ = new QOpenGLContext;
  glContext_->setFormat(format);
  // Sharing only takes effect when it is set before create().
  if (QOpenGLContext *share = QOpenGLContext::globalShareContext()) glContext_->setShareContext(share);
  if (!glContext_->create()) {
    qCWarning(vexlinGui) << "Failed to create QOpenGLContext";
    return false;
  }
  // After create() the context reports the format it really got, which may differ from the
  // request. The window and the off-screen surface both take that one, as a context can only be
  // made current on a compatible surface.
  setFormat(glContext_->format());
  offscreenSurface_ = new QOffscreenSurface;
  offscreenSurface_->setFormat(glContext_->format());
  offscreenSurface_->create();
  if (!offscreenSurface_->isValid()) {
    qCWarning(vexlinGui) << "Failed to create OpenGL offscreen surface";
    return false;
  }
  // Creates the native window without showing it. Until it is exposed, makeCurrentHere uses the
  // off-screen surface.
  if (!handle()) create();
  if (!makeOpenGLContextCurrent()) {
    qCWarning(vexlinGui) << "Failed to make QOpenGLContext current";
    return false;
  }

  // glGetString only answers while a context is current and can return null, which is treated as
  // an empty vendor name.
  const auto *vendor = reinterpret_cast<const char *>(glContext_->functions()->glGetString(GL_VENDOR));
  const GlVendor kind = glVendorKind(QString::fromLatin1(vendor ? vendor : ""));
  if (kind == GlVendor::Amd) {
    setProperty("_vexlin_detected_amd", true);
    qCInfo(vexlinGui) << "Using amd graphics card";
  } else if (kind == GlVendor::Nvidia) {
    setProperty("_vexlin_detected_nvidia", true);
    qCInfo(vexlinGui) << "Using nvidia graphics card";
  }
  amdCard_ = property("_vexlin_detected_amd").toBool();
  nvidiaCard_ = property("_vexlin_detected_nvidia").toBool();

  pl_opengl_params glParams = pl_opengl_default_params;
  glParams.allow_software = true;
  // libplacebo calls this pair around its own OpenGL work, so it does not depend on the caller
  // having made the context current.
  glParams.make_current = placeboMakeCurrent;
  glParams.release_current = placeboReleaseCurrent;
  glParams.priv = this;
  opengl_ = pl_opengl_create(log_, &glParams);
  if (!opengl_) {
    qCWarning(vexlinGui) << "Failed to create libplacebo OpenGL backend";
    return false;
  }
  doneOpenGLContextCurrent();
  return true;
}

void QmlMainWindow::initScene() {
  renderControl_ = new RenderControl(this);
  // This default and the graphics API below apply to Quick windows made afterwards, so both come
  // before the first one. The alpha channel is what lets the video show through the interface.
  QQuickWindow::setDefaultAlphaBuffer(true);
  QQuickWindow::setGraphicsApi(renderBackend_ == Vulkan ? QSGRendererInterface::Vulkan : QSGRendererInterface::OpenGL);
  quickWindow_ = new QQuickWindow(renderControl_);
  if (renderBackend_ == OpenGL) {
    quickWindow_->setGraphicsDevice(QQuickGraphicsDevice::fromOpenGLContext(glContext_));
  } else {
    quickWindow_->setVulkanInstance(qtVulkanInstance_);
    // Qt Quick runs on libplacebo's own device, with queue 0 of its graphics family, so both can
    // work with the same images. The device stays libplacebo's property and has to outlive the
    // scene.
    quickWindow_->setGraphicsDevice(QQuickGraphicsDevice::fromDeviceObjects(
        vulkan_->phys_device, vulkan_->device, int(vulkan_->queue_graphics.index), 0));
  }
  // Where the interface draws nothing the scene stays transparent, and the composed picture shows
  // the video there.
  quickWindow_->setColor(Qt::transparent);
  // Qt Quick gives its root item the keyboard focus only while the off-screen window, or no window
  // at all, is the application's focus window: never again once this window is shown. So the
  // scene takes it now and keeps it (focus events are not passed on), and its items can take and
  // pass the active focus among themselves from then on.
  quickWindow_->contentItem()->setFocus(true);
  connect(quickWindow_, &QQuickWindow::focusObjectChanged, this, &QmlMainWindow::focusObjectChanged);

  qmlEngine_ = new QQmlEngine(this);
  qmlEngine_->addImageProvider(QStringLiteral("svg"), new QmlSvgProvider);
  // Asynchronous QML creation needs a controller to give it time; an off-screen scene has to
  // borrow the Quick window's.
  if (!qmlEngine_->incubationController()) qmlEngine_->setIncubationController(quickWindow_->incubationController());
  connect(qmlEngine_, &QQmlEngine::quit, this, &QWindow::close);

  // The backend takes this window's accessors, frame hand-off, normal mode and settings as its
  // hooks; the QML type of this window is registered beside the backend's own.
  qmlRegisterUncreatableType<QmlMainWindow>(QmlBackend::kQmlModule, 1, 0, "VexlinWindow", QString());
  // The hooks capture this window by plain pointer, so they may only be called while it exists.
  QmlBackend::WindowHooks hooks;
  hooks.renderBackend = [this] { return runtimeRendererBackend(); };
  hooks.nvidiaCard = [this] { return nvidiaCard(); };
  hooks.gpuIdentity = [this] { return gpuIdentity(); };
  hooks.vulkanHwDeviceCtx = [this] { return vulkanHwDeviceCtx(); };
  hooks.presentFrame = [this](vexlin_ffmpeg_frame_t frame, int frames_lost) { presentFrame(frame, frames_lost); };
  hooks.normalTime = [this] { normalTime(); };
  hooks.stopSavingNormalGeometry = [this] { stopSavingNormalGeometry(); };
  hooks.setSettings = [this](Settings *settings) { setSettings(settings); };
  backend_ = new QmlBackend(settings_, this, std::move(hooks));
  connect(backend_, &QmlBackend::sessionChanged, this, &QmlMainWindow::sessionChanged);
  connect(backend_, &QmlBackend::windowTypeUpdated, this, [this](WindowType type) { updateWindowType(int(type)); });

  connect(qGuiApp, &QGuiApplication::screenAdded, this, &QmlMainWindow::screensChanged);
  connect(qGuiApp, &QGuiApplication::screenRemoved, this, &QmlMainWindow::screensChanged);
  connect(this, &QWindow::screenChanged, this, &QmlMainWindow::screensChanged);
}

// With OpenGL the "render" thread is simply the GUI thread, which must not be stopped or deleted;
// renderThreadOwned_ records that, and the destructor chooses its way of teardown by it.
void QmlMainWindow::initRenderThread() {
  if (renderBackend_ == OpenGL) {
    renderThread_ = QGuiApplication::instance()->thread();
    renderThreadOwned_ = false;
  } else {
    renderThread_ = new QThread;
    renderThread_->setObjectName(QStringLiteral("render"));
    renderThread_->start(QThread::InheritPriority);
    renderThreadOwned_ = true;
    // Qt requires prepareThread on the GUI thread before the control moves. After the move, the
    // control may only be used through calls posted to it.
    renderControl_->prepareThread(renderThread_);
    renderControl_->moveToThread(renderThread_);
  }
  // sceneChanged means the items must be synchronised before drawing, renderRequested only that
  // the scene should be drawn again, hence two flags. With this window as receiver, the lambdas
  // run on the GUI thread whichever thread emits.
  connect(renderControl_, &QQuickRenderControl::sceneChanged, this, [this] {
    sceneChanged_ = 1;
    scheduleUpdate();
  });
  connect(renderControl_, &QQuickRenderControl::renderRequested, this, [this] {
    renderRequested_ = 1;
    scheduleUpdate();
  });
}

void QmlMainWindow::initTimers() {
  updateTimer_ = new QTimer(this);
  updateTimer_->setSingleShot(true);
  connect(updateTimer_, &QTimer::timeout, this, &QmlMainWindow::update);

  // A render control that cannot start would leave a blank window that looks like it works.
  if (renderBackend_ == OpenGL) {
    // Under OpenGL the control takes over the context that is current, so it must be current
    // during initialize() and is released straight after.
    if (!makeOpenGLContextCurrent()) qFatal("Failed to make QOpenGLContext current for render control initialization");
    const bool started = renderControl_->initialize();
    doneOpenGLContextCurrent();
    if (!started) qFatal("Failed to initialize Qt Quick render control");
  } else {
    RenderControl *control = renderControl_;
    // initialize() has to run on the render thread. The call is only posted and init does not wait
    // for it, but work posted to the control later runs after it. The lambda captures the control
    // alone and does not touch the window.
    QMetaObject::invokeMethod(
        control,
        [control] {
          if (!control->initialize()) qFatal("Failed to initialize Qt Quick render control");
        },
        Qt::QueuedConnection);
  }

  // Frames can be counted as dropped on any thread; the GUI thread publishes the count once a
  // second, so a burst of drops does not cause a burst of signals.
  droppedFramesTimer_ = new QTimer(this);
  droppedFramesTimer_->setInterval(1000);
  connect(droppedFramesTimer_, &QTimer::timeout, this, &QmlMainWindow::updateDroppedFrames);
  droppedFramesTimer_->start();
}

void QmlMainWindow::initRenderOptions() {
  renderOptions_ = pl_render_high_quality_params;
  customParams_ = std::make_unique<renderpolicy::CustomParams>();
  renderOptionsDirty_ = 1;
}

void QmlMainWindow::updateDroppedFrames() {
  if (frameQueue_) frameQueue_->publishDroppedFrames();
}

// Runs after queue_ exists but before initScene creates the backend, which is why the hooks test
// backend_ when they are called and not here.
void QmlMainWindow::initFrameQueue() {
  PlaceboFrameQueue::Hooks hooks;
  if (settings_) hooks.queueDepthLimitSetting = [settings = settings_] { return settings->GetQueueDepthLimit(); };
  // Posted and not called directly, so that scheduleUpdate runs on the GUI thread wherever the
  // request came from.
  hooks.requestRender = [this] { QMetaObject::invokeMethod(this, [this] { scheduleUpdate(); }, Qt::QueuedConnection); };
  // The first mapping failure (render thread) also tells the backend's frame handler, which then
  // hands hardware frames over as system-memory copies.
  hooks.switchOffZeroCopy = [this] {
    // An atomic change from 0 to 1: the first caller gets true and tells the backend, and later
    // ones get false without repeating it. Nothing here sets it back, so the switch lasts as long
    // as the window.
    if (!zeroCopyOff_.testAndSetOrdered(0, 1)) return false;
    if (backend_) backend_->setZeroCopyOff();
    return true;
  };
  frameQueue_ = new PlaceboFrameQueue(queue_, hooks, this);
  connect(frameQueue_, &PlaceboFrameQueue::hasVideoChanged, this, &QmlMainWindow::videoShownChanged);
  connect(frameQueue_, &PlaceboFrameQueue::queueDepthAverageChanged, this, &QmlMainWindow::queueDepthAverageChanged);
  // Passed on in the thread that emits it and not queued, so a receiver has to allow for that
  // thread.
  connect(frameQueue_, &PlaceboFrameQueue::pendingFrameAgeChanged, this, &QmlMainWindow::pendingFrameAgeChanged,
          Qt::DirectConnection);
  connect(frameQueue_, &PlaceboFrameQueue::droppedFramesChanged, this, &QmlMainWindow::droppedFramesChanged);
}

// Without video the arrow returns. With video the cursor is hidden only if the interface holds no
// input grab and the setting, true by default, allows it. Otherwise, say with one grab held, the
// cursor is left as it is.
void QmlMainWindow::videoShownChanged() {
  if (!frameQueue_->hasVideo())
    setCursor(Qt::ArrowCursor);
  else if (grabInputCount_ == 0 && (!settings_ || settings_->GetProfileStore()->value(QStringLiteral("settings/hide_cursor"), true).toBool()))
    setCursor(Qt::BlankCursor);
  emit hasVideoChanged();
}

// The caller gives the frame away in either case: the queue takes it, or it is freed here when
// there is no queue, as it would leak otherwise.
void QmlMainWindow::presentFrame(VexlinFfmpegFrame frame, int32_t frames_lost) {
  if (frameQueue_)
    frameQueue_->presentFrame(frame, frames_lost);
  else
    av_frame_free(&frame.frame);
}

void QmlMainWindow::queuePlaceboReset(bool preserve_timeline) {
  if (frameQueue_) frameQueue_->queuePlaceboReset(preserve_timeline);
}

void QmlMainWindow::schedulePlaceboReset() { queuePlaceboReset(false); }

void QmlMainWindow::resetPlaceboQueue() {
  if (frameQueue_) frameQueue_->resetPlaceboQueue();
}

void QmlMainWindow::setVideoMode(int mode) {
  videoMode_ = mode;
  emit videoModeChanged();
}

void QmlMainWindow::setZoomFactor(float factor) {
  zoomFactor_ = factor;
  emit zoomFactorChanged();
}

// The new root is created and checked before the old one is deleted, so a failed load leaves the
// current interface in place. Creation is synchronous, so the URL should be a local or resource
// one; a component still loading over the network yields no object.
bool QmlMainWindow::loadQmlRoot(const QUrl &url) {
  QQmlComponent component(qmlEngine_, url);
  QObject *object = component.create();
  auto *item = qobject_cast<QQuickItem *>(object);
  if (!item) {
    qCCritical(vexlinGui) << "Failed to create root item" << component.errors();
    delete object;
    return false;
  }
  delete qmlRoot_;
  qmlRoot_ = item;
  // The visual parent is what puts the item into the off-screen scene; without it the item would
  // exist but not be drawn.
  qmlRoot_->setParentItem(quickWindow_->contentItem());
  qmlRoot_->setSize(size());
  return true;
}

void QmlMainWindow::loadShaderCache() {
  // An empty result covers having nothing usable; the renderer then starts without a cache and
  // loadedShaderCacheBytes_ stays 0.
  const QByteArray cache = ShaderCacheFile::read(shaderCachePath(), gpuIdentity_);
  if (cache.isEmpty() || !renderer_) return;
  pl_renderer_load(renderer_, reinterpret_cast<const uint8_t *>(cache.constData()));
  loadedShaderCacheBytes_ = cache.size();
}

void QmlMainWindow::saveShaderCache() {
  if (!renderer_) return;
  // With a null buffer the call only reports the size needed, and the second call fills a buffer
  // of exactly that size. A size of 0 or above the limit writes nothing, so an existing file stays
  // as it was.
  const size_t size = pl_renderer_save(renderer_, nullptr);
  if (size == 0 || size > size_t(ShaderCacheFile::kMaxCacheBytes)) return;
  QByteArray cache(qsizetype(size), '\0');
  pl_renderer_save(renderer_, reinterpret_cast<uint8_t *>(cache.data()));
  ShaderCacheFile::write(shaderCachePath(), gpuIdentity_, cache);
}

// Null only before a back end is up or after teardown. Callers pass the result straight to
// libplacebo, so they belong between those two points.
pl_gpu QmlMainWindow::placeboGpu() const {
  if (vulkan_) return vulkan_->gpu;
  if (opengl_) return opengl_->gpu;
  return nullptr;
}

// Must run on the context's own thread. A window that is not exposed may have nothing to draw on,
// so the off-screen surface is preferred then; once exposed, the window itself is used. With
// neither, the result is false.
bool QmlMainWindow::makeCurrentHere() {
  QSurface *surface = nullptr;
  if (offscreenSurface_ && !isExposed())
    surface = offscreenSurface_;
  else if (handle())
    surface = this;
  else
    surface = offscreenSurface_;
  return surface && glContext_->makeCurrent(surface);
}

bool QmlMainWindow::makeOpenGLContextCurrent() {
  if (!glContext_) return false;
  if (QThread::currentThread() == glContext_->thread()) return makeCurrentHere();
  bool current = false;
  // Waits until the context's thread has run the call, so that thread must be processing events
  // and must not itself be waiting for the caller, or both would hang.
  QMetaObject::invokeMethod(glContext_, [this] { return makeCurrentHere(); }, Qt::BlockingQueuedConnection, &current);
  return current;
}

void QmlMainWindow::doneOpenGLContextCurrent() {
  if (!glContext_) return;
  if (QThread::currentThread() == glContext_->thread()) {
    glContext_->doneCurrent();
    return;
  }
  QOpenGLContext *context = glContext_;
  QMetaObject::invokeMethod(context, [context] { context->doneCurrent(); }, Qt::BlockingQueuedConnection);
}

// Made at the first successful call and kept; the window holds the reference and releases it in
// the destructor. Null means no hardware decoding: OpenGL in use, no decode queue family, or a
// failed set-up. A failure is not remembered, so the next call tries again.
AVBufferRef *QmlMainWindow::vulkanHwDeviceCtx() {
  if (renderBackend_ != Vulkan) return nullptr;
  if (vulkanDecodeDevice_) return vulkanDecodeDevice_;
  // No device here has a video-decode queue family yet; the rest stays for those that will.
  if (decodeQueueFamily_ == -1) return nullptr;

  AVBufferRef *device = av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_VULKAN);
  if (!device) return nullptr;
  auto *context = reinterpret_cast<AVHWDeviceContext *>(device->data);
  auto *vk = static_cast<AVVulkanDeviceContext *>(context->hwctx);
  // FFmpeg is given libplacebo's instance and device instead of making its own, so decoded images
  // live on the device that draws them. The extension lists are borrowed pointers, so instance_
  // and vulkan_ have to outlive this context.
  vk->get_proc_addr = instance_->get_proc_addr;
  vk->inst = instance_->instance;
  vk->phys_dev = vulkan_->phys_device;
  vk->act_dev = vulkan_->device;
  vk->device_features = *vulkan_->features;
  vk->enabled_inst_extensions = instance_->extensions;
  vk->nb_enabled_inst_extensions = instance_->num_extensions;
  vk->enabled_dev_extensions = vulkan_->extensions;
  vk->nb_enabled_dev_extensions = vulkan_->num_extensions;
  vk->queue_family_index = int(vulkan_->queue_graphics.index);
  vk->nb_graphics_queues = int(vulkan_->queue_graphics.count);
  vk->queue_family_tx_index = int(vulkan_->queue_transfer.index);
  vk->nb_tx_queues = int(vulkan_->queue_transfer.count);
  vk->queue_family_comp_index = int(vulkan_->queue_compute.index);
  vk->nb_comp_queues = int(vulkan_->queue_compute.count);
  vk->queue_family_decode_index = decodeQueueFamily_;
  vk->nb_decode_queues = 1;
  // This FFmpeg's Vulkan device context has no queue-lock callbacks to forward to libplacebo's.

  const int result = seams().initDecodeContext ? seams().initDecodeContext(device) : av_hwdevice_ctx_init(device);
  if (result < 0) {
    qCWarning(vexlinGui) << "Failed to create Vulkan decode context";
    av_buffer_unref(&device);
    return nullptr;
  }
  vulkanDecodeDevice_ = device;
  return vulkanDecodeDevice_;
}

// Takes things down in the reverse of their dependencies: work on the render thread first, then
// the scene, the libplacebo objects, the devices and finally the log. Moving a step can leave an
// object using a device or thread that is already gone.
QmlMainWindow::~QmlMainWindow() {
  endRawInput();
  // The decode context refers to the Vulkan device, so it is released well before
  // pl_vulkan_destroy.
  if (renderBackend_ == Vulkan) av_buffer_unref(&vulkanDecodeDevice_);

  bool glCurrent = false;
  if (renderBackend_ == OpenGL) {
    glCurrent = makeOpenGLContextCurrent();
    // The Quick window lets go of its render target before the framebuffer behind it is deleted
    // below.
    if (quickWindow_) quickWindow_->setRenderTarget(QQuickRenderTarget());
  }

  if (renderThreadOwned_) {
    RenderControl *control = renderControl_;
    QThread *gui = thread();
    // The render thread's last work; the flag states the order that the blocking call already
    // gives, for ThreadSanitizer, which cannot see it inside Debian's Qt.
    QMetaObject::invokeMethod(
        control,
        [this, control, gui] {
          // The swapchain and the scene graph are released on the thread that used them. An object
          // can only be moved away by the thread it lives on, so the control is handed to the GUI
          // thread here; that lets it be deleted there after this thread has ended.
          destroySwapchain();
          renderSettings_.reset();
          control->invalidate();
          control->moveToThread(gui);
          renderTeardownDone_.store(true, std::memory_order_release);
        },
        Qt::BlockingQueuedConnection);
    if (!renderTeardownDone_.load(std::memory_order_acquire))
      qCWarning(vexlinGui) << "Render thread teardown did not run";
    // quit() only asks the event loop to end. The wait is needed because deleting a QThread that
    // still runs aborts the program.
    renderThread_->quit();
    renderThread_->wait();
    delete renderThread_;
    renderThread_ = nullptr;
  } else if (renderControl_) {
    // The same teardown without a second thread: it runs directly, with the context made current
    // above.
    destroySwapchain();
    renderSettings_.reset();
    renderControl_->invalidate();
  }

  if (sceneTexture_) pl_tex_destroy(placeboGpu(), &sceneTexture_);
  // This semaphore was created with plain Vulkan calls, so libplacebo does not free it. It has to
  // go while the device still exists and after the render thread has stopped using it.
  if (sceneSemaphore_ != VK_NULL_HANDLE) {
    auto destroy = reinterpret_cast<PFN_vkDestroySemaphore>(vkGetDeviceProcAddr_(vulkan_->device, "vkDestroySemaphore"));
    if (destroy) destroy(vulkan_->device, sceneSemaphore_, nullptr);
    sceneSemaphore_ = VK_NULL_HANDLE;
  }

  if (renderBackend_ == OpenGL) {
    // Tries again if the first attempt failed, because deleting the framebuffer object issues
    // OpenGL calls and needs a current context.
    if (!glCurrent) glCurrent = makeOpenGLContextCurrent();
    if (glCurrent) delete sceneFramebuffer_;
    sceneFramebuffer_ = nullptr;
    doneOpenGLContextCurrent();
  }

  // The items go before the engine, which owns the contexts their bindings run in.
  delete qmlRoot_;
  delete quickWindow_;
  delete renderControl_;
  delete qmlEngine_;
  qmlRoot_ = nullptr;
  quickWindow_ = nullptr;
  renderControl_ = nullptr;
  qmlEngine_ = nullptr;

  // The last chance to save: it needs renderer_, which is destroyed just below, and by now the
  // scene can no longer cause new shaders.
  saveShaderCache();

  // The frame queue gives libplacebo's frames back while it still exists.
  delete frameQueue_;
  frameQueue_ = nullptr;
  // The queue, the renderer and the hooks hold GPU objects, so they are destroyed while the GPU is
  // still there.
  pl_queue_destroy(&queue_);
  pl_renderer_destroy(&renderer_);
  pl_mpv_user_shader_destroy(&fsrHook_);
  pl_mpv_user_shader_destroy(&fsrcnnx8Hook_);
  pl_mpv_user_shader_destroy(&fsrcnnx16Hook_);
  // Ending the OpenGL back end can still make the context current through the callbacks, so the
  // surface and the context are deleted only after it.
  if (opengl_) pl_opengl_destroy(&opengl_);
  pl_vulkan_destroy(&vulkan_);
  pl_vk_inst_destroy(&instance_);
  delete qtVulkanInstance_;
  delete offscreenSurface_;
  delete glContext_;
  pl_log_destroy(&log_);
}
