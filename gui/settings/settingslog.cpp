#include "settingslog.h"

Q_LOGGING_CATEGORY(vexlinGui, "vexlin.gui", QtInfoMsg)
