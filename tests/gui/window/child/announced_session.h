// A stream session announced to the backend for a scope: withdrawn on every way out, before the
// session goes, so that the pages shown over it release their grabs on it.
#pragma once

#include "backend_access.h"
#include "qmlbackend.h"
#include "stream_fixture.h"

namespace inputdriver {

class AnnouncedSession {
 public:
  AnnouncedSession(QmlBackend *backend, StreamSession *session) : backend_(backend) {
    QmlBackendTestAccess::announceSession(*backend_, session);
  }
  ~AnnouncedSession() {
    QmlBackendTestAccess::announceSession(*backend_, nullptr);
    streamtest::Pump(300);
  }
  AnnouncedSession(const AnnouncedSession &) = delete;
  AnnouncedSession &operator=(const AnnouncedSession &) = delete;

 private:
  QmlBackend *backend_;
};

}  // namespace inputdriver
