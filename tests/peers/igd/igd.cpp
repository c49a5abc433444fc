// The loopback gateway: SSDP daemon answers and HTTP/SOAP, each on a polling accept loop.
#include "igd.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace igdpeer {
namespace {

// Names the service in the description and is also the XML namespace of each SOAP success reply,
// so the two agree.
constexpr const char *kWanIp = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr const char *kDeviceType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";

// The SSDP daemon's length prefix: 7 bits per byte, most significant first.
void put_length(std::string *out, size_t n) {
  // The lowest 7 bits are stored first and higher groups go in front with the top bit set, meaning
  // more bytes follow. For n = 300 that gives 0x82 0x2c (2 * 128 + 44); n = 0 still yields one
  // zero byte.
  std::string bytes;
  bytes.push_back(static_cast<char>(n & 0x7f));
  while (n >>= 7) bytes.insert(bytes.begin(), static_cast<char>((n & 0x7f) | 0x80));
  *out += bytes;
}

// Plain text search, not an XML parser: it matches only an opening tag without attributes or
// prefix, returns the text up to the first closing tag with entities left as they are, and gives
// "" when either tag is absent.
std::string element(const std::string &xml, const std::string &name) {
  size_t a = xml.find("<" + name + ">");
  if (a == std::string::npos) return "";
  a += name.size() + 2;
  size_t b = xml.find("</" + name + ">", a);
  return b == std::string::npos ? "" : xml.substr(a, b - a);
}

// False on timeout and on a poll error. A hang-up also counts as readable, so the caller's next
// read() reports the end of the stream.
bool wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

std::string envelope(const std::string &inner) {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         inner + "</s:Body></s:Envelope>\r\n";
}

// A UPnP error travels as a SOAP fault with the number in errorCode; soap() pairs it with HTTP
// status 500.
std::string fault(int code) {
  return envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError "
                  "xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                  std::to_string(code) + "</errorCode><errorDescription>refused</errorDescription></UPnPError></detail></s:Fault>");
}

}  // namespace

Gateway::~Gateway() { stop(); }

// On failure, whatever was already created stays in the members, and stop(), which the destructor
// also runs, releases it.
bool Gateway::start() {
  char tmpl[] = "/tmp/vantro-igd-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  dir_ = tmpl;
  sock_path_ = dir_ + "/ssdp.sock";

  http_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in sa is 0, so the kernel picks a free one at bind(), and getsockname() writes it
  // back into sa.
  socklen_t len = sizeof sa;
  if (bind(http_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(http_fd_, 16) != 0 ||
      getsockname(http_fd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
    return false;
  http_port_ = ntohs(sa.sin_port);

  ssdp_fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  snprintf(un.sun_path, sizeof un.sun_path, "%s", sock_path_.c_str());
  if (bind(ssdp_fd_, reinterpret_cast<sockaddr *>(&un), sizeof un) != 0 || listen(ssdp_fd_, 16) != 0) return false;

  // Both sockets already listen and http_port_ is set, so clients can connect as soon as start()
  // returns and ssdp_loop() can read the port without the lock.
  http_thread_ = std::thread([this] { http_loop(); });
  ssdp_thread_ = std::thread([this] { ssdp_loop(); });
  return true;
}

// The threads are joined before the descriptors are closed, so neither loop can poll a closed or
// reused number. The socket file goes before its directory because rmdir() removes only empty
// ones. A second call finds nothing left to do. stop_ stays set, so an object serves for one run.
void Gateway::stop() {
  stop_ = true;
  if (http_thread_.joinable()) http_thread_.join();
  if (ssdp_thread_.joinable()) ssdp_thread_.join();
  if (http_fd_ >= 0) close(http_fd_);
  if (ssdp_fd_ >= 0) close(ssdp_fd_);
  http_fd_ = ssdp_fd_ = -1;
  if (!sock_path_.empty()) unlink(sock_path_.c_str());
  if (!dir_.empty()) rmdir(dir_.c_str());
  sock_path_.clear();
  dir_.clear();
}

// The setters may be called while the gateway runs; a new value counts from the next request that
// takes the lock.
void Gateway::set_external_ip(const std::string &ip) {
  std::lock_guard<std::mutex> l(mutex_);
  external_ip_ = ip;
}
void Gateway::set_connected(bool on) {
  std::lock_guard<std::mutex> l(mutex_);
  connected_ = on;
}
void Gateway::set_igd(bool on) {
  std::lock_guard<std::mutex> l(mutex_);
  igd_ = on;
}
void Gateway::set_add_error(int code) {
  std::lock_guard<std::mutex> l(mutex_);
  add_error_ = code;
}
void Gateway::set_external_ip_error(int code) {
  std::lock_guard<std::mutex> l(mutex_);
  ip_error_ = code;
}
// Returns a copy, so the test can go through it while the HTTP thread appends more calls.
std::vector<SoapCall> Gateway::calls() {
  std::lock_guard<std::mutex> l(mutex_);
  return calls_;
}

void Gateway::ssdp_loop() {
  while (!stop_) {
    // The short timeout brings the loop back to check stop_ about every 10 ms; a blocking accept()
    // would keep stop() waiting in join().
    if (!wait_readable(ssdp_fd_, 10)) continue;
    int c = accept(ssdp_fd_, nullptr, nullptr);
    if (c < 0) continue;
    char req[512];
    // The content is ignored and every client gets the same answer; the wait is limited to one
    // second so that a silent client can't hold the loop.
    if (wait_readable(c, 1000)) (void)read(c, req, sizeof req);  // request type and search target
    const std::string url = "http://127.0.0.1:" + std::to_string(http_port_) + "/rootDesc.xml";
    const std::string usn = "uuid:00000000-0000-0000-0000-000000000001::" + std::string(kDeviceType);
    // The answer is a device count of one, then description URL, device type and USN, each behind
    // its own length prefix.
    std::string out(1, '\1');
    put_length(&out, url.size());
    out += url;
    put_length(&out, strlen(kDeviceType));
    out += kDeviceType;
    put_length(&out, usn.size());
    out += usn;
    (void)write(c, out.data(), out.size());
    close(c);
  }
}

std::string Gateway::description() {
  std::lock_guard<std::mutex> l(mutex_);
  std::string services;
  // The device type stays the same either way; switching igd_ off only drops this service from the
  // list, while the WAN IP connection is still offered.
  if (igd_)
    services += "<service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
                "<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL>"
                "<eventSubURL>/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service>";
  services += "<service><serviceType>" + std::string(kWanIp) +
              "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL>"
              "<eventSubURL>/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service>";
  return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
         "<minor>0</minor></specVersion><device><deviceType>" +
         std::string(kDeviceType) + "</deviceType><friendlyName>Loopback gateway</friendlyName><serviceList>" +
         services + "</serviceList></device></root>\r\n";
}

// Holds the lock throughout, so the recorded call and the settings behind its answer belong
// together.
std::string Gateway::soap(const std::string &action, const std::string &body, int *status) {
  std::lock_guard<std::mutex> l(mutex_);
  SoapCall call{action, {}};
  for (const char *name : {"NewRemoteHost", "NewExternalPort", "NewProtocol", "NewInternalPort", "NewInternalClient",
                           "NewEnabled", "NewPortMappingDescription", "NewLeaseDuration"}) {
    // Keeps an empty argument apart from a missing one: <NewRemoteHost></NewRemoteHost> stores ""
    // under its name, while an absent element leaves no key in args.
    if (body.find("<" + std::string(name) + ">") != std::string::npos) call.args[name] = element(body, name);
  }
  // Recorded before the outcome is chosen, so refused calls appear in calls() too, and a test that
  // has its reply will find the call there.
  calls_.push_back(call);
  *status = 200;
  auto ok = [&](const std::string &inner) {
    return envelope("<u:" + action + "Response xmlns:u=\"" + kWanIp + "\">" + inner + "</u:" + action + "Response>");
  };
  if (action == "GetStatusInfo")
    return ok(std::string("<NewConnectionStatus>") + (connected_ ? "Connected" : "Disconnected") +
              "</NewConnectionStatus><NewLastConnectionError>ERROR_NONE</NewLastConnectionError><NewUptime>100</NewUptime>");
  if (action == "GetExternalIPAddress") {
    if (ip_error_) {
      *status = 500;
      return fault(ip_error_);
    }
    return ok("<NewExternalIPAddress>" + external_ip_ + "</NewExternalIPAddress>");
  }
  if (action == "AddPortMapping" && add_error_) {
    *status = 500;
    return fault(add_error_);
  }
  // Everything else succeeds with an empty response element, including DeletePortMapping and
  // action names the gateway doesn't know.
  return ok("");
}

// Reads one request and answers it; the caller owns fd and closes it. If the blank line ending the
// headers never arrives, it returns without an answer.
void Gateway::serve_http(int fd) {
  std::string req;
  char buf[4096];
  size_t header_end = std::string::npos, need = 0;
  while (wait_readable(fd, 2000)) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
    if (header_end == std::string::npos && (header_end = req.find("\r\n\r\n")) != std::string::npos) {
      // Header names are case-insensitive, so the search runs on a lowercase copy and req keeps
      // its original spelling for the action and arguments.
      std::string lower = req.substr(0, header_end);
      for (auto &ch : lower) ch = static_cast<char>(tolower(ch));
      size_t cl = lower.find("content-length:");
      // Total bytes to wait for: headers, the 4-byte blank line and the body. With header_end =
      // 200 and a length of 300, need is 504. The 15 skips "content-length:", and strtoul() skips
      // the spaces after it.
      need = header_end + 4 + (cl == std::string::npos ? 0 : strtoul(lower.c_str() + cl + 15, nullptr, 10));
    }
    if (header_end != std::string::npos && req.size() >= need) break;
  }
  if (header_end == std::string::npos) return;
  int status = 200;
  std::string body;
  if (req.compare(0, 4, "GET ") == 0) {
    body = description();
  } else {
    // The SOAPAction header ends in #Action", so the name lies between the first # and the next
    // quote. If either is missing, the action is empty.
    size_t a = req.find("#");
    size_t b = req.find("\"", a);
    std::string action = a == std::string::npos || b == std::string::npos ? "" : req.substr(a + 1, b - a - 1);
    body = soap(action, req.substr(header_end + 4), &status);
  }
  std::string resp = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Internal Server Error") +
                     "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)write(fd, resp.data(), resp.size());
}

void Gateway::http_loop() {
  while (!stop_) {
    if (!wait_readable(http_fd_, 10)) continue;
    int c = accept(http_fd_, nullptr, nullptr);
    if (c < 0) continue;
    // Requests are served one after another on this thread, so a slow client delays the next one,
    // and also stop().
    serve_http(c);
    close(c);
  }
}

}  // namespace igdpeer
