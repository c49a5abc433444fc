// The logging category of the window, the backend and the wake watcher: "vexlin.gui",
// information and above enabled by default. Any thread.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(vexlinGui)
