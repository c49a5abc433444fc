// The "vexlin.gui" logging category (see vexlinguilog.h).
#include "vexlinguilog.h"

Q_LOGGING_CATEGORY(vexlinGui, "vexlin.gui", QtInfoMsg)
