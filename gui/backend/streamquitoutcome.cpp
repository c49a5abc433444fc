#include "streamquitoutcome.h"

#include <QCoreApplication>

// The core's reorder queue has a field named like Qt's "slots" keyword.
#pragma push_macro("slots")
#undef slots
#include "vexlin/session.h"
#pragma pop_macro("slots")

bool isStreamRecoveryReason(int reason) { return (reason >= 2 && reason <= 4) || (reason >= 7 && reason <= 11); }

bool isUnplayableStream(int reason, const QString &reason_text) {
  return reason == VEXLIN_QUIT_REASON_STREAM_CONNECTION_UNKNOWN && !reason_text.isEmpty();
}

StreamQuitOutcome chooseStreamQuitOutcome(const StreamQuitSituation &s, int reason) {
  if (!s.product_mode) return StreamQuitOutcome::Message;
  if (s.return_phase == 1) return StreamQuitOutcome::PortalReturn;
  if (s.session_ending || s.transfer_pending) return StreamQuitOutcome::PortalReturn;
  if (s.demo && !s.deadline_running) return StreamQuitOutcome::PortalReturn;
  // Recovering would meet the same stream again, one attempt after another: the user is told.
  if (s.unplayable_stream) return StreamQuitOutcome::Message;
  if (s.demo) return s.has_client ? StreamQuitOutcome::Recover : StreamQuitOutcome::Message;
  if (s.has_client && s.deadline_running) {
    if (isStreamRecoveryReason(reason)) return StreamQuitOutcome::Recover;
    if (reason == VEXLIN_QUIT_REASON_STOPPED && s.recovering) return StreamQuitOutcome::Recover;
  }
  return StreamQuitOutcome::Message;
}

StreamQuitMessage streamQuitMessage(bool product_mode, int reason, const QString &reason_text) {
  StreamQuitMessage m;
  if (reason == VEXLIN_QUIT_REASON_STOPPED || reason == VEXLIN_QUIT_REASON_STREAM_CONNECTION_REMOTE_SHUTDOWN) {
    if (!product_mode) return m;
    m.present = true;
    m.title = QCoreApplication::translate("QmlBackend", "Conexao encerrada");
    m.text = QCoreApplication::translate("QmlBackend", "A conexao com o console foi encerrada.");
    return m;
  }
  m.present = true;
  m.title = QCoreApplication::translate("QmlBackend", "Session has quit");
  m.text = QCoreApplication::translate("QmlBackend", "Streaming session ended") + QStringLiteral(":\n") +
           QString::fromUtf8(vexlin_quit_reason_string(static_cast<VexlinQuitReason>(reason)));
  if (!reason_text.isEmpty())
    m.text += QStringLiteral("\n") + QCoreApplication::translate("QmlBackend", "Reason") + QStringLiteral(": \"") +
              reason_text + QStringLiteral("\"");
  return m;
}
