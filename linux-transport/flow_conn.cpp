// Adapter from a stack connection to a flow's connection. Runs on the flow's threads.
#include "flow_conn.h"

namespace transport {

flowio::IoResult FlowConn::Read(uint8_t *buf, size_t cap) {
  flowio::IoResult r;
  Status st = conn_->Read(buf, cap, &r.count);
  // No read deadline is ever set here, so a read ends only with data, end of stream, an error
  // or Close.
  if (!st.ok() && st.Is(kErrEOF) && !conn_->IsDatagram()) {
    r.eof = true;
  } else {
    r.error = st;
  }
  return r;
}

flowio::IoResult FlowConn::Write(const uint8_t *buf, size_t len, uint64_t deadline_us) {
  flowio::IoResult r;
  r.error = conn_->SetWriteDeadline(deadline_us);
  if (!r.error.ok()) return r;
  r.error = conn_->Write(buf, len, &r.count);
  return r;
}

void FlowConn::Close() {
  if (closed_.exchange(true)) return;
  conn_->Close();
  std::function<void()> hook = std::move(on_close_);
  if (hook) hook();
}

}  // namespace transport
