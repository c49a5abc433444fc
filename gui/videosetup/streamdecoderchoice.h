// The hardware decoder a new stream asks for: the configured name checked against what this PC
// offers, the renderer's needs, the product policy with its crash guard, and the fall-backs when
// the Vulkan decode device cannot be made. Pure apart from the two hooks; the lines it would log
// come back in the result, so that the caller logs them in order (and tests read them).
#pragma once

#include <QString>
#include <QStringList>

#include <functional>

extern "C" {
struct AVBufferRef;
}

struct StreamDecoderInputs {
  QString configured;      // the connect info's hardware decoder name
  QStringList available;   // what the settings facade offers ("none" first)
  bool product_policy = false;  // product mode with the Vulkan renderer, or without a window
  bool opengl = false;     // the window renders with OpenGL
  bool nvidia = false;     // the window reports an NVIDIA card
  // Product policy only: the quarantined names (consuming an interrupted attempt).
  std::function<QStringList()> consume_quarantine;
  // Only when the choice is "vulkan": the window's decode device (null when it cannot be made).
  std::function<AVBufferRef *()> vulkan_device;
};

struct StreamDecoderChoice {
  QString hw;                       // empty: software decoding
  AVBufferRef *device = nullptr;    // the Vulkan decode device when hw is "vulkan"
  QStringList info_lines;           // in the order they are to be logged
};

StreamDecoderChoice chooseStreamDecoder(const StreamDecoderInputs &in);
