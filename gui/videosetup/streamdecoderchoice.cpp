#include "streamdecoderchoice.h"

#include "productdecoderruntime.h"

StreamDecoderChoice chooseStreamDecoder(const StreamDecoderInputs &in) {
  StreamDecoderChoice out;
  QString hw = in.configured;
  if (!hw.isEmpty() && hw != QLatin1String("auto") && hw != QLatin1String("none") && !in.available.contains(hw)) {
    out.info_lines << QStringLiteral("Configured hw decoder \"%1\" is not currently available, falling back to auto")
                          .arg(hw);
    hw = QStringLiteral("auto");
  }
  const bool cuda = in.nvidia && in.available.contains(QLatin1String("cuda"));
  const bool d3d11va = in.available.contains(QLatin1String("d3d11va"));

  if (in.product_policy) {
    const QStringList quarantined = in.consume_quarantine ? in.consume_quarantine() : QStringList();
    const WindowsDecoderSelection selection = ProductDecoderRuntime::selectWindowsDecoder(hw, in.available, quarantined);
    hw = selection.decoder;
    out.info_lines << QStringLiteral("[VantroGraphics] renderer=vulkan decoder=%1 reason=%2 quarantined=%3")
                          .arg(hw.isEmpty() ? QStringLiteral("software") : hw, selection.reason,
                               quarantined.isEmpty() ? QStringLiteral("none") : quarantined.join(QLatin1Char(',')));
  } else if (hw == QLatin1String("auto")) {
    hw.clear();
    if (!in.opengl && in.available.contains(QLatin1String("vulkan"))) {
      out.info_lines << QStringLiteral("Auto hw decoder selecting vulkan");
      hw = QStringLiteral("vulkan");
    } else if (cuda) {
      out.info_lines << QStringLiteral("Auto hw decoder selecting cuda");
      hw = QStringLiteral("cuda");
    } else if (d3d11va) {
      out.info_lines << QStringLiteral("Auto hw decoder selecting d3d11va");
      hw = QStringLiteral("d3d11va");
    }
  } else if (in.opengl && hw == QLatin1String("vulkan")) {
    if (cuda) {
      out.info_lines << QStringLiteral("Renderer backend is OpenGL, falling back from vulkan decoder to cuda");
      hw = QStringLiteral("cuda");
    } else if (d3d11va) {
      out.info_lines << QStringLiteral("Renderer backend is OpenGL, falling back from vulkan decoder to d3d11va");
      hw = QStringLiteral("d3d11va");
    } else {
      out.info_lines << QStringLiteral("Renderer backend is OpenGL, falling back from vulkan decoder to software decoder");
      hw.clear();
    }
  }

  if (hw == QLatin1String("vulkan")) {
    out.device = in.vulkan_device ? in.vulkan_device() : nullptr;
    if (!out.device) {
      hw.clear();
      out.info_lines << QStringLiteral("vulkan video decoding not supported by your gpu driver, retrying other hw video decoders");
      if (cuda) {
        out.info_lines << QStringLiteral("Falling back to cuda");
        hw = QStringLiteral("cuda");
      } else if (d3d11va) {
        out.info_lines << QStringLiteral("Falling back to d3d11va");
        hw = QStringLiteral("d3d11va");
      }
      if (hw.isEmpty()) out.info_lines << QStringLiteral("Falling back to software decoder");
    }
  }
  out.hw = hw;
  return out;
}
