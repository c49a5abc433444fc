// QmlMainWindow's swapchain, scene target and render loop (the class is declared in
// qmlmainwindow.h; its set-up and teardown are in qmlmainwindow.cpp). Everything here but the
// scheduling runs on the render control's thread: the "render" thread with Vulkan, the GUI thread
// with OpenGL.
#include "qmlmainwindow.h"

#include "vexlin/common.h"

#include "rendercontrol.h"
#include "renderpolicy.h"
#include "settings/rendersettingsreader.h"
#include "settings/settingsprefs.h"
#include "settings/settingslog.h"
#include "windowprofile.h"

#include "platform/vulkan_surface.h"

#include <QExposeEvent>
#include <QGuiApplication>
#include <QMutexLocker>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QQuickItem>
#include <QQuickOpenGLUtils>
#include <QQuickRenderTarget>
#include <QQuickWindow>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include <QtGui/qguiapplication_platform.h>

#include <libplacebo/swapchain.h>

#include <array>

#include <vector>

namespace {

// libplacebo calls this from pl_swapchain_swap_buffers() with the priv pointer createSwapchain()
// put into the parameters, so the window has to outlive its OpenGL swapchain.
void swap_buffers_cb(void *priv) {
  auto *window = static_cast<QmlMainWindow *>(priv);
  window->swapOpenGLBuffers();
}

// With a current context: clears a framebuffer to transparent black before Qt Quick draws into it.
void clearQuickOpenGLTarget(QOpenGLFramebufferObject *framebuffer) {
  QOpenGLContext *context = QOpenGLContext::currentContext();
  if (!context) return;
  QOpenGLFunctions *gl = context->functions();
  // The default framebuffer is asked of the context, because its id is not 0 on every platform.
  gl->glBindFramebuffer(GL_FRAMEBUFFER, framebuffer ? framebuffer->handle() : context->defaultFramebufferObject());
  if (framebuffer) gl->glViewport(0, 0, framebuffer->width(), framebuffer->height());
  // glClear() obeys the scissor box: one left enabled by earlier drawing would keep old pixels
  // outside it.
  gl->glDisable(GL_SCISSOR_TEST);
  gl->glClearColor(0, 0, 0, 0);
  gl->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
}

// Null when Qt runs on a platform other than X11.
void *x11Connection() {
  auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->connection() : nullptr;
}

// The nominal peak of a colour space in nits (SDR white without metadata).
float nominalPeak(const pl_color_space &space) { return space.hdr.max_luma > 0 ? space.hdr.max_luma : PL_COLOR_SDR_WHITE; }

}  // namespace

void QmlMainWindow::swapOpenGLBuffers() {
  if (glContext_) glContext_->swapBuffers(this);
}

// Runs work on the render control's thread and returns once it is done, so the lambdas may use the
// caller's state. The direct call is needed on the same thread, where a blocking queued call would
// deadlock. The caller must not hold a lock that the work takes, since it sleeps until the work
// ends.
void QmlMainWindow::onRenderThread(const std::function<void()> &work) {
  if (!renderControl_ || renderControl_->thread() == QThread::currentThread())
    work();
  else
    QMetaObject::invokeMethod(renderControl_, work, Qt::BlockingQueuedConnection);
}

bool QmlMainWindow::vsyncSetting() const { return renderProfile().vsync; }

// Copies what the render code needs out of prefs_, so that the other thread reads the copy and not
// the preferences. The values are gathered before the lock is taken, which keeps it short. Without
// prefs_ the copy has present unset, and render() then applies no display-target override.
void QmlMainWindow::handOverRenderProfile() {
  RenderProfile profile;
  if (prefs_) {
    profile.present = true;
    profile.name = prefs_->GetProfileName();
    profile.vsync = WindowProfile::read(*prefs_).vsync;
  }
  QMutexLocker lock(&renderProfileLock_);
  renderProfile_ = profile;
}

// Returns a copy, so name and vsync belong together even if a new profile is handed over right
// after.
QmlMainWindow::RenderProfile QmlMainWindow::renderProfile() const {
  QMutexLocker lock(&renderProfileLock_);
  return renderProfile_;
}

// Needs surface_ to exist already. The first query gives the count, the second fills the list. A
// missing function or a failed query counts as "no", which leads createSwapchain() to FIFO, the
// mode Vulkan requires of every surface that can present.
bool QmlMainWindow::immediatePresentSupported() {
  auto query = reinterpret_cast<PFN_vkGetPhysicalDeviceSurfacePresentModesKHR>(
      instance_->get_proc_addr(instance_->instance, "vkGetPhysicalDeviceSurfacePresentModesKHR"));
  if (!query) return false;
  uint32_t count = 0;
  if (query(vulkan_->phys_device, surface_, &count, nullptr) != VK_SUCCESS) return false;
  std::vector<VkPresentModeKHR> modes(count);
  if (query(vulkan_->phys_device, surface_, &count, modes.data()) != VK_SUCCESS) return false;
  for (VkPresentModeKHR mode : modes)
    if (mode == VK_PRESENT_MODE_IMMEDIATE_KHR) return true;
  return false;
}

// Does nothing if a swapchain exists. Failure to make the swapchain leaves swapchain_ null, which
// resizeSwapchain() and render() test before going on; failure to make the Vulkan surface ends the
// program.
void QmlMainWindow::createSwapchain() {
  if (swapchain_) return;
  if (renderBackend_ == Vulkan) {
    if (platform::vulkan_surface_create(instance_->instance, instance_->get_proc_addr, x11Connection(), uint32_t(winId()),
                                        &surface_) != VK_SUCCESS)
      qFatal("Failed to create VkSurfaceKHR");
    const bool vsync = vsyncSetting();
    VkPresentModeKHR mode = vsync ? VK_PRESENT_MODE_FIFO_KHR : VK_PRESENT_MODE_IMMEDIATE_KHR;
    // libplacebo would quietly take FIFO itself; ask first so that the fall-back is ours and told.
    if (!vsync && !immediatePresentSupported()) {
      qCWarning(vexlinGui) << "Immediate present mode unsupported, falling back to FIFO VSync";
      mode = VK_PRESENT_MODE_FIFO_KHR;
    }
    pl_vulkan_swapchain_params params{};
    params.surface = surface_;
    params.present_mode = mode;
    // At most one frame in flight: less delay between rendering and display, at the cost of
    // throughput.
    params.swapchain_depth = 1;
    swapchain_ = pl_vulkan_create_swapchain(vulkan_, &params);
    // Records the mode in use, not the setting: with vsync off but no immediate mode this is true,
    // and render() then passes a real vsync duration to the frame queue.
    vsyncActive_ = mode == VK_PRESENT_MODE_FIFO_KHR;
    if (!swapchain_ && mode == VK_PRESENT_MODE_IMMEDIATE_KHR) {
      qCWarning(vexlinGui) << "Immediate present mode unsupported, falling back to FIFO VSync";
      params.present_mode = VK_PRESENT_MODE_FIFO_KHR;
      swapchain_ = pl_vulkan_create_swapchain(vulkan_, &params);
      vsyncActive_ = true;
    }
    // The surface is the window's to free, not libplacebo's. destroySwapchain() returns early
    // without a swapchain, so the surface would leak if it were not released here.
    if (!swapchain_) {
      platform::vulkan_surface_destroy(instance_->instance, instance_->get_proc_addr, surface_);
      surface_ = VK_NULL_HANDLE;
    }
    return;
  }
  if (!makeOpenGLContextCurrent()) {
    qCCritical(vexlinGui) << "Failed to make OpenGL context current";
    return;
  }
  pl_opengl_swapchain_params params{};
  params.swap_buffers = swap_buffers_cb;
  params.framebuffer.id = 0;
  params.framebuffer.flipped = false;
  params.priv = this;
  swapchain_ = pl_opengl_create_swapchain(opengl_, &params);
  doneOpenGLContextCurrent();
  if (!swapchain_) qCCritical(vexlinGui) << "Failed creating OpenGL swapchain";
}

// Vulkan tells no one when a present has finished with its semaphores, and the validation layer
// retires a queue's submissions on a thread of its own once their fences are seen: a swapchain
// destroyed right after libplacebo's own wait can free semaphores still counted as in use. Waiting
// for the graphics queues to be idle finishes both before anything of the swapchain goes.
void QmlMainWindow::waitGraphicsQueuesIdle() {
  const auto getQueue = reinterpret_cast<PFN_vkGetDeviceQueue>(vkGetDeviceProcAddr_(vulkan_->device, "vkGetDeviceQueue"));
  const auto waitIdle = reinterpret_cast<PFN_vkQueueWaitIdle>(vkGetDeviceProcAddr_(vulkan_->device, "vkQueueWaitIdle"));
  if (!getQueue || !waitIdle) return;
  // Finish libplacebo's own work first; the loop then waits for whatever else was put on the same
  // queues.
  pl_gpu_finish(placeboGpu());
  const pl_vulkan_queue family = vulkan_->queue_graphics;
  for (uint32_t index = 0; index < family.count; ++index) {
    VkQueue queue = VK_NULL_HANDLE;
    getQueue(vulkan_->device, family.index, index, &queue);
    if (!queue) continue;
    // vkQueueWaitIdle() needs the queue to itself, and libplacebo's lock is what its other users
    // take before they submit.
    vulkan_->lock_queue(vulkan_, int(family.index), int(index));
    waitIdle(queue);
    vulkan_->unlock_queue(vulkan_, int(family.index), int(index));
  }
}

// Tears down in order of dependence: the swapchain goes before the surface it was made from, and
// the wrapped scene texture before the framebuffer that owns the GL texture beneath it. Does
// nothing without a swapchain, so repeated calls are harmless.
void QmlMainWindow::destroySwapchain() {
  if (!swapchain_) return;
  if (renderBackend_ == Vulkan) waitGraphicsQueuesIdle();
  pl_swapchain_destroy(&swapchain_);
  swapchainsDestroyed_++;
  if (renderBackend_ == Vulkan) {
    platform::vulkan_surface_destroy(instance_->instance, instance_->get_proc_addr, surface_);
    surface_ = VK_NULL_HANDLE;
  } else if (sceneFramebuffer_) {
    if (makeOpenGLContextCurrent()) {
      if (quickWindow_) quickWindow_->setRenderTarget(QQuickRenderTarget());
      pl_tex_destroy(placeboGpu(), &sceneTexture_);
      // pl_tex_destroy() let go of the context, and deleting the framebuffer needs it current
      // again.
      makeOpenGLContextCurrent();
      delete sceneFramebuffer_;
      doneOpenGLContextCurrent();
    } else {
      qCWarning(vexlinGui) << "Failed to make OpenGL context current while destroying swapchain";
    }
    sceneFramebuffer_ = nullptr;
  }
  // No window size equals -1, so the next resizeSwapchain() goes through the whole set-up even if
  // the window has kept its size. With Vulkan the scene texture itself stays and is offered for
  // reuse there.
  sceneWidth_ = sceneHeight_ = -1;
}

// Brings the swapchain and the scene target to the window's size, creating the swapchain first if
// there is none. The recorded scene size changes only on success, so after a failure the next call
// tries again.
void QmlMainWindow::resizeSwapchain() {
  if (!swapchain_) createSwapchain();
  if (!swapchain_) return;
  // Sizes here are in device pixels, cut to whole numbers: 1281 wide at a ratio of 1.25 is
  // 1601.25, so 1601.
  int width = int(geometry().width() * devicePixelRatio());
  int height = int(geometry().height() * devicePixelRatio());
  const bool haveTarget = sceneTexture_ && (renderBackend_ == Vulkan || sceneFramebuffer_);
  if (haveTarget && width == sceneWidth_ && height == sceneHeight_) return;
  if (renderBackend_ == OpenGL && !makeOpenGLContextCurrent()) {
    qCCritical(vexlinGui) << "Failed to make OpenGL context current";
    return;
  }
  // Width and height go in as wishes and come back as the size the swapchain took. The scene
  // target below is made from the returned values, so that it matches the frames it is laid over.
  pl_swapchain_resize(swapchain_, &width, &height);
  // libplacebo releases the OpenGL context after each of its calls.
  if (renderBackend_ == OpenGL) makeOpenGLContextCurrent();
  if (renderBackend_ == Vulkan) {
    pl_tex_params params{};
    params.w = width;
    params.h = height;
    params.format = pl_find_fmt(placeboGpu(), PL_FMT_UNORM, 4, 8, 8, PL_FMT_CAP_RENDERABLE);
    params.sampleable = true;
    params.renderable = true;
    // pl_tex_recreate() keeps the texture if it already fits these parameters. It must be
    // renderable for Qt Quick to draw into and sampleable for libplacebo to lay it over the video.
    if (!params.format || !pl_tex_recreate(placeboGpu(), &sceneTexture_, &params)) {
      qCCritical(vexlinGui) << "Failed to create placebo texture";
      return;
    }
    sceneTexturesMade_++;
    VkFormat format = VK_FORMAT_UNDEFINED;
    // Qt Quick draws straight into the image behind libplacebo's texture, without a copy.
    // libplacebo still owns the image, so it has to be handed over and back around each scene
    // frame (beginFrame() and endFrame()).
    const VkImage image = pl_vulkan_unwrap(placeboGpu(), sceneTexture_, &format, nullptr);
    sceneWidth_ = width;
    sceneHeight_ = height;
    quickWindow_->setRenderTarget(QQuickRenderTarget::fromVulkanImage(image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                                                       format, QSize(width, height), 1));
    return;
  }
  QOpenGLFramebufferObjectFormat format;
  format.setAttachment(QOpenGLFramebufferObject::CombinedDepthStencil);
  format.setTextureTarget(GL_TEXTURE_2D);
  // The new framebuffer is made and wrapped before the old one is touched, so that either failure
  // below leaves the previous scene target in use.
  auto *framebuffer = new QOpenGLFramebufferObject(QSize(width, height), format);
  if (!framebuffer->isValid()) {
    qCCritical(vexlinGui) << "Failed to create Qt Quick OpenGL framebuffer object";
    delete framebuffer;
    doneOpenGLContextCurrent();
    return;
  }
  pl_opengl_wrap_params wrap{};
  wrap.texture = framebuffer->texture();
  wrap.framebuffer = framebuffer->handle();
  wrap.width = width;
  wrap.height = height;
  wrap.target = GL_TEXTURE_2D;
  wrap.iformat = framebuffer->format().internalTextureFormat() ? int(framebuffer->format().internalTextureFormat()) : 0x8058;
  pl_tex wrapped = pl_opengl_wrap(placeboGpu(), &wrap);
  makeOpenGLContextCurrent();
  if (!wrapped) {
    qCCritical(vexlinGui) << "Failed to wrap Qt Quick OpenGL framebuffer texture";
    delete framebuffer;
    doneOpenGLContextCurrent();
    return;
  }
  // Qt Quick must let go of the old texture before it is destroyed, and the wrapper goes before
  // the framebuffer whose texture it refers to.
  quickWindow_->setRenderTarget(QQuickRenderTarget());
  pl_tex_destroy(placeboGpu(), &sceneTexture_);
  makeOpenGLContextCurrent();
  delete sceneFramebuffer_;
  sceneFramebuffer_ = framebuffer;
  sceneTexture_ = wrapped;
  sceneTexturesMade_++;
  sceneWidth_ = width;
  sceneHeight_ = height;
  quickWindow_->setRenderTarget(QQuickRenderTarget::fromOpenGLTexture(framebuffer->texture(), framebuffer->size(), 1));
  doneOpenGLContextCurrent();
}

// Runs on the GUI thread. The target must have its new size before the scene is synced to it, and
// items are polished before the sync. As onRenderThread() blocks, the GUI thread stands still
// during the sync, which Qt Quick needs while it copies item state.
void QmlMainWindow::updateSwapchain() {
  if (qmlRoot_) qmlRoot_->setSize(size());
  quickWindow_->resize(size());
  // The off-screen Quick window gets no resize event, which is what sizes its content item; a
  // root anchored to its parent would otherwise lay the interface out at 0 x 0.
  quickWindow_->contentItem()->setSize(size());
  onRenderThread([this] { resizeSwapchain(); });
  renderControl_->polishItems();
  onRenderThread([this] { sync(); });
  update();
}

void QmlMainWindow::updateVSync() {
  // The copy is replaced before the flag goes up, so the pass that sees the flag makes its
  // swapchain with the new setting.
  handOverRenderProfile();
  if (renderBackend_ != Vulkan) return;  // the context's swap interval stays until the next start
  swapchainRecreate_.storeRelease(1);
  scheduleUpdate();
}

// Only raises a flag: frameParams() takes it when the Custom preset is next used, so a change made
// under another preset is kept until then.
void QmlMainWindow::updatePlacebo() { renderOptionsDirty_.storeRelease(1); }

// A hidden window gives up its swapchain, with Vulkan its surface too, before this handler
// returns. render() then ends early until the next expose event makes a new one.
void QmlMainWindow::exposeEvent(QExposeEvent *event) {
  QWindow::exposeEvent(event);
  if (isExposed())
    updateSwapchain();
  else
    onRenderThread([this] { destroySwapchain(); });
}

void QmlMainWindow::resizeEvent(QResizeEvent *event) {
  QWindow::resizeEvent(event);
  saveGeometry();
  updateMouseCursorConfinement();
  if (isExposed()) updateSwapchain();
}

double QmlMainWindow::refreshRate() const {
  return renderpolicy::effectiveRefreshRate(screen() ? screen()->refreshRate() : 0);
}

void QmlMainWindow::scheduleUpdate() {
  // A QTimer may only be started on its own thread, so calls from elsewhere are passed on to the
  // window's.
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(this, [this] { scheduleUpdate(); }, Qt::QueuedConnection);
    return;
  }
  // A running timer is left alone: many requests share one update, and a steady stream of them
  // can't push it back.
  if (updateTimer_->isActive()) return;
  const bool pending = frameQueue_ && frameQueue_->hasPendingFrame();
  updateTimer_->start(renderpolicy::updateIntervalMs(screen() ? screen()->refreshRate() : 0, hasVideo(), pending));
}

// Starts one render pass, unless one is under way. In that case it only leaves a note, and
// finish() in render() turns any number of notes into a single further update().
void QmlMainWindow::update() {
  {
    QMutexLocker lock(&renderStateLock_);
    if (renderInFlight_) {
      updateRequested_ = true;
      return;
    }
    renderInFlight_ = true;
  }
  // The flag is cleared before the sync, so a change that arrives during it raises the flag again
  // and is picked up by a later pass.
  if (sceneChanged_.fetchAndStoreOrdered(0)) {
    renderControl_->polishItems();
    onRenderThread([this] { sync(); });
  }
  // This pass takes the place of the one the timer was waiting for.
  updateTimer_->stop();
  if (renderControl_->thread() == QThread::currentThread())
    render();
  else
    QMetaObject::invokeMethod(renderControl_, [this] { render(); }, Qt::QueuedConnection);
}

// Copies the item tree into the scene graph and, if that changed anything, asks drawScene() for a
// redraw. The scene frame it opens stays open on return; drawScene() or a bare endFrame() in
// render() closes it.
void QmlMainWindow::sync() {
  if (!sceneTexture_) return;
  if (!sceneFrameOpen_ && !beginFrame()) return;
  if (renderControl_->sync()) renderRequested_.storeRelease(1);
}

// Hands the scene texture to Qt Quick. With Vulkan, libplacebo signals the timeline semaphore once
// it has finished with the texture, and the thread waits for that value: if the last was 7, the
// hold signals 8 and the wait ends when the counter reaches 8. The value has to rise with each
// hold, as a timeline semaphore can't go back.
bool QmlMainWindow::beginFrame() {
  if (sceneFrameOpen_) return true;
  if (renderBackend_ == Vulkan) {
    pl_vulkan_sem sem{sceneSemaphore_, ++sceneSemaphoreValue_};
    if (!pl_vulkan_hold(placeboGpu(), sceneTexture_, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, sem)) return false;
    VkSemaphoreWaitInfo wait{};
    wait.sType = VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO;
    wait.semaphoreCount = 1;
    wait.pSemaphores = &sceneSemaphore_;
    const uint64_t value = sceneSemaphoreValue_;
    wait.pValues = &value;
    vkWaitSemaphores_(vulkan_->device, &wait, UINT64_MAX);
  } else if (!makeOpenGLContextCurrent()) {
    return false;
  }
  sceneFrameOpen_ = true;
  renderControl_->beginFrame();
  return true;
}

void QmlMainWindow::endFrame() {
  // Lets render() call this after drawScene() whether or not a frame is still open.
  if (!sceneFrameOpen_) return;
  sceneFrameOpen_ = false;
  renderControl_->endFrame();
  if (renderBackend_ == OpenGL) {
    // Qt Quick leaves GL state behind that would disturb libplacebo's drawing in the same context.
    QQuickOpenGLUtils::resetOpenGLState();
    doneOpenGLContextCurrent();
  } else {
    // The texture goes back to libplacebo after Qt Quick has ended its frame. The empty semaphore
    // gives libplacebo nothing to wait for.
    pl_vulkan_release(placeboGpu(), sceneTexture_, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, pl_vulkan_sem{});
  }
}

// Without a request the texture keeps its last picture, which render() lays over the video again
// at no drawing cost.
void QmlMainWindow::drawScene() {
  if (!renderRequested_.fetchAndStoreOrdered(0)) return;
  if (!beginFrame()) return;
  if (renderBackend_ == OpenGL) clearQuickOpenGLTarget(sceneFramebuffer_);
  renderControl_->render();
  endFrame();
}

// A started swapchain frame that shows nothing of its own: opaque black, so that no stale or
// undefined picture reaches the screen when it is submitted.
void QmlMainWindow::clearTarget(pl_frame &target) {
  if (renderBackend_ == OpenGL) makeOpenGLContextCurrent();
  pl_frame_clear_rgba(placeboGpu(), &target, std::array<float, 4>{0, 0, 0, 1}.data());
}

// Ends the swapchain frame that render() started. A started frame has to be submitted before
// another may start, so the paths that give up call this with present false: the frame is closed
// but not swapped or counted.
bool QmlMainWindow::submit(bool present) {
  if (renderBackend_ == OpenGL) makeOpenGLContextCurrent();
  const bool submitted = pl_swapchain_submit_frame(swapchain_);
  if (!submitted) qCWarning(vexlinGui) << "Failed to submit Placebo frame!";
  if (submitted && present) {
    pl_swapchain_swap_buffers(swapchain_);
    framesPresented_++;
  }
  if (renderBackend_ == OpenGL) doneOpenGLContextCurrent();
  return submitted;
}

// Returns the parameters by value, so what render() changes, such as the hooks, doesn't reach the
// presets. For Custom, the copy still points at the blocks inside customParams_, which must
// therefore stay in place while it is in use.
pl_render_params QmlMainWindow::frameParams(int upscaler) {
  pl_render_params params;
  switch (videoPreset_.load()) {
    case Fast:
      params = pl_render_fast_params;
      break;
    case HighQuality:
    case HighQualitySpatial:
    case HighQualityAdvancedSpatial:
      params = pl_render_high_quality_params;
      break;
    case Custom: {
      // Cleared before the values are read: a change stored meanwhile raises the flag again and is
      // read by a later pass.
      if (renderOptionsDirty_.fetchAndStoreOrdered(0)) {
        const QMap<QString, QString> values = renderSettings().GetPlaceboValues();
        QMutexLocker lock(&frameQueue_->queueLock());
        renderpolicy::applyCustomValues(*customParams_, values);
      }
      // The stored mixer stands as it is: "none" is no frame mixing.
      return customParams_->params;
    }
    default:
      params = pl_render_default_params;
      break;
  }
  Q_UNUSED(upscaler);
  // The built-in presets get a mixer if they have none. Custom returned above, so it alone can
  // reach render() with a null mixer and a mix radius of 0.
  if (!params.frame_mixer) params.frame_mixer = &pl_filter_oversample;
  return params;
}

RenderSettingsReader &QmlMainWindow::renderSettings() {
  const QString profile = renderProfile().name;
  // One reader serves as long as the profile name stays the same; another name gets a reader of
  // its own.
  if (!renderSettings_ || renderSettingsProfile_ != profile) {
    renderSettings_ = std::make_unique<RenderSettingsReader>(profile);
    renderSettingsProfile_ = profile;
  }
  return *renderSettings_;
}

void QmlMainWindow::render() {
  bool again = false;
  const int64_t started = vexlin_time_now_monotonic_us();
  const int presentedBefore = framesPresented_.load();
  // Each way out of render() goes through here. Otherwise renderInFlight_ would stay set and
  // update() would start no further pass. Both flags change under one lock, so an update() from
  // another thread either leaves its note in time or finds the pass over. A noted request is
  // queued at once, while again waits for the timer.
  auto finish = [this, &again, started, presentedBefore] {
    if (currentSeams().rendered)
      currentSeams().rendered(vexlin_time_now_monotonic_us() - started, framesPresented_.load() != presentedBefore);
    bool repeat;
    {
      QMutexLocker lock(&renderStateLock_);
      repeat = updateRequested_;
      renderInFlight_ = false;
      updateRequested_ = false;
    }
    if (repeat) QMetaObject::invokeMethod(this, [this] { update(); }, Qt::QueuedConnection);
    if (again) scheduleUpdate();
  };

  // The resize is needed as well, because destroySwapchain() has forgotten the scene size.
  if (swapchainRecreate_.fetchAndStoreOrdered(0)) {
    destroySwapchain();
    createSwapchain();
    resizeSwapchain();
  }
  if (frameQueue_->takeResetRequest()) frameQueue_->resetPlaceboQueue();
  if (!swapchain_) return finish();
  if (frameQueue_->takeRendererCacheFlush()) pl_renderer_flush_cache(renderer_);

  RenderSettingsReader &stored = renderSettings();
  const int upscaler = int(stored.GetPlaceboUpscaler());
  pl_render_params params = frameParams(upscaler);

  // 0 means no override in each of these four; contrast may also be -1, for an infinite one.
  int trc = 0, prim = 0, peak = 0, contrast = 0;
  if (sessionAttached_ && renderProfile().present) {
    bool missingTrc = false, missingPrim = false;
    trc = renderpolicy::transferFor(stored.GetDisplayTargetTrc(), &missingTrc);
    prim = renderpolicy::primariesFor(stored.GetDisplayTargetPrim(), &missingPrim);
    if ((missingTrc || missingPrim) && !missingTargetWarned_) {
      missingTargetWarned_ = true;
      qCWarning(vexlinGui) << "Display target not known to this renderer, no override";
    }
    peak = stored.GetDisplayTargetPeak();
    contrast = stored.GetDisplayTargetContrast();
  }

  // Seconds per refresh, about 0.0167 at 60 Hz, or 0 when presenting doesn't wait for the display.
  const float vsync = vsyncActive_ ? float(1.0 / refreshRate()) : 0.0f;
  const float radius = params.frame_mixer ? float(pl_frame_mix_radius(&params)) : 0.0f;
  pl_frame_mix mix{};
  bool keptEnqueued = false;
  if (renderBackend_ == OpenGL) makeOpenGLContextCurrent();
  // The mix's frames belong to the queue: no reset on another thread until this pass is done.
  QMutexLocker mixGuard(&frameQueue_->mixLock());
  const pl_queue_status status = frameQueue_->updateForRender(vsync, radius, &mix, &keptEnqueued);
  if (status == PL_QUEUE_ERR) return finish();

  if (renderBackend_ == OpenGL) drawScene();

  // Nothing to show yet but the kept frame is on its way: no swapchain frame this cycle.
  if (mix.num_frames == 0 && keptEnqueued) {
    again = true;
    return finish();
  }

  if (renderBackend_ == OpenGL) makeOpenGLContextCurrent();
  pl_swapchain_frame frame{};
  if (!pl_swapchain_start_frame(swapchain_, &frame)) {
    qCWarning(vexlinGui) << "Failed to start Placebo frame!";
    if (renderBackend_ == OpenGL) doneOpenGLContextCurrent();
    return finish();
  }

  // Picks the frame on show now: the last whose timestamp is not above 0, or the first if all lie
  // ahead. Timestamps of -1.2, -0.2 and 0.8 give the second frame; 0.3 and 1.3 give the first.
  const pl_frame *reference = nullptr;
  for (int i = 0; i < mix.num_frames; i++) {
    if (i > 0 && mix.timestamps[i] > 0) break;
    reference = mix.frames[i];
  }
  pl_color_space hint = reference ? reference->color : pl_color_space{};
  if (trc) hint.transfer = pl_color_transfer(trc);
  if (prim) {
    hint.primaries = pl_color_primaries(prim);
    // The raw coordinates must follow the named primaries, or the two would describe different
    // gamuts.
    hint.hdr.prim = *pl_raw_primaries_get(hint.primaries);
  }
  if (peak) hint.hdr.max_luma = float(peak);
  {
    const float nominal = nominalPeak(hint);
    // A finite contrast needs a fixed peak to divide: a peak of 1000 and a contrast of 2000 give a
    // black level of 0.5 nits.
    if (contrast != 0 && contrast != -1) hint.hdr.max_luma = nominal;
    hint.hdr.min_luma =
        renderpolicy::minimumLuminance(contrast, frame.color_space.hdr.min_luma, frame.color_space.hdr.max_luma, nominal);
  }
  pl_swapchain_colorspace_hint(swapchain_, &hint);

  pl_frame target{};
  pl_frame_from_swapchain(&target, &frame);
  if (target.num_planes == 0) {
    qCWarning(vexlinGui) << "Swapchain frame contains no planes, skipping render";
    submit(false);
    return finish();
  }

  pl_overlay_part part{};
  part.src = {0, 0, float(sceneWidth_), float(sceneHeight_)};
  part.dst = {0, 0, float(sceneWidth_), float(sceneHeight_)};
  // GL's texture rows start at the bottom, so the source is read upside down: for a height of
  // 1080, y0 is 1080 and y1 is 0.
  if (renderBackend_ == OpenGL) std::swap(part.src.y0, part.src.y1);
  pl_overlay overlay{};
  overlay.tex = sceneTexture_;
  overlay.mode = PL_OVERLAY_NORMAL;
  overlay.coords = PL_OVERLAY_COORDS_AUTO;
  overlay.repr = pl_color_repr_rgb;
  // Qt Quick writes colour already multiplied by alpha; treated as independent alpha, translucent
  // edges would come out too dark.
  overlay.repr.alpha = PL_ALPHA_PREMULTIPLIED;
  overlay.color = pl_color_space_srgb;
  overlay.parts = &part;
  overlay.num_parts = 1;
  if (sceneTexture_) {
    target.overlays = &overlay;
    target.num_overlays = 1;
  }

  // The swapchain need not follow the hint, so the overrides are set on the target too. Peak and
  // black level only fill in what the swapchain left unset.
  if (trc) target.color.transfer = pl_color_transfer(trc);
  if (prim) {
    target.color.primaries = pl_color_primaries(prim);
    target.color.hdr.prim = *pl_raw_primaries_get(target.color.primaries);
  }
  if (peak && target.color.hdr.max_luma <= 0) target.color.hdr.max_luma = float(peak);
  if (target.color.hdr.min_luma <= 0) {
    const float nominal = nominalPeak(target.color);
    if (contrast != 0 && contrast != -1) target.color.hdr.max_luma = nominal;
    target.color.hdr.min_luma = contrast == 0 ? hint.hdr.min_luma
                                              : renderpolicy::minimumLuminance(contrast, 0, 0, nominal);
  }

  // The scene must be complete and back with libplacebo before the overlay is sampled below.
  // endFrame() also closes a frame that sync() opened but drawScene() had no request to draw.
  // OpenGL drew its scene earlier, and needs the context again because endFrame() releases it.
  if (renderBackend_ == Vulkan) {
    drawScene();
    endFrame();
  } else {
    endFrame();
    makeOpenGLContextCurrent();
  }

  bool rendered = false;
  if (mix.num_frames > 0) {
    pl_rect2df source = reference ? reference->crop : pl_rect2df{};
    // An empty crop stands for the whole picture, so its size is taken from the first plane.
    if (reference && pl_rect_w(source) == 0) {
      source.x1 = float(reference->planes[0].texture->params.w);
      source.y1 = float(reference->planes[0].texture->params.h);
    }
    const pl_rect2df whole = {0, 0, float(frame.fbo->params.w), float(frame.fbo->params.h)};
    target.crop = renderpolicy::placeVideo(videoMode_, zoomFactor_, source, whole);
    if (frame.color_repr.alpha == PL_ALPHA_UNKNOWN) params.background_transparency = 0;
    const double scale = reference ? renderpolicy::upscaleFactor(source, target.crop) : 0;
    const renderpolicy::HookChoice choice = renderpolicy::chooseHook(videoPreset_, upscaler, scale);
    const pl_hook *hook = choice.hook == renderpolicy::Hook::Fsr         ? fsrHook_
                          : choice.hook == renderpolicy::Hook::Fsrcnnx8  ? fsrcnnx8Hook_
                          : choice.hook == renderpolicy::Hook::Fsrcnnx16 ? fsrcnnx16Hook_
                                                                          : nullptr;
    // A null hook, whether none was chosen or the chosen one isn't loaded, means no hook. params
    // keeps the address of this local, so it has to live until the render call below.
    if (hook) {
      params.hooks = &hook;
      params.num_hooks = 1;
      qCDebug(vexlinGui) << choice.line;
    } else {
      params.hooks = nullptr;
      params.num_hooks = 0;
    }
    // One missing or plane-less frame spoils the whole mix. The queue is then asked to reset,
    // unless that is already pending, and the request is taken at the start of a later pass.
    bool valid = true;
    for (int i = 0; i < mix.num_frames; i++) valid = valid && mix.frames[i] && mix.frames[i]->num_planes > 0;
    if (!valid) {
      qCWarning(vexlinGui) << "Frame mix contains an invalid frame, skipping render";
      if (!frameQueue_->resetRequested()) frameQueue_->queuePlaceboReset(false);
      clearTarget(target);
      submit(false);
      return finish();
    }
    rendered = pl_render_image_mix(renderer_, &mix, &target, &params);
    if (!rendered) {
      qCWarning(vexlinGui) << "Failed to render Placebo frame!";
      clearTarget(target);
      submit(false);
      return finish();
    }
  } else {
    // With no image, libplacebo draws just the overlay, so the interface shows without video.
    rendered = pl_render_image(renderer_, nullptr, &target, &params);
    if (!rendered) {
      qCWarning(vexlinGui) << "Failed to render held/overlay-only frame";
      clearTarget(target);
      submit(false);
      return finish();
    }
  }
  submit(true);
  // The loop keeps itself going only while there is something to do: video that hasn't ended, a
  // waiting frame, a changed scene or a pending reset. Otherwise it rests until update() or
  // scheduleUpdate() is called. The flags are only read here; the next pass clears them.
  again = (status != PL_QUEUE_EOF && hasVideo()) || (frameQueue_ && frameQueue_->hasPendingFrame()) ||
          sceneChanged_.loadAcquire() || renderRequested_.loadAcquire() || frameQueue_->resetRequested();
  finish();
}
