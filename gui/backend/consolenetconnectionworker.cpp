// The remote-connection set-up on the ConsoleNet connection thread.
#include "consolenetconnectionworker.h"

#include "streaming/streamsession.h"

void ConsoleNetConnectionWorker::ConnectConsoleNetConnection(StreamSession *session, const QString &duid,
                                                             const bool &gen5) {
  const int err = session ? session->ConnectConsoleNetConnection(duid, gen5) : VEXLIN_ERR_UNINITIALIZED;
  emit resultReady(static_cast<VexlinErrorCode>(err));
}
