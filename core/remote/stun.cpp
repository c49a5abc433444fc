// STUN Binding queries (RFC 5389) on the offer's UDP socket, the built-in server table and
// its shuffle, and the fetch of the public server lists. Caller's thread only.
#include "remote/stun.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>

#include "platform/socket.h"
#include "protocol_constants.h"
#include "vexlin/common.h"
#include "remote/holepunch_web.h"

namespace {

constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingResponse = 0x0101;
constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;
constexpr uint8_t kFamilyIpv4 = 1;
constexpr uint8_t kFamilyIpv6 = 2;
constexpr size_t kHeaderSize = 20;
constexpr size_t kTransactionIdSize = 12;
constexpr size_t kMaxResponse = 256;

// Bounds-checked big-endian reads of the received datagram.
struct Reader {
  const uint8_t *buf;
  size_t len;
  bool has(size_t off, size_t n) const { return off <= len && n <= len - off; }
  uint16_t u16(size_t off) const { return static_cast<uint16_t>(buf[off] << 8 | buf[off + 1]); }
  uint32_t u32(size_t off) const {
    return static_cast<uint32_t>(buf[off]) << 24 | static_cast<uint32_t>(buf[off + 1]) << 16 |
           static_cast<uint32_t>(buf[off + 2]) << 8 | buf[off + 3];
  }
};

void close_socket(vexlin_socket_t *sock) {
  platform::socket_close(*sock);
  *sock = VEXLIN_INVALID_SOCKET;
}

// Reads one address attribute value (type and value offset already inside the datagram).
bool read_address(vexlin_log_t *log, const Reader &r, size_t off, uint16_t alen, bool xored,
                  const uint8_t *transaction_id, char *address, uint16_t *port) {
  // The family byte needs a value of at least two bytes; a shorter one has no family.
  uint8_t family = alen >= 2 ? r.buf[off + 1] : 0;
  uint8_t raw[16];
  int af;
  size_t addr_len;
  if (family == kFamilyIpv4) {
    if (alen != 8) {
      VEXLIN_LOGE(log, "remote/stun.h: Received STUN_MAPPED_ADDR_FAMILY_IPV4 with invalid data!");
      VEXLIN_LOGE(log, "remote/stun.h: Expected atribute length: 8. Received attribute length %u", alen);
      return false;
    }
    af = AF_INET;
    addr_len = 4;
  } else if (family == kFamilyIpv6) {
    if (alen != 20) {
      VEXLIN_LOGE(log, "remote/stun.h: Received STUN_MAPPED_ADDR_FAMILY_IPV6 with invalid data!");
      VEXLIN_LOGE(log, "remote/stun.h: Expected atribute length: 20. Received attribute length %d", alen);
      return false;
    }
    af = AF_INET6;
    addr_len = 16;
  } else {
    VEXLIN_LOGE(log, "remote/stun.h: Received STUN response with invalid address family: %d", family);
    return false;
  }
  uint16_t p = r.u16(off + 2);
  memcpy(raw, r.buf + off + 4, addr_len);
  if (xored) {
    p ^= static_cast<uint16_t>(kMagicCookie >> 16);
    uint8_t mask[16];
    mask[0] = kMagicCookie >> 24;
    mask[1] = (kMagicCookie >> 16) & 0xff;
    mask[2] = (kMagicCookie >> 8) & 0xff;
    mask[3] = kMagicCookie & 0xff;
    memcpy(mask + 4, transaction_id, kTransactionIdSize);
    for (size_t i = 0; i < addr_len; i++) raw[i] ^= mask[i];
  }
  if (!inet_ntop(af, raw, address, VEXLIN_STUN_ADDR_SIZE)) return false;
  *port = p;
  return true;
}

// Checks one Binding response against the request and takes the first address attribute.
bool parse_response(vexlin_log_t *log, const uint8_t *buf, size_t len, const uint8_t *transaction_id,
                    char *address, uint16_t *port) {
  Reader r{buf, len};
  if (len < kHeaderSize) {
    VEXLIN_LOGE(log, "remote/stun.h: Received message is too small");
    return false;
  }
  if (r.u16(0) != kBindingResponse) {
    VEXLIN_LOGE(log, "remote/stun.h: Received STUN response with invalid message type");
    return false;
  }
  size_t expected = static_cast<size_t>(r.u16(2)) + kHeaderSize;
  if (expected != len) {
    VEXLIN_LOGE(log, "remote/stun.h: Received STUN response with invalid length: %zd received, %zu expected",
                static_cast<ssize_t>(len), expected);
    return false;
  }
  if (r.u32(4) != kMagicCookie) {
    VEXLIN_LOGE(log, "remote/stun.h: Received STUN response with invalid magic cookie");
    return false;
  }
  if (memcmp(buf + 8, transaction_id, kTransactionIdSize) != 0) {
    VEXLIN_LOGE(log, "remote/stun.h: Received STUN response with invalid transaction ID");
    return false;
  }
  if (len < kHeaderSize + 4) return false;

  size_t off = kHeaderSize;
  while (r.has(off, 4)) {
    uint16_t type = r.u16(off);
    uint16_t alen = r.u16(off + 2);
    size_t value = off + 4;
    if (!r.has(value, alen)) {
      VEXLIN_LOGE(log, "remote/stun.h: Received STUN response with invalid data");
      return false;
    }
    if (type == kAttrMappedAddress || type == kAttrXorMappedAddress)
      return read_address(log, r, value, alen, type == kAttrXorMappedAddress, transaction_id, address, port);
    off = value + ((static_cast<size_t>(alen) + 3) & ~static_cast<size_t>(3));
  }
  return false;
}

}  // namespace

vexlin_holepunch_stun_server_t vexlin_stun_servers[VEXLIN_STUN_BUILTIN_SERVERS] = {
    {const_cast<char *>(vexlin_constants::kStunServer3478Host), 3478},
    {const_cast<char *>(vexlin_constants::kStunServerHosts[0]), 19302},
    {const_cast<char *>(vexlin_constants::kStunServerHosts[0]), 19305},
    {const_cast<char *>(vexlin_constants::kStunServerHosts[1]), 19302},
    {const_cast<char *>(vexlin_constants::kStunServerHosts[1]), 19305},
    {const_cast<char *>(vexlin_constants::kStunServerHosts[2]), 19302},
    {const_cast<char *>(vexlin_constants::kStunServerHosts[2]), 19305},
    {const_cast<char *>(vexlin_constants::kStunServerHosts[3]), 19302},
    {const_cast<char *>(vexlin_constants::kStunServerHosts[3]), 19305},
    {const_cast<char *>(vexlin_constants::kStunServerHosts[4]), 19302},
    {const_cast<char *>(vexlin_constants::kStunServerHosts[4]), 19305},
};

void vexlin_stun_shuffle_builtin_servers(void) {
  for (size_t i = VEXLIN_STUN_BUILTIN_SERVERS - 1; i >= 2; i--) {
    size_t j = 1 + vexlin_random_32() % (i - 1);
    vexlin_holepunch_stun_server_t tmp = vexlin_stun_servers[i];
    vexlin_stun_servers[i] = vexlin_stun_servers[j];
    vexlin_stun_servers[j] = tmp;
  }
}

bool vexlin_stun_get_external_address_from_server(vexlin_log_t *log, const vexlin_holepunch_stun_server_t *server,
                                           char *address, uint16_t *port, vexlin_socket_t *sock, bool ipv4) {
  addrinfo hints{};
  hints.ai_family = ipv4 ? AF_INET : AF_INET6;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  if (!ipv4) hints.ai_flags = AI_ADDRCONFIG;
  char port_text[8];
  snprintf(port_text, sizeof port_text, "%u", server->port);
  addrinfo *res = nullptr;
  int gai = getaddrinfo(server->host, port_text, &hints, &res);
  if (gai != 0 || !res) {
    VEXLIN_LOGE(log, "remote/stun.h: Failed to resolve STUN server '%s', error was %d", server->host, gai);
    if (res) freeaddrinfo(res);
    return false;
  }

  uint8_t request[kHeaderSize] = {};
  request[0] = kBindingRequest >> 8;
  request[1] = kBindingRequest & 0xff;
  request[4] = kMagicCookie >> 24;
  request[5] = (kMagicCookie >> 16) & 0xff;
  request[6] = (kMagicCookie >> 8) & 0xff;
  request[7] = kMagicCookie & 0xff;
  uint8_t *transaction_id = request + 8;
  if (vexlin_random_bytes_crypt(transaction_id, kTransactionIdSize) != VEXLIN_ERR_SUCCESS) {
    freeaddrinfo(res);
    return false;
  }

  ssize_t sent = sendto(*sock, request, sizeof request, MSG_NOSIGNAL, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (sent != static_cast<ssize_t>(sizeof request)) {
    VEXLIN_LOGE(log, "remote/stun.h: Failed to send STUN request, error was %d", platform::socket_error());
    close_socket(sock);
    return false;
  }

  // The limit is kept on the socket as its owner expects; the wait itself runs on the
  // process clock so that tests can move time.
  timeval tv{};
  tv.tv_sec = VEXLIN_STUN_RECV_TIMEOUT_MS / 1000;
  if (setsockopt(*sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    VEXLIN_LOGE(log, "remote/stun.h: Failed to set socket timeout, error was %d", platform::socket_error());
    close_socket(sock);
    return false;
  }

  uint8_t response[kMaxResponse];
  ssize_t received = -1;
  platform::WaitResult w = platform::socket_wait(*sock, false, nullptr, VEXLIN_STUN_RECV_TIMEOUT_MS);
  if (w == platform::WaitResult::Ready) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    received = recvfrom(*sock, response, sizeof response, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
                        &from_len);
  } else if (w == platform::WaitResult::Timeout) {
    platform::socket_set_error(WSAETIMEDOUT);
  }
  if (received < 0) {
    VEXLIN_LOGE(log, "remote/stun.h: Failed to receive STUN response, error was %d", platform::socket_error());
    return false;
  }
  return parse_response(log, response, static_cast<size_t>(received), transaction_id, address, port);
}

// ---- Server lists ----

namespace {

std::mutex g_list_urls_mutex;
std::string g_list_url;
std::string g_list_url_ipv6;

bool parse_port(const char *text, size_t len, uint16_t *port) {
  if (len == 0 || len > 5) return false;
  unsigned v = 0;
  for (size_t i = 0; i < len; i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
  }
  if (v == 0 || v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

// Splits the body at "\n" (empty lines skipped) and hands each line, cut to max_line
// characters, to take_line until 10 entries are filled or a line is refused.
template <typename TakeLine>
VexlinErrorCode parse_lines(const char *body, size_t len, size_t max_line, size_t *count, TakeLine take_line) {
  *count = 0;
  size_t pos = 0;
  while (pos < len && *count < VEXLIN_HOLEPUNCH_STUN_SERVERS_MAX) {
    size_t end = pos;
    while (end < len && body[end] != '\n') end++;
    size_t line_len = end - pos;
    if (line_len > 0) {
      if (line_len > max_line) line_len = max_line;
      VexlinErrorCode err = take_line(body + pos, line_len);
      if (err != VEXLIN_ERR_SUCCESS) return err;
    }
    pos = end + 1;
  }
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode add_entry(vexlin_log_t *log, vexlin_holepunch_stun_server_t *list, size_t *count, const char *host,
                          size_t host_len, uint16_t port) {
  char *copy = static_cast<char *>(malloc(host_len + 1));
  if (!copy) {
    VEXLIN_LOGW(log, "Problem allocating memory for stun server list host");
    return VEXLIN_ERR_MEMORY;
  }
  memcpy(copy, host, host_len);
  copy[host_len] = '\0';
  list[*count].host = copy;
  list[*count].port = port;
  (*count)++;
  return VEXLIN_ERR_SUCCESS;
}

}  // namespace

VexlinErrorCode vexlin_stun_parse_server_list(vexlin_log_t *log, const char *body, size_t len,
                                       vexlin_holepunch_stun_server_t *list, size_t *count) {
  return parse_lines(body, len, 258, count, [&](const char *line, size_t n) {
    const char *colon = static_cast<const char *>(memchr(line, ':', n));
    if (!colon || colon == line) {
      VEXLIN_LOGW(log, "Problem reading stun server list host");
      return VEXLIN_ERR_INVALID_DATA;
    }
    uint16_t port;
    size_t host_len = static_cast<size_t>(colon - line);
    if (!parse_port(colon + 1, n - host_len - 1, &port)) {
      VEXLIN_LOGW(log, "Problem reading stun server list port");
      return VEXLIN_ERR_INVALID_DATA;
    }
    return add_entry(log, list, count, line, host_len, port);
  });
}

VexlinErrorCode vexlin_stun_parse_server_list_ipv6(vexlin_log_t *log, const char *body, size_t len,
                                            vexlin_holepunch_stun_server_t *list, size_t *count) {
  return parse_lines(body, len, 47, count, [&](const char *line, size_t n) {
    // "[address]:port": the first character is dropped, the host runs to "]", the port
    // follows the character after "]".
    const char *host = line + 1;
    size_t rest = n - 1;
    const char *bracket = static_cast<const char *>(memchr(host, ']', rest));
    if (!bracket || bracket == host) {
      VEXLIN_LOGW(log, "Problem reading stun server list host");
      return VEXLIN_ERR_INVALID_DATA;
    }
    size_t host_len = static_cast<size_t>(bracket - host);
    size_t after = host_len + 1;  // index in host of the character after "]"
    uint16_t port;
    if (after >= rest || !parse_port(host + after + 1, rest - after - 1, &port)) {
      VEXLIN_LOGW(log, "Problem reading stun server list port");
      return VEXLIN_ERR_INVALID_DATA;
    }
    return add_entry(log, list, count, host, host_len, port);
  });
}

void vexlin_stun_free_server_list(vexlin_holepunch_stun_server_t *list, size_t *count) {
  for (size_t i = 0; i < *count; i++) {
    free(list[i].host);
    list[i].host = nullptr;
    list[i].port = 0;
  }
  *count = 0;
}

void vexlin_holepunch_set_stun_list_urls(const char *ipv4_list_url, const char *ipv6_list_url) {
  std::lock_guard<std::mutex> lock(g_list_urls_mutex);
  g_list_url = ipv4_list_url ? ipv4_list_url : "";
  g_list_url_ipv6 = ipv6_list_url ? ipv6_list_url : "";
}

namespace {

VexlinErrorCode fetch_list(vexlin_log_t *log, bool ipv6, vexlin_holepunch_stun_server_t *list, size_t *count) {
  std::string url;
  {
    std::lock_guard<std::mutex> lock(g_list_urls_mutex);
    url = ipv6 ? g_list_url_ipv6 : g_list_url;
  }
  if (url.empty()) url = ipv6 ? vexlin_constants::kStunServerListIpv6Url : vexlin_constants::kStunServerListUrl;
  const char *label = ipv6 ? "IPV6 stun servers" : "stun servers";

  vexlin_holepunch_response_buffer_t body;
  if (vexlin_holepunch_response_buffer_init(&body) != VEXLIN_ERR_SUCCESS) return VEXLIN_ERR_MEMORY;
  vexlin_holepunch_http_request_t req{};
  req.op = "get_stun_servers";
  req.method = VEXLIN_HOLEPUNCH_HTTP_GET;
  req.url = url.c_str();
  req.headers = nullptr;
  req.body = nullptr;
  req.timeout_s = 10;
  long status = 0;
  CURLcode curl_rc = CURLE_OK;
  VexlinErrorCode err = vexlin_holepunch_http_perform(log, &req, &body, &status, &curl_rc);
  if (err == VEXLIN_ERR_HTTP_NONOK) {
    VEXLIN_LOGE(log, "Getting %s from %s failed with HTTP code %ld", label, url.c_str(), status);
    VEXLIN_LOGV(log, "Response Body: %.*s.", static_cast<int>(body.len), body.data);
  } else if (err == VEXLIN_ERR_NETWORK) {
    VEXLIN_LOGE(log, "Getting %s from %s failed with CURL error %s", label, url.c_str(), curl_easy_strerror(curl_rc));
  } else if (err == VEXLIN_ERR_MEMORY) {
    VEXLIN_LOGE(log, "Curl could not init");
  } else {
    err = ipv6 ? vexlin_stun_parse_server_list_ipv6(log, body.data, body.len, list, count)
               : vexlin_stun_parse_server_list(log, body.data, body.len, list, count);
  }
  vexlin_holepunch_response_buffer_fini(&body);
  return err;
}

}  // namespace

void vexlin_holepunch_fetch_stun_server_lists(vexlin_holepunch_session_t *session) {
  vexlin_stun_free_server_list(session->stun_server_list, &session->num_stun_servers);
  vexlin_stun_free_server_list(session->stun_server_list_ipv6, &session->num_stun_servers_ipv6);
  VexlinErrorCode err = fetch_list(session->log, false, session->stun_server_list, &session->num_stun_servers);
  if (err != VEXLIN_ERR_SUCCESS) VEXLIN_LOGW(session->log, "Getting stun servers returned error %s", vexlin_error_string(err));
  err = fetch_list(session->log, true, session->stun_server_list_ipv6, &session->num_stun_servers_ipv6);
  if (err != VEXLIN_ERR_SUCCESS) VEXLIN_LOGW(session->log, "Getting stun servers returned error %s", vexlin_error_string(err));
}
