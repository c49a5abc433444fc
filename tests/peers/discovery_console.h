// A console's discovery side for tests: listens on two UDP ports (the Gen4 and the Gen5 search
// port) of one loopback address, answers every search with the HTTP-like status text (ready
// or standby) of its console, and records every search and wake-up it receives. A wake-up
// with the console's credential puts a standby console into ready. One thread of its own.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

namespace peers {

class DiscoveryConsole {
 public:
  struct Identity {
    std::string host_id = "0123456789AB";
    std::string host_name = "Living Room";
    std::string host_type = "Gen4";
    std::string system_version = "07020001";
    std::string host_request_port = "997";
    std::string running_app_titleid;  // empty: not in the answer
    std::string running_app_name;
    // The console answers searches of its own protocol only (a Gen4 on the Gen4 port).
    std::string protocol_version = "00020020";
  };

  struct Datagram {
    std::string text;       // up to the first NUL
    size_t size = 0;        // bytes received, NUL included
    bool on_gen5_port = false;
    sockaddr_in from{};
  };

  DiscoveryConsole() = default;
  ~DiscoveryConsole();
  DiscoveryConsole(const DiscoveryConsole &) = delete;
  DiscoveryConsole &operator=(const DiscoveryConsole &) = delete;

  // Binds both ports on ip (0: a port the system picks) and starts the thread.
  bool start(const std::string &ip, uint16_t gen4_port, uint16_t gen5_port);
  void stop();
  uint16_t gen4_port() const { return gen4_port_; }
  uint16_t gen5_port() const { return gen5_port_; }

  void set_identity(const Identity &identity);
  void set_standby(bool standby);
  bool standby() const;
  void set_wake_credential(uint64_t credential);
  // Off: searches are recorded but not answered (the console went away).
  void set_answering(bool on);
  // On: answers the searches of both protocols, each with its own identity.
  void set_answer_all(bool on);

  // Sends one datagram from the Gen4 port, e.g. an answer nobody asked for.
  bool send_to(const sockaddr_in &to, const std::string &bytes);
  // The answer this console gives to a search.
  std::string answer() const;

  size_t searches() const;
  std::vector<Datagram> received() const;
  std::vector<uint64_t> wakeups() const;
  // Waits (bounded, real time) until at least count searches (wake-ups) have arrived.
  bool wait_searches(size_t count, int timeout_ms = 5000) const;
  bool wait_wakeups(size_t count, int timeout_ms = 5000) const;

 private:
  void run();
  void on_datagram(int sock, bool gen5);

  int gen4_sock_ = -1;
  int gen5_sock_ = -1;
  uint16_t gen4_port_ = 0;
  uint16_t gen5_port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable cond_;
  Identity identity_;
  bool standby_ = false;
  bool answering_ = true;
  bool answer_all_ = false;
  uint64_t wake_credential_ = 0;
  size_t searches_ = 0;
  std::vector<Datagram> received_;
  std::vector<uint64_t> wakeups_;
};

}  // namespace peers
