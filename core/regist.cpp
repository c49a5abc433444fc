// Console registration: the run's thread goes through payload and header, search, request,
// response and result, once, and ends with exactly one callback. All of it runs on the
// registration thread; the caller only starts, stops and finishes the run.
#include "vexlin/regist.h"
#include "vexlin/holepunch.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include "protocol_constants.h"
#include "base64.h"
#include "http.h"
#include "privatesocket.h"
#include "remote/rudp.h"
#include "remote/rudphttp.h"
#include "regist_internal.h"
#include "sessionrequest.h"
#include "platform/socket.h"

namespace {

constexpr uint64_t kWaitMs = 3000;
constexpr uint64_t kPauseAfterSearchMs = 100;
constexpr size_t kHeaderSize = 256;
constexpr size_t kResponseSize = 1500;
constexpr size_t kSearchAnswerSize = 255;
constexpr size_t kMaxClientText = VEXLIN_REGIST_PAYLOAD_SIZE - VEXLIN_REGIST_PAYLOAD_PREFIX_SIZE;  // 544
constexpr size_t kRudpTries = 3;
constexpr size_t kRegistKeyPos = 1;
constexpr size_t kAeropauseKeyPos = 8;
// Targets from 9.0 on name their version in the header.
constexpr int32_t kVersionLineFrom = 900;

// Where the ambassador's aeropause goes in the 480 filler bytes.
constexpr size_t kPre10AeropauseAt = 284;
constexpr size_t kAeropauseHighAt = 199;  // aeropause bytes 8..15
constexpr size_t kAeropauseLowAt = 401;   // aeropause bytes 0..7

const char kClientTypeGen4Pre10[] = "Windows";
// The header's host text on the local network.
const char kLanHostText[] = "10.0.2.15";

const char kRequestFormat[] =
    "POST %s HTTP/1.1\r\n HTTP/1.1\r\n"
    "HOST: %s\r\n"
    "User-Agent: remotestream Windows\r\n"
    "Connection: close\r\n"
    "Content-Length: %llu\r\n";

enum class Outcome { Ok, Failed, Canceled };

// Everything one run works on; lives on the registration thread's stack.
struct Run {
  vexlin_regist_t *regist;
  vexlin_log_t *log;
  vexlin_rpcrypt_t crypt;
  uint8_t ambassador[VEXLIN_RPCRYPT_KEY_SIZE];
  uint8_t payload[VEXLIN_REGIST_PAYLOAD_SIZE];
  size_t payload_size;
  char header[kHeaderSize];
  size_t header_size;
  sockaddr_storage console;  // the search answer's sender
  socklen_t console_len;
  vexlin_socket_t udp;
  vexlin_socket_t tcp;
  char response[kResponseSize];
  size_t response_header_size;
  size_t response_received;
  vexlin_registered_host_t host;
};

const char *request_path(VexlinTarget target) {
  if (target == VEXLIN_TARGET_GEN4_8 || target == VEXLIN_TARGET_GEN4_9) return "/cn0/rp/regist";
  if (target == VEXLIN_TARGET_GEN5_UNKNOWN || target == VEXLIN_TARGET_GEN5_1) return "/cn/gen5/rp/sess/rgst";
  return "/cn/gen4/rp/sess/rgst";
}

void close_socket(vexlin_socket_t *sock) {
  if (*sock == VEXLIN_INVALID_SOCKET) return;
  vexlin_private_socket_close(*sock);
  *sock = VEXLIN_INVALID_SOCKET;
}

Outcome fail(Run *run, const char *final_text) {
  VEXLIN_LOGE(run->log, "%s", final_text);
  return Outcome::Failed;
}

// ---- payload and header ----

Outcome format_header(Run *run) {
  const vexlin_regist_info_t *info = &run->regist->info;
  const char *host_text = info->holepunch_info ? info->holepunch_info->local_ip : kLanHostText;
  int n = snprintf(run->header, sizeof run->header, kRequestFormat, request_path(info->target), host_text,
                   static_cast<unsigned long long>(run->payload_size));
  if (n < 0 || static_cast<size_t>(n) >= sizeof run->header) return fail(run, "Regist failed to format request");
  size_t len = static_cast<size_t>(n);
  // A target without a version text gets no version line.
  const char *version = vexlin_rp_version_string(info->target);
  if (info->target >= kVersionLineFrom && version) {
    n = snprintf(run->header + len, sizeof run->header - len, "RP-Version: %s\r\n", version);
    if (n < 0 || len + static_cast<size_t>(n) >= sizeof run->header)
      return fail(run, "Regist failed to format request");
    len += static_cast<size_t>(n);
  }
  if (len + 2 >= sizeof run->header) return fail(run, "Regist failed to format request");
  memcpy(run->header + len, "\r\n", 3);
  run->header_size = len + 2;
  VEXLIN_LOGV(run->log, "Regist formatted request header:");
  vexlin_log_hexdump(run->log, VEXLIN_LOG_VERBOSE, reinterpret_cast<const uint8_t *>(run->header), run->header_size);
  return Outcome::Ok;
}

// ---- search (local network) ----

// The first result that gets a socket through; false when none does.
bool open_search_socket(Run *run, struct addrinfo *results, sockaddr_storage *target, socklen_t *target_len) {
  const vexlin_regist_info_t *info = &run->regist->info;
  const uint16_t port = VEXLIN_REGIST_PORT;
  for (struct addrinfo *ai = results; ai; ai = ai->ai_next) {
    sockaddr_storage addr;
    if (!vexlin_private_address_with_port(ai, port, &addr)) continue;

    vexlin_socket_t sock = socket(ai->ai_family, SOCK_DGRAM, IPPROTO_UDP);
    if (sock == VEXLIN_INVALID_SOCKET) {
      VEXLIN_LOGE(run->log, "Regist failed to create socket for search");
      continue;
    }
    if (info->broadcast) {
      if (ai->ai_family == AF_INET) {
        int on = 1;
        if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
          VEXLIN_LOGE(run->log, "Regist failed to setsockopt SO_BROADCAST, error %u",
                      static_cast<unsigned>(platform::socket_error()));
          vexlin_private_socket_close(sock);
          continue;
        }
      }
      sockaddr_storage any{};
      socklen_t any_len;
      if (ai->ai_family == AF_INET) {
        reinterpret_cast<sockaddr_in *>(&any)->sin_family = AF_INET;
        any_len = sizeof(sockaddr_in);
      } else {
        reinterpret_cast<sockaddr_in6 *>(&any)->sin6_family = AF_INET6;
        any_len = sizeof(sockaddr_in6);
      }
      if (bind(sock, reinterpret_cast<sockaddr *>(&any), any_len) != 0) {
        VEXLIN_LOGE(run->log, "Regist failed to bind socket, trying next address...");
        vexlin_private_socket_close(sock);
        continue;
      }
    } else if (connect(sock, reinterpret_cast<sockaddr *>(&addr), ai->ai_addrlen) != 0) {
      VEXLIN_LOGE(run->log, "Regist connect failed, error %u. Trying next address...",
                  static_cast<unsigned>(platform::socket_error()));
      vexlin_private_socket_close(sock);
      continue;
    }
    run->udp = sock;
    *target = addr;
    *target_len = ai->ai_addrlen;
    return true;
  }
  return false;
}

void address_text(const sockaddr_storage *addr, char *out, size_t out_size) {
  out[0] = '\0';
  if (addr->ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(addr)->sin_addr, out, static_cast<socklen_t>(out_size));
  else if (addr->ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr, out,
              static_cast<socklen_t>(out_size));
}

// Waits for the answer to the search until 3000 ms after the send.
Outcome await_search_answer(Run *run) {
  const bool gen5 = vexlin_target_is_gen5(run->regist->info.target);
  const char *expected = gen5 ? "RES3" : "RES2";
  const uint64_t deadline = vexlin_time_now_monotonic_ms() + kWaitMs;
  for (;;) {
    const uint64_t now = vexlin_time_now_monotonic_ms();
    if (now >= deadline) {
      VEXLIN_LOGE(run->log, "Regist timed out waiting for search response");
      return fail(run, "Regist search failed");
    }
    VexlinErrorCode rc = vexlin_stop_pipe_select_single(&run->regist->stop_pipe, run->udp, false, deadline - now);
    if (rc == VEXLIN_ERR_TIMEOUT) continue;  // the deadline check above reports it
    if (rc == VEXLIN_ERR_CANCELED) return Outcome::Canceled;
    if (rc != VEXLIN_ERR_SUCCESS) return fail(run, "Regist search failed");

    uint8_t buf[kSearchAnswerSize];
    run->console_len = sizeof run->console;
    ssize_t n = recvfrom(run->udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&run->console), &run->console_len);
    if (n < 0) {
      int err = platform::socket_error();
      if (platform::socket_error_is_would_block(err) || err == EINTR) continue;
      VEXLIN_LOGE(run->log, "Regist failed to receive search response: %s", strerror(err));
      return fail(run, "Regist search failed");
    }
    if (n == 0) {
      VEXLIN_LOGE(run->log, "Regist failed to receive search response");
      return fail(run, "Regist search failed");
    }
    VEXLIN_LOGV(run->log, "Regist received packet: %zd >= %zu", n, size_t{4});
    vexlin_log_hexdump(run->log, VEXLIN_LOG_VERBOSE, buf, static_cast<size_t>(n));
    if (n >= 4 && memcmp(buf, expected, 4) == 0) return Outcome::Ok;
  }
}

Outcome search(Run *run) {
  const vexlin_regist_info_t *info = &run->regist->info;
  struct addrinfo hints{};
  hints.ai_family = strchr(info->host, ':') ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo *results = nullptr;
  if (getaddrinfo(info->host, nullptr, &hints, &results) != 0 || !results) {
    if (results) freeaddrinfo(results);
    VEXLIN_LOGE(run->log, "Regist failed to getaddrinfo on %s", info->host);
    return Outcome::Failed;
  }
  VEXLIN_LOGI(run->log, "Regist starting search");
  sockaddr_storage target{};
  socklen_t target_len = 0;
  const bool opened = open_search_socket(run, results, &target, &target_len);
  freeaddrinfo(results);
  if (!opened) {
    VEXLIN_LOGI(run->log, "Regist connect failed: tried all addresses");
    VEXLIN_LOGE(run->log, "Regist eventually failed to connect for search");
    return fail(run, "Regist search failed");
  }

  VEXLIN_LOGI(run->log, "Regist sending search packet");
  const char *search = vexlin_target_is_gen5(info->target) ? "SRC3" : "SRC2";
  ssize_t sent = info->broadcast
                     ? sendto(run->udp, search, 5, 0, reinterpret_cast<const sockaddr *>(&target), target_len)
                     : send(run->udp, search, 5, 0);
  if (sent < 0) {
    VEXLIN_LOGE(run->log, "Regist failed to send search: %s", strerror(platform::socket_error()));
    return fail(run, "Regist search failed");
  }

  Outcome outcome = await_search_answer(run);
  if (outcome != Outcome::Ok) return outcome;
  char text[INET6_ADDRSTRLEN];
  address_text(&run->console, text, sizeof text);
  VEXLIN_LOGI(run->log, "Regist received search response from %s", text);
  close_socket(&run->udp);
  // A short pause before the request; a stop meanwhile cancels.
  if (vexlin_stop_pipe_select_single(&run->regist->stop_pipe, VEXLIN_INVALID_SOCKET, false, kPauseAfterSearchMs) !=
      VEXLIN_ERR_TIMEOUT)
    return Outcome::Canceled;
  return Outcome::Ok;
}

// ---- request (local network) ----

Outcome request(Run *run) {
  run->tcp = socket(run->console.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (run->tcp == VEXLIN_INVALID_SOCKET) return fail(run, "Regist eventually failed to connect for request");
  VexlinErrorCode rc = vexlin_socket_set_nonblock(run->tcp, true);
  if (rc != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(run->log, "Regist failed to set request socket non-blocking: %s", vexlin_error_string(rc));
    if (rc == VEXLIN_ERR_CANCELED) return Outcome::Canceled;
    return fail(run, "Regist eventually failed to connect for request");
  }
  rc = vexlin_stop_pipe_connect(&run->regist->stop_pipe, run->tcp, reinterpret_cast<const sockaddr *>(&run->console),
                                run->console_len, kWaitMs);
  if (rc == VEXLIN_ERR_CANCELED) {
    VEXLIN_LOGI(run->log, "Regist canceled while connecting request socket");
    return Outcome::Canceled;
  }
  if (rc != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(run->log, "Regist connect failed: %u", static_cast<unsigned>(platform::socket_error()));
    return fail(run, "Regist eventually failed to connect for request");
  }
  VEXLIN_LOGI(run->log, "Regist connected to %s, sending request", run->regist->info.host);

  rc = vexlin_private_socket_send_all(&run->regist->stop_pipe, run->tcp, run->header, run->header_size, kWaitMs);
  if (rc == VEXLIN_ERR_CANCELED) {
    VEXLIN_LOGI(run->log, "Regist canceled while sending request header");
    return Outcome::Canceled;
  }
  if (rc != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(run->log, "Regist failed to send request header: %u", static_cast<unsigned>(platform::socket_error()));
    return Outcome::Failed;
  }
  rc = vexlin_private_socket_send_all(&run->regist->stop_pipe, run->tcp, run->payload, run->payload_size, kWaitMs);
  if (rc == VEXLIN_ERR_CANCELED) {
    VEXLIN_LOGI(run->log, "Regist canceled while sending payload");
    return Outcome::Canceled;
  }
  if (rc != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(run->log, "Regist failed to send payload: %u", static_cast<unsigned>(platform::socket_error()));
    return Outcome::Failed;
  }
  VEXLIN_LOGI(run->log, "Regist waiting for response");
  return Outcome::Ok;
}

// ---- response ----

// Reads the rest of the body over TCP until `total` bytes are in, within 3000 ms.
Outcome receive_body(Run *run, size_t total) {
  const uint64_t deadline = vexlin_time_now_monotonic_ms() + kWaitMs;
  while (run->response_received < total) {
    const uint64_t now = vexlin_time_now_monotonic_ms();
    if (now >= deadline) {
      VEXLIN_LOGE(run->log, "Regist timed out receiving response content");
      return fail(run, "Regist eventually failed");
    }
    VexlinErrorCode rc = vexlin_stop_pipe_select_single(&run->regist->stop_pipe, run->tcp, false, deadline - now);
    if (rc == VEXLIN_ERR_TIMEOUT) continue;
    if (rc == VEXLIN_ERR_CANCELED) return Outcome::Canceled;
    if (rc != VEXLIN_ERR_SUCCESS) {
      VEXLIN_LOGE(run->log, "Regist failed to receive response content");
      return fail(run, "Regist eventually failed");
    }
    ssize_t n = vexlin_private_socket_recv(run->tcp, run->response + run->response_received,
                                           total - run->response_received, 0);
    if (n < 0 && (platform::socket_error_is_would_block(platform::socket_error()) || platform::socket_error() == EINTR))
      continue;
    if (n <= 0) {
      VEXLIN_LOGE(run->log, "Regist failed to receive response content");
      return fail(run, "Regist eventually failed");
    }
    run->response_received += static_cast<size_t>(n);
  }
  return Outcome::Ok;
}

// Status and Content-Length of the received header; *content_length on success.
Outcome check_response_header(Run *run, size_t *content_length) {
  VEXLIN_LOGV(run->log, "Regist response HTTP header:");
  vexlin_log_hexdump(run->log, VEXLIN_LOG_VERBOSE, reinterpret_cast<const uint8_t *>(run->response),
                     run->response_header_size);
  vexlin_http_response_t response{};
  if (vexlin_http_response_parse(&response, run->response, run->response_header_size) != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(run->log, "Regist failed to pare response HTTP header");
    return fail(run, "Regist eventually failed");
  }
  Outcome outcome = Outcome::Ok;
  if (response.code != 200) {
    VEXLIN_LOGE(run->log, "Regist received HTTP code %d", response.code);
    const char *reason = vexlin_http_header_find(response.headers, "RP-Application-Reason");
    if (reason) {
      const uint32_t value = static_cast<uint32_t>(strtoul(reason, nullptr, 16));
      VEXLIN_LOGE(run->log, "Reported Application Reason: %#x (%s)", value, vexlin_rp_application_reason_string(value));
    }
    outcome = fail(run, "Regist eventually failed");
  } else {
    const char *text = vexlin_http_header_find(response.headers, "Content-Length");
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = text ? strtoull(text, &end, 10) : 0;
    if (!text || *text < '0' || *text > '9' || *end != '\0' || errno != 0 || value == 0) {
      VEXLIN_LOGE(run->log, "Regist response does not contain or contains invalid Content-Length");
      outcome = fail(run, "Regist eventually failed");
    } else if (value > kResponseSize - run->response_header_size) {
      VEXLIN_LOGE(run->log, "Regist response content too big");
      outcome = fail(run, "Regist eventually failed");
    } else {
      *content_length = static_cast<size_t>(value);
    }
  }
  vexlin_http_response_fini(&response);
  return outcome;
}

Outcome receive_response(Run *run, size_t *content_length) {
  VexlinErrorCode rc = vexlin_recv_http_header(run->tcp, run->response, sizeof run->response,
                                               &run->response_header_size, &run->response_received,
                                               &run->regist->stop_pipe, kWaitMs);
  if (rc == VEXLIN_ERR_CANCELED) return Outcome::Canceled;
  if (rc != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(run->log, "Regist failed to receive response HTTP header");
    return fail(run, "Regist eventually failed");
  }
  Outcome outcome = check_response_header(run, content_length);
  if (outcome != Outcome::Ok) return outcome;
  return receive_body(run, run->response_header_size + *content_length);
}

// ---- remote-connection way ----

Outcome exchange_over_rudp(Run *run, size_t *content_length) {
  vexlin_rudp_t *rudp = run->regist->info.rudp;
  VEXLIN_LOGI(run->log, "REGIST - Starting RUDP session");
  vexlin_rudp_message_t message{};
  if (vexlin_rudp_send_recv(rudp, &message, nullptr, 0, 0, VEXLIN_RUDP_INIT_REQUEST, VEXLIN_RUDP_INIT_RESPONSE, 8,
                            kRudpTries) != VEXLIN_ERR_SUCCESS)
    return fail(run, "REGIST - Failed to init rudp");
  vexlin_rudp_message_t cookie{};
  VexlinErrorCode rc = vexlin_rudp_send_recv(rudp, &cookie, message.data + 8, message.data_size - 8, 0,
                                             VEXLIN_RUDP_COOKIE_REQUEST, VEXLIN_RUDP_COOKIE_RESPONSE, 2, kRudpTries);
  vexlin_rudp_message_pointers_free(&message);
  if (rc != VEXLIN_ERR_SUCCESS) return fail(run, "REGIST - Failed to pass rudp cookie");
  uint16_t remote_counter = cookie.remote_counter;
  vexlin_rudp_message_pointers_free(&cookie);

  uint8_t request[kHeaderSize + VEXLIN_REGIST_PAYLOAD_SIZE];
  memcpy(request, run->header, run->header_size);
  memcpy(request + run->header_size, run->payload, run->payload_size);
  rc = vexlin_send_recv_http_header_consolenet(rudp, &remote_counter, request, run->header_size + run->payload_size,
                                        run->response, sizeof run->response, &run->response_header_size,
                                        &run->response_received);
  if (rc != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(run->log, "Regist failed to receive response HTTP header");
    return fail(run, "Regist eventually failed");
  }
  vexlin_rudp_message_t finish{};
  if (vexlin_rudp_send_recv(rudp, &finish, nullptr, 0, remote_counter, VEXLIN_RUDP_ACK, VEXLIN_RUDP_FINISH, 0,
                            kRudpTries) != VEXLIN_ERR_SUCCESS)
    VEXLIN_LOGW(run->log, "REGIST - Failed to finish rudp, continuing...");
  vexlin_rudp_message_pointers_free(&finish);

  Outcome outcome = check_response_header(run, content_length);
  if (outcome != Outcome::Ok) return outcome;
  const size_t total = run->response_header_size + *content_length;
  if (run->response_received < total) {
    VEXLIN_LOGE(run->log, "Received %zu which is less than content + header of size %zu", run->response_received,
                total);
    return fail(run, "Regist eventually failed");
  }
  return Outcome::Ok;
}

// Decrypts and reads the body behind the header into run->host.
Outcome parse_result(Run *run, size_t content_length) {
  if (!vexlin_regist_parse_result(run->log, &run->crypt, run->regist->info.target,
                                  run->response + run->response_header_size, content_length, &run->host))
    return fail(run, "Regist eventually failed");
  return Outcome::Ok;
}

Outcome run_steps(Run *run) {
  vexlin_regist_info_t *info = &run->regist->info;
  if (vexlin_random_bytes_crypt(run->ambassador, sizeof run->ambassador) != VEXLIN_ERR_SUCCESS)
    return fail(run, "Regist failed to generate random ambassador");
  run->payload_size = sizeof run->payload;
  VexlinErrorCode rc = vexlin_regist_request_payload_format(info->target, run->ambassador, run->payload,
                                                            &run->payload_size, &run->crypt, info->consolenet_online_id,
                                                            info->consolenet_account_id, info->pin, info->holepunch_info);
  OPENSSL_cleanse(&info->pin, sizeof info->pin);  // the cipher now holds all the PIN gives
  if (rc != VEXLIN_ERR_SUCCESS) return fail(run, "Regist failed to format payload");
  Outcome outcome = format_header(run);
  if (outcome != Outcome::Ok) return outcome;

  size_t content_length = 0;
  if (info->holepunch_info) {
    outcome = exchange_over_rudp(run, &content_length);
  } else {
    outcome = search(run);
    if (outcome == Outcome::Ok) outcome = request(run);
    if (outcome == Outcome::Ok) outcome = receive_response(run, &content_length);
  }
  if (outcome != Outcome::Ok) return outcome;
  return parse_result(run, content_length);
}

void *regist_thread(void *user) {
  auto *regist = static_cast<vexlin_regist_t *>(user);
  vexlin_thread_set_affinity(VEXLIN_THREAD_KIND_REGIST);
  auto *run = static_cast<Run *>(calloc(1, sizeof(Run)));
  vexlin_regist_event_t event{};
  if (!run) {
    VEXLIN_LOGE(regist->log, "Regist eventually failed");
    event.type = VEXLIN_REGIST_EVENT_TYPE_FAILED;
    regist->cb(&event, regist->cb_user);
    return nullptr;
  }
  run->regist = regist;
  run->log = regist->log;
  run->udp = VEXLIN_INVALID_SOCKET;
  run->tcp = VEXLIN_INVALID_SOCKET;

  Outcome outcome = run_steps(run);
  close_socket(&run->udp);
  close_socket(&run->tcp);
  OPENSSL_cleanse(&regist->info.pin, sizeof regist->info.pin);
  switch (outcome) {
    case Outcome::Ok:
      VEXLIN_LOGI(run->log, "Regist successfully received response");
      run->host.console_pin = regist->info.console_pin;
      event.type = VEXLIN_REGIST_EVENT_TYPE_SUCCESS;
      event.registered_host = &run->host;
      break;
    case Outcome::Failed: event.type = VEXLIN_REGIST_EVENT_TYPE_FAILED; break;
    case Outcome::Canceled:
      VEXLIN_LOGI(run->log, "Regist canceled");
      event.type = VEXLIN_REGIST_EVENT_TYPE_CANCELED;
      break;
  }
  regist->cb(&event, regist->cb_user);
  // Keys, the cipher derived from the PIN and the decrypted answer leave no trace.
  OPENSSL_cleanse(run, sizeof *run);
  free(run);
  return nullptr;
}

char *copy_text_or_null(const char *text, bool *failed) {
  if (!text) return nullptr;
  char *copy = strdup(text);
  if (!copy) *failed = true;
  return copy;
}

}  // namespace

VexlinErrorCode vexlin_regist_request_payload_format(VexlinTarget target, const uint8_t *ambassador,
                                                     uint8_t *payload, size_t *payload_size,
                                                     vexlin_rpcrypt_t *rpcrypt, const char *consolenet_online_id,
                                                     const uint8_t *consolenet_account_id, uint32_t pin,
                                                     const vexlin_holepunch_regist_info_t *holepunch_info) {
  if (*payload_size < VEXLIN_REGIST_PAYLOAD_PREFIX_SIZE) return VEXLIN_ERR_BUF_TOO_SMALL;
  memset(payload, 'A', VEXLIN_REGIST_PAYLOAD_PREFIX_SIZE);
  VexlinErrorCode rc = VEXLIN_ERR_SUCCESS;
  if (target < VEXLIN_TARGET_GEN4_10 && !holepunch_info) {
    vexlin_rpcrypt_init_regist_gen4_pre10(rpcrypt, ambassador, pin);
    vexlin_rpcrypt_aeropause_gen4_pre10(payload + kPre10AeropauseAt, ambassador);
  } else {
    uint8_t aeropause[VEXLIN_RPCRYPT_KEY_SIZE];
    if (holepunch_info) {
      rc = vexlin_rpcrypt_init_regist_consolenet(rpcrypt, target, ambassador, kRegistKeyPos, holepunch_info->data1,
                                          holepunch_info->data2, holepunch_info->custom_data1);
      if (rc == VEXLIN_ERR_SUCCESS)
        rc = vexlin_rpcrypt_aeropause_consolenet(target, kAeropauseKeyPos, aeropause, rpcrypt->ambassador);
    } else {
      rc = vexlin_rpcrypt_init_regist(rpcrypt, target, ambassador, kRegistKeyPos, pin);
      if (rc == VEXLIN_ERR_SUCCESS)
        rc = vexlin_rpcrypt_aeropause(target, kAeropauseKeyPos, aeropause, rpcrypt->ambassador);
    }
    if (rc != VEXLIN_ERR_SUCCESS) return rc;
    memcpy(payload + kAeropauseHighAt, aeropause + 8, 8);
    memcpy(payload + kAeropauseLowAt, aeropause, 8);
  }

  char text[kMaxClientText];
  int n;
  if (target < VEXLIN_TARGET_GEN4_10 && consolenet_online_id) {
    n = snprintf(text, sizeof text, "Client-Type: %s\r\nNp-Online-Id: %s\r\n", kClientTypeGen4Pre10, consolenet_online_id);
  } else {
    if (!consolenet_account_id) return VEXLIN_ERR_INVALID_DATA;
    char account[16];
    if (vexlin_base64_encode(consolenet_account_id, VEXLIN_CONSOLENET_ACCOUNT_ID_BYTES, account, sizeof account) !=
        VEXLIN_ERR_SUCCESS)
      return VEXLIN_ERR_UNKNOWN;
    const char *client_type =
        target < VEXLIN_TARGET_GEN4_10 ? kClientTypeGen4Pre10 : vexlin_constants::kRegistClientType;
    n = snprintf(text, sizeof text, "Client-Type: %s\r\nNp-AccountId: %s\r\n", client_type, account);
  }
  if (n < 0 || static_cast<size_t>(n) >= sizeof text ||
      VEXLIN_REGIST_PAYLOAD_PREFIX_SIZE + static_cast<size_t>(n) > *payload_size)
    return VEXLIN_ERR_BUF_TOO_SMALL;
  const size_t text_size = static_cast<size_t>(n);
  uint8_t *at = payload + VEXLIN_REGIST_PAYLOAD_PREFIX_SIZE;
  memcpy(at, text, text_size);
  rc = vexlin_rpcrypt_encrypt(rpcrypt, 0, at, at, text_size);
  OPENSSL_cleanse(text, sizeof text);
  if (rc != VEXLIN_ERR_SUCCESS) return rc;
  *payload_size = VEXLIN_REGIST_PAYLOAD_PREFIX_SIZE + text_size;
  return VEXLIN_ERR_SUCCESS;
}

VexlinErrorCode vexlin_regist_start(vexlin_regist_t *regist, vexlin_log_t *log, const vexlin_regist_info_t *info,
                                    vexlin_regist_cb_t cb, void *cb_user) {
  *regist = vexlin_regist_t{};
  regist->log = log;
  regist->info = *info;
  bool failed = false;
  if (!info->holepunch_info) {
    regist->host_copy = copy_text_or_null(info->host, &failed);
    regist->info.host = regist->host_copy;
  }
  regist->consolenet_online_id_copy = copy_text_or_null(info->consolenet_online_id, &failed);
  regist->info.consolenet_online_id = regist->consolenet_online_id_copy;
  regist->cb = cb;
  regist->cb_user = cb_user;
  VexlinErrorCode rc = VEXLIN_ERR_MEMORY;
  if (failed || (!info->holepunch_info && !regist->info.host)) goto error;
  rc = vexlin_stop_pipe_init(&regist->stop_pipe);
  if (rc != VEXLIN_ERR_SUCCESS) goto error;
  rc = vexlin_thread_create(&regist->thread, regist_thread, regist);
  if (rc != VEXLIN_ERR_SUCCESS) {
    vexlin_stop_pipe_fini(&regist->stop_pipe);
    goto error;
  }
  vexlin_thread_set_name(&regist->thread, "Vexlin Regist");
  return VEXLIN_ERR_SUCCESS;

error:
  OPENSSL_cleanse(&regist->info.pin, sizeof regist->info.pin);
  free(regist->host_copy);
  free(regist->consolenet_online_id_copy);
  regist->host_copy = nullptr;
  regist->consolenet_online_id_copy = nullptr;
  return rc;
}

void vexlin_regist_stop(vexlin_regist_t *regist) { vexlin_stop_pipe_stop(&regist->stop_pipe); }

void vexlin_regist_fini(vexlin_regist_t *regist) {
  vexlin_thread_join(&regist->thread, nullptr);
  vexlin_stop_pipe_fini(&regist->stop_pipe);
  OPENSSL_cleanse(&regist->info.pin, sizeof regist->info.pin);
  free(regist->host_copy);
  free(regist->consolenet_online_id_copy);
  regist->host_copy = nullptr;
  regist->consolenet_online_id_copy = nullptr;
}
