// A UPnP internet gateway on loopback, written from the gateway's side: a local SSDP
// daemon socket (the form in which a host's SSDP daemon hands out the devices it has
// heard of) that names our gateway's description, and an HTTP server with the description
// and the SOAP control of the WAN IP connection (GetStatusInfo, GetExternalIPAddress,
// AddPortMapping, DeletePortMapping). One accept thread per socket, one request per
// connection; the recorded calls and the settings are guarded by the object's mutex.
#pragma once
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace igdpeer {

struct SoapCall {
  std::string action;
  std::map<std::string, std::string> args;
};

class Gateway {
 public:
  ~Gateway();
  bool start();
  void stop();
  std::string ssdp_socket_path() const { return sock_path_; }

  void set_external_ip(const std::string &ip);
  void set_connected(bool on);
  void set_igd(bool on);                    // off: the device is no internet gateway
  void set_add_error(int code);             // AddPortMapping answers this UPnP error (0: success)
  void set_external_ip_error(int code);     // GetExternalIPAddress likewise
  std::vector<SoapCall> calls();

 private:
  void http_loop();
  void ssdp_loop();
  void serve_http(int fd);
  std::string description();
  std::string soap(const std::string &action, const std::string &body, int *status);

  std::string dir_, sock_path_;
  int http_fd_ = -1, ssdp_fd_ = -1;
  uint16_t http_port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread http_thread_, ssdp_thread_;
  std::mutex mutex_;
  // Not in a reserved range: the library refuses gateways that report one.
  std::string external_ip_ = "1.2.3.4";
  bool connected_ = true, igd_ = true;
  int add_error_ = 0, ip_error_ = 0;
  std::vector<SoapCall> calls_;
};

}  // namespace igdpeer
