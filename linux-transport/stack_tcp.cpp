// TCP connections of the memory stack. Callers' threads block here on mu_/cv_; the stack's
// callbacks run under its core lock and only queue and signal.
#include "stack_tcp.h"

#include <algorithm>
#include <cstring>

namespace transport {
namespace {
constexpr Error kErrRefused{StatusCode::kRefused, "connection refused"};
constexpr Error kErrReset{StatusCode::kReset, "connection reset by peer"};
constexpr Error kErrCanceled{StatusCode::kCanceled, "operation was canceled"};
// The stack's slow timer ticks every 500 ms and counts retransmission times in those ticks. Its
// first SYN retransmission comes after 3 s, and it does not back off while connecting: a dial
// with a 2 s budget would never see a second SYN. Ours start at one tick (250-500 ms after the
// SYN, as the ticks fall) and double with every retransmission.
constexpr s16_t kSynRetransmitTicks = 1;
constexpr u8_t kSynBackoffMax = 4;
// Read bytes are given back to the receive window once this many have gathered: the stack's own
// threshold for announcing a grown window.
constexpr size_t kWindowReturnStep = TCP_WND_UPDATE_THRESHOLD;
}  // namespace

Status StackTcpConn::Dial(uint8_t netif_idx, uint32_t local_be, uint32_t dst_be, uint16_t port, Context *ctx,
                          uint64_t deadline_us, std::unique_ptr<StackConn> *out) {
  lwip::ensure_started();
  std::unique_ptr<StackTcpConn> c(new StackTcpConn());
  {
    lwip::CoreLock core;
    tcp_pcb *pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    if (pcb == nullptr) return Status::Err("connection unavailable: out of memory");
    tcp_bind_netif(pcb, netif_get_by_index(netif_idx));
    ip_addr_t local = IPADDR4_INIT(local_be);
    ip_addr_t dst = IPADDR4_INIT(dst_be);
    err_t err = tcp_bind(pcb, &local, 0);
    if (err == ERR_OK) {
      tcp_arg(pcb, c.get());
      tcp_recv(pcb, on_recv);
      tcp_sent(pcb, on_sent);
      tcp_err(pcb, on_error);
      tcp_nagle_disable(pcb);
      pcb->rto = kSynRetransmitTicks;
      tcp_poll(pcb, on_syn_poll, 1);
      err = tcp_connect(pcb, &dst, port, on_connected);
    }
    if (err != ERR_OK) {
      tcp_arg(pcb, nullptr);
      tcp_abort(pcb);
      return Status::Err(std::string("connect: ") + lwip::err_text(err));
    }
    c->pcb_ = pcb;
  }

  StackTcpConn *raw = c.get();
  uint64_t waker = 0;
  if (ctx != nullptr) {
    waker = ctx->OnCancel([raw] {
      std::lock_guard<std::mutex> lk(raw->mu_);
      raw->cv_.notify_all();
    });
  }
  bool connected;
  Status failure;
  bool cancelled = false;
  {
    std::unique_lock<std::mutex> lk(c->mu_);
    wait_until_us(c->cv_, lk, deadline_us, [&] {
      return c->connected_ || !c->failure_.ok() || (ctx != nullptr && ctx->Cancelled());
    });
    connected = c->connected_;
    failure = c->failure_;
    cancelled = ctx != nullptr && ctx->Cancelled();
  }
  if (ctx != nullptr) ctx->Unregister(waker);
  if (connected && failure.ok() && !cancelled) {
    *out = std::move(c);
    return Status::Ok();
  }
  c->Close();
  if (!failure.ok()) return failure;
  if (cancelled) return Status::Err(kErrCanceled);
  return Status::Err(kErrTimeout);
}

StackTcpConn::~StackTcpConn() { Close(); }

err_t StackTcpConn::on_connected(void *arg, tcp_pcb *, err_t) {
  auto *c = static_cast<StackTcpConn *>(arg);
  if (c == nullptr) return ERR_OK;
  std::lock_guard<std::mutex> lk(c->mu_);
  c->connected_ = true;
  c->cv_.notify_all();
  return ERR_OK;
}

// Every slow tick while the pcb lives, after the stack's retransmission check: doubles the SYN's
// retransmission time, and stops once the connection is no longer being made.
err_t StackTcpConn::on_syn_poll(void *, tcp_pcb *pcb) {
  if (pcb->state != SYN_SENT) {
    tcp_poll(pcb, nullptr, 0);
    return ERR_OK;
  }
  pcb->rto = static_cast<s16_t>(kSynRetransmitTicks << std::min<u8_t>(pcb->nrtx, kSynBackoffMax));
  return ERR_OK;
}

err_t StackTcpConn::on_recv(void *arg, tcp_pcb *pcb, pbuf *p, err_t) {
  auto *c = static_cast<StackTcpConn *>(arg);
  if (c == nullptr) {
    // Detached: nobody reads any more.
    if (p != nullptr) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  {
    std::lock_guard<std::mutex> lk(c->mu_);
    if (p == nullptr) {
      c->eof_ = true;
    } else {
      std::vector<uint8_t> chunk(p->tot_len);
      pbuf_copy_partial(p, chunk.data(), p->tot_len, 0);
      pbuf_free(p);
      if (!chunk.empty()) c->rx_.push_back(std::move(chunk));
    }
  }
  // Woken after the unlock, so that the reader does not wake only to wait for the lock. The
  // stack's lock, held by the caller, keeps the connection alive meanwhile (Close takes it).
  flowio::notify_all_held(c->wake_);
  return ERR_OK;
}

err_t StackTcpConn::on_sent(void *arg, tcp_pcb *, u16_t) {
  auto *c = static_cast<StackTcpConn *>(arg);
  if (c == nullptr) return ERR_OK;
  {
    std::lock_guard<std::mutex> lk(c->mu_);
    ++c->sent_events_;
  }
  flowio::notify_all_held(c->wake_);  // after the unlock, as in on_recv
  return ERR_OK;
}

// The stack has freed the pcb already.
void StackTcpConn::on_error(void *arg, err_t err) {
  auto *c = static_cast<StackTcpConn *>(arg);
  if (c == nullptr) return;
  c->pcb_ = nullptr;
  std::lock_guard<std::mutex> lk(c->mu_);
  if (c->failure_.ok()) {
    if (!c->connected_) {
      c->failure_ = err == ERR_RST ? Status::Err(kErrRefused) : Status::Err(std::string("connect: ") + lwip::err_text(err));
    } else {
      c->failure_ = err == ERR_RST ? Status::Err(kErrReset) : Status::Err(std::string("connection ") + lwip::err_text(err));
    }
  }
  c->cv_.notify_all();
}

Status StackTcpConn::Read(uint8_t *buf, size_t cap, size_t *n) {
  *n = 0;
  size_t got = 0;
  size_t returned = 0;
  {
    std::unique_lock<std::mutex> lk(mu_);
    bool ready = wait_until_us(cv_, lk, read_deadline_, [&] {
      return closed_ || !rx_.empty() || eof_ || !failure_.ok() || deadline_passed(read_deadline_);
    });
    if (closed_) return Status::Err(kErrNetClosed);
    if (rx_.empty()) {
      if (eof_) return Status::Err(kErrEOF);
      if (!failure_.ok()) return failure_;
      (void)ready;
      return Status::Err(kErrTimeout);
    }
    while (got < cap && !rx_.empty()) {
      std::vector<uint8_t> &front = rx_.front();
      size_t take = std::min(cap - got, front.size() - rx_front_off_);
      std::memcpy(buf + got, front.data() + rx_front_off_, take);
      got += take;
      rx_front_off_ += take;
      if (rx_front_off_ == front.size()) {
        rx_.pop_front();
        rx_front_off_ = 0;
      }
    }
    // The window is given back in steps: the stack announces a larger window only once it grew
    // by its own update threshold anyway, and each step takes the stack's lock, which the
    // receiving thread wants for every segment. What is held back stays below that threshold, so
    // the window never closes on it.
    read_unreturned_ += got;
    if (read_unreturned_ >= kWindowReturnStep) {
      returned = read_unreturned_;
      read_unreturned_ = 0;
    }
  }
  *n = got;
  if (returned == 0) return Status::Ok();
  // Open the window again for what was read.
  lwip::CoreLock core;
  for (size_t left = returned; left > 0 && pcb_ != nullptr;) {
    u16_t step = static_cast<u16_t>(std::min<size_t>(left, 0xFFFF));
    tcp_recved(pcb_, step);
    left -= step;
  }
  return Status::Ok();
}

Status StackTcpConn::Write(const uint8_t *buf, size_t len, size_t *n) {
  *n = 0;
  size_t written = 0;
  while (written < len) {
    uint64_t seen_sent;
    {
      lwip::CoreLock core;
      uint64_t deadline;
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (closed_) return Status::Err(kErrNetClosed);
        if (!failure_.ok()) return failure_;
        deadline = write_deadline_;
        seen_sent = sent_events_;
      }
      if (pcb_ == nullptr) return Status::Err(kErrNetClosed);
      if (deadline_passed(deadline)) {
        *n = written;
        return Status::Err(kErrTimeout);
      }
      size_t room = std::min<size_t>(tcp_sndbuf(pcb_), 0xFFFF);
      size_t step = std::min(room, len - written);
      if (step > 0 && tcp_sndqueuelen(pcb_) < TCP_SND_QUEUELEN) {
        u8_t flags = TCP_WRITE_FLAG_COPY | (written + step < len ? TCP_WRITE_FLAG_MORE : 0);
        err_t err = tcp_write(pcb_, buf + written, static_cast<u16_t>(step), flags);
        if (err == ERR_OK) {
          written += step;
        } else if (err != ERR_MEM) {
          *n = written;
          return Status::Err(std::string("write: ") + lwip::err_text(err));
        }
      }
      tcp_output(pcb_);
      *n = written;
      if (written == len) break;
    }
    std::unique_lock<std::mutex> lk(mu_);
    wait_until_us(cv_, lk, write_deadline_, [&] {
      return closed_ || !failure_.ok() || sent_events_ != seen_sent || deadline_passed(write_deadline_);
    });
  }
  *n = written;
  return Status::Ok();
}

Status StackTcpConn::SetReadDeadline(uint64_t deadline_us) {
  std::lock_guard<std::mutex> lk(mu_);
  read_deadline_ = deadline_us;
  cv_.notify_all();
  return Status::Ok();
}

Status StackTcpConn::SetWriteDeadline(uint64_t deadline_us) {
  std::lock_guard<std::mutex> lk(mu_);
  write_deadline_ = deadline_us;
  cv_.notify_all();
  return Status::Ok();
}

void StackTcpConn::detach_locked() {
  if (pcb_ == nullptr) return;
  tcp_arg(pcb_, nullptr);
  tcp_sent(pcb_, nullptr);
  tcp_err(pcb_, nullptr);
  // recv stays on_recv with a null arg: it acknowledges and frees what still arrives.
  if (tcp_close(pcb_) != ERR_OK) tcp_abort(pcb_);
  pcb_ = nullptr;
}

Status StackTcpConn::Close() {
  lwip::CoreLock core;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return Status::Ok();
    closed_ = true;
    rx_.clear();
    cv_.notify_all();
  }
  detach_locked();
  return Status::Ok();
}

}  // namespace transport
