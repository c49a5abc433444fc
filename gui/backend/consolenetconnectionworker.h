// The remote-connection set-up of a stream to an account console, on the backend's ConsoleNet
// connection thread: it blocks there until the control path is set up or has failed, and
// reports the core's result.
#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>

#include <vexlin/common.h>

class StreamSession;

Q_DECLARE_METATYPE(VexlinErrorCode)

class ConsoleNetConnectionWorker : public QObject {
  Q_OBJECT
 public:
  void ConnectConsoleNetConnection(StreamSession *session, const QString &duid, const bool &gen5);

 signals:
  void resultReady(VexlinErrorCode err);
};
