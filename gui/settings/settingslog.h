// The Qt logging category of the client's interface side ("vexlin.gui"): information and above,
// debug only while the settings facade switches it on.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(vexlinGui)
