// The Qt logging categories of the client: "vexlin.gui", the interface side's lines (the
// developer's information, and debug while verbose), and "vantro", the few lines a user reads at
// the default level (the start, a stream's start and end, an error the user was shown).
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(vexlinGui)
Q_DECLARE_LOGGING_CATEGORY(vantroLog)

// What the terminal shows. Not verbose: every category's warnings and errors and only "vantro"'s
// information, FFmpeg only when it cannot go on. Verbose: every category's information and the
// interface's debug, FFmpeg at its usual level. QT_LOGGING_RULES still overrides the categories.
void ApplyLogVerbosity(bool verbose);
