// The tunnel's control plane: answers the JSON control requests ("prepare-key", "connect",
// "refresh", "disconnect"), holds the prepared key pair and the one active tunnel, publishes
// its handle for readers that never wait for a request and opens the connections of flows on it.
//
// Threads: Request, Shutdown and OpenConn run on their callers' threads and are serialised by
// mu_ (a request holds it throughout, name resolution and the console probe included);
// ActiveHandle and FlowGuard run on any thread and never take mu_, only published_.lock for the
// copy of a pointer. Lock order: mu_ before published_.lock and before the transport's own lock.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/flowio/conn.h"
#include "session/authorization.h"
#include "status.h"
#include "transport.h"

namespace transport::session {

inline constexpr size_t kMaxRequestBytes = 32768;

inline constexpr Error kErrPrepare{StatusCode::kPrepare, "nao foi possivel preparar a rede"};
inline constexpr Error kErrSessionEnded{StatusCode::kSessionEnded, "sessao de rede encerrada"};
inline constexpr Error kErrStart{StatusCode::kStart, "nao foi possivel iniciar a rede privada"};
inline constexpr Error kErrConsoleUnavailable{StatusCode::kConsoleUnavailable, "console indisponivel pela rede privada"};
inline constexpr Error kErrHandleUnavailable{StatusCode::kHandleUnavailable, "identificador de rede indisponivel"};
inline constexpr Error kErrUpdate{StatusCode::kUpdate, "nao foi possivel atualizar a rede"};
inline constexpr Error kErrRevisionUnavailable{StatusCode::kRevisionUnavailable, "nova revisao da rede indisponivel"};

// True while the transport a flow was opened on is alive; never switches to a later one.
using FlowGuardFunc = std::function<bool()>;

class Manager {
 public:
  // device: the WireGuard device the tunnels are built with; empty for ours.
  explicit Manager(DeviceFactory device = {});
  ~Manager();
  // Tunnels built from now on use this device (tests plug in their own); empty for ours.
  void UseDevice(DeviceFactory device);
  Manager(const Manager &) = delete;
  Manager &operator=(const Manager &) = delete;

  // One request in, one compact JSON reply out; never fails (failures are replies).
  std::string Request(std::string_view raw);
  // Closes the active tunnel and wipes the key pair held in memory.
  void Shutdown();
  // The published handle while its transport is alive, else 0. Never waits for a request.
  uint64_t ActiveHandle() const;
  // The guard of flows begun on handle: empty unless handle is the published one. Never waits
  // for a request.
  FlowGuardFunc FlowGuard(uint64_t handle) const;
  // The dial of a flow: protocol 1 TCP, 2 UDP, to a literal IP address through the tunnel of
  // handle. kErrAuthorization when handle is not the active tunnel's or the arguments are
  // bad; the transport's errors otherwise.
  Status OpenConn(uint64_t handle, int protocol, const std::string &host, int port,
                  std::unique_ptr<flowio::Conn> *out);

 private:
  struct Snapshot {
    uint64_t handle = 0;
    std::shared_ptr<Transport> transport;
  };

  Status prepare(std::string *public_key);
  Status connect(const std::string &payload, const std::string &signature, bool refresh);
  Status disconnect(const std::string &session_id);
  Status update(const Authorization &auth, const Endpoint &endpoint);
  Status build(const Authorization &auth, const Endpoint &endpoint, uint64_t lifetime_us);
  Status probe(Transport &t, const std::string &console);
  void close();
  std::shared_ptr<const Snapshot> published() const;
  void publish(std::shared_ptr<const Snapshot> next);

  // A plain lock rather than std::atomic<std::shared_ptr>: GCC 12's ends a load with a relaxed
  // unlock, so the load's read of the pointer is not ordered before the next store's write.
  struct Published {
    mutable std::mutex lock;                   // held only to copy or swap snapshot
    std::shared_ptr<const Snapshot> snapshot;  // replaced as a whole, never changed in place
  } published_;

  std::mutex mu_;  // guards every field below
  DeviceFactory device_;
  std::array<uint8_t, 32> private_{};
  std::string public_;  // standard base64 of the public key; empty until prepared
  uint64_t next_ = 0;   // the last handle issued; never reset
  uint64_t handle_ = 0;
  std::shared_ptr<Transport> active_;
  Authorization authorization_;
  std::string console_;  // the console's tunnel address of the active tunnel
};

}  // namespace transport::session
