// Reader of the HTTP-like answers that consoles send.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vexlin/common.h"
#include "vexlin/sock.h"
#include "vexlin/stoppipe.h"

// Key and value point into the caller's buffer, which the parser changes in place.
typedef struct vexlin_http_header_t {
  const char *key;
  const char *value;
  struct vexlin_http_header_t *next;
} vexlin_http_header_t;

typedef struct vexlin_http_response_t {
  int32_t code;
  vexlin_http_header_t *headers;
} vexlin_http_response_t;

// The list holds the headers in reverse order of the text.
VexlinErrorCode vexlin_http_header_parse(vexlin_http_header_t **headers_out, char *buf, size_t size);
void vexlin_http_header_free(vexlin_http_header_t *header);
VexlinErrorCode vexlin_http_response_parse(vexlin_http_response_t *response_out, char *buf, size_t size);
void vexlin_http_response_fini(vexlin_http_response_t *response);
// The value of the first occurrence of key in the text (the last match of the list), or null.
const char *vexlin_http_header_find(const vexlin_http_header_t *headers, const char *key);

// Receives until CRLFCRLF. timeout_ms VEXLIN_NO_TIMEOUT: no limit. stop_pipe may be null.
// 12 when the buffer fills before the header ends.
VexlinErrorCode vexlin_recv_http_header(vexlin_socket_t sock, char *buf, size_t buf_size,
                                        size_t *header_size_out, size_t *received_size_out,
                                        vexlin_stop_pipe_t *stop_pipe, uint64_t timeout_ms);
