// The connection a flow runs over, made from a connection of the memory stack: the flow's
// worker reads it, caller threads write it with the flow's deadline, any thread closes it.
// Close runs an optional hook once, after the stack connection is closed (the transport uses
// it to forget the connection).
// Threads: one reader, one writer and any closer at a time; the stack connection is itself
// safe for that, so the adapter only guards its run-once close.
#pragma once
#include <atomic>
#include <functional>
#include <memory>

#include "internal/flowio/conn.h"
#include "stack_conn.h"

namespace transport {

class FlowConn : public flowio::Conn {
 public:
  explicit FlowConn(std::shared_ptr<StackConn> conn, std::function<void()> on_close = {})
      : conn_(std::move(conn)), on_close_(std::move(on_close)) {}
  ~FlowConn() override { Close(); }

  flowio::IoResult Read(uint8_t *buf, size_t cap) override;
  flowio::IoResult Write(const uint8_t *buf, size_t len, uint64_t deadline_us) override;
  void Close() override;
  bool DeliverTo(flowio::DatagramSink *sink) override { return conn_->DeliverTo(sink); }

 private:
  const std::shared_ptr<StackConn> conn_;
  std::function<void()> on_close_;  // taken by the one Close that wins closed_
  std::atomic<bool> closed_{false};
};

}  // namespace transport
