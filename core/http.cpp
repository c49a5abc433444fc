// Reader of the HTTP-like answers of consoles: status line, headers, and the receive loop
// that stops at the blank line.
#include "http.h"

#include <cstdlib>
#include <cstring>

#include "privatesocket.h"
#include "platform/socket.h"

namespace {
bool is_break(char c) { return c == '\r' || c == '\n'; }
}  // namespace

VexlinErrorCode vexlin_http_header_parse(vexlin_http_header_t **headers_out, char *buf, size_t size) {
  *headers_out = nullptr;
  vexlin_http_header_t *list = nullptr;
  size_t i = 0;
  auto fail = [&](VexlinErrorCode rc) {
    vexlin_http_header_free(list);
    *headers_out = nullptr;
    return rc;
  };
  while (i < size && buf[i] != '\0') {
    if (is_break(buf[i])) {  // empty line or the rest of a CRLF
      i++;
      continue;
    }
    // Key: up to the first ':'.
    size_t key_start = i;
    while (i < size && buf[i] != '\0' && buf[i] != ':') {
      if (is_break(buf[i])) return fail(VEXLIN_ERR_INVALID_DATA);
      i++;
    }
    if (i >= size) return fail(VEXLIN_ERR_INVALID_DATA);
    if (buf[i] == '\0') break;  // NUL inside a key ends the parse
    if (i == key_start) return fail(VEXLIN_ERR_INVALID_DATA);
    buf[i++] = '\0';
    if (i < size && buf[i] == ' ') i++;
    size_t value_start = i;
    while (i < size && buf[i] != '\0' && !is_break(buf[i])) i++;
    if (i >= size) return fail(VEXLIN_ERR_INVALID_DATA);  // value runs to the end of the data
    if (buf[i] == '\0') break;  // NUL inside a value ends the parse; the header is not added
    if (i == value_start) return fail(VEXLIN_ERR_INVALID_DATA);
    buf[i++] = '\0';
    auto *node = static_cast<vexlin_http_header_t *>(malloc(sizeof(vexlin_http_header_t)));
    if (!node) return fail(VEXLIN_ERR_MEMORY);
    node->key = buf + key_start;
    node->value = buf + value_start;
    node->next = list;
    list = node;
  }
  *headers_out = list;
  return VEXLIN_ERR_SUCCESS;
}

void vexlin_http_header_free(vexlin_http_header_t *header) {
  while (header) {
    vexlin_http_header_t *next = header->next;
    free(header);
    header = next;
  }
}

const char *vexlin_http_header_find(const vexlin_http_header_t *headers, const char *key) {
  const char *found = nullptr;
  for (const vexlin_http_header_t *h = headers; h; h = h->next)
    if (strcmp(h->key, key) == 0) found = h->value;
  return found;
}

VexlinErrorCode vexlin_http_response_parse(vexlin_http_response_t *response_out, char *buf, size_t size) {
  response_out->code = 0;
  response_out->headers = nullptr;
  static const char kPrefix[] = "HTTP/1.1 ";
  const size_t prefix_len = sizeof kPrefix - 1;
  if (size <= 8 || size < prefix_len || memcmp(buf, kPrefix, prefix_len) != 0)
    return VEXLIN_ERR_INVALID_DATA;
  char *line = buf + prefix_len;
  char *end = buf + size;
  char *lf = static_cast<char *>(memchr(line, '\n', static_cast<size_t>(end - line)));
  if (!lf || lf + 1 >= end) return VEXLIN_ERR_INVALID_DATA;
  if (lf > line && lf[-1] == '\r') lf[-1] = '\0';
  *lf = '\0';
  long code = 0;
  for (char *p = line; p < lf && *p >= '0' && *p <= '9'; p++) {
    code = code * 10 + (*p - '0');
    if (code > INT32_MAX) return VEXLIN_ERR_INVALID_DATA;
  }
  if (code == 0) return VEXLIN_ERR_INVALID_DATA;
  response_out->code = static_cast<int32_t>(code);
  return vexlin_http_header_parse(&response_out->headers, lf + 1, static_cast<size_t>(end - (lf + 1)));
}

void vexlin_http_response_fini(vexlin_http_response_t *response) {
  if (!response) return;
  vexlin_http_header_free(response->headers);
  response->headers = nullptr;
}

VexlinErrorCode vexlin_recv_http_header(vexlin_socket_t sock, char *buf, size_t buf_size,
                                        size_t *header_size_out, size_t *received_size_out,
                                        vexlin_stop_pipe_t *stop_pipe, uint64_t timeout_ms) {
  const bool limited = timeout_ms != VEXLIN_NO_TIMEOUT;
  const uint64_t deadline_ms = limited ? vexlin_time_now_monotonic_us() / 1000 + timeout_ms : 0;
  *received_size_out = 0;

  // Without a stop pipe the wait still needs something to wait on, never a busy loop:
  // a private pipe that nobody sets.
  vexlin_stop_pipe_t own_pipe;
  bool own = false;
  if (!stop_pipe) {
    if (vexlin_stop_pipe_init(&own_pipe) != VEXLIN_ERR_SUCCESS) return VEXLIN_ERR_UNKNOWN;
    stop_pipe = &own_pipe;
    own = true;
  }

  VexlinErrorCode rc = VEXLIN_ERR_SUCCESS;
  int step = 0;
  for (;;) {
    uint64_t left = VEXLIN_NO_TIMEOUT;
    if (limited) {
      uint64_t now = vexlin_time_now_monotonic_us() / 1000;
      if (now >= deadline_ms) {
        rc = VEXLIN_ERR_TIMEOUT;
        break;
      }
      left = deadline_ms - now;
    }
    rc = vexlin_stop_pipe_select_single(stop_pipe, sock, false, left);
    if (rc != VEXLIN_ERR_SUCCESS) break;

    size_t room = buf_size - *received_size_out;
    if (room == 0) {
      rc = VEXLIN_ERR_BUF_TOO_SMALL;
      break;
    }
    ssize_t n = vexlin_private_socket_recv(sock, buf + *received_size_out, room, 0);
    if (n < 0) {
      if (platform::socket_error_is_would_block(platform::socket_error())) continue;
      rc = VEXLIN_ERR_NETWORK;
      break;
    }
    if (n == 0) {
      rc = VEXLIN_ERR_DISCONNECTED;
      break;
    }
    size_t scan = *received_size_out;
    *received_size_out += static_cast<size_t>(n);
    bool done = false;
    for (; scan < *received_size_out; scan++) {
      char c = buf[scan];
      if (c == '\r') {
        step = (step == 2) ? 3 : 1;
      } else if (c == '\n') {
        if (step == 1) {
          step = 2;
        } else if (step == 3) {
          *header_size_out = scan + 1;
          done = true;
          break;
        } else {
          step = 0;
        }
      } else {
        step = 0;
      }
    }
    if (done) {
      rc = VEXLIN_ERR_SUCCESS;
      break;
    }
    if (*received_size_out == buf_size) {
      rc = VEXLIN_ERR_BUF_TOO_SMALL;
      break;
    }
  }
  if (own) vexlin_stop_pipe_fini(&own_pipe);
  return rc;
}
