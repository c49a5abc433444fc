#include "settingslog.h"

extern "C" {
#include <libavutil/log.h>
}

Q_LOGGING_CATEGORY(vexlinGui, "vexlin.gui", QtInfoMsg)
Q_LOGGING_CATEGORY(vantroLog, "vantro", QtInfoMsg)

void ApplyLogVerbosity(bool verbose) {
  if (verbose)
    QLoggingCategory::setFilterRules(QStringLiteral("vexlin.gui.debug=true"));
  else
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false\nvantro.info=true"));
  // FFmpeg's own lines (the hardware decoders' probe, a decoder's complaints about frames the
  // stream repairs anyway): the client reports the failures that matter in its own words.
  av_log_set_level(verbose ? AV_LOG_INFO : AV_LOG_FATAL);
}
