// The service's verified stream limits of a console; the default is the unverified record.
#pragma once

#include <QString>

#include <cstdint>

struct ProductStreamCapabilities {
  int32_t consoleClass = -1;  // 0 Gen4 standard, 1 Gen4 Pro, 2 Gen5; -1 not verified
  int32_t maxHeight = 720;
  int32_t maxFps = 30;
  QString verifiedAt;
};
