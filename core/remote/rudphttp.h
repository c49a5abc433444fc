// The HTTP-like request and answer over reliable UDP (the remote-connection path): the
// request goes out as one session message, the answer's first control message carries the
// header and as much of the body as fits.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vexlin/common.h"
#include "remote/rudp.h"

// Sends request (size bytes) as a session message acknowledging *remote_counter and takes the
// reply's data behind its 2-byte counter into buf. 0: *header_size_out is the header's length
// up to and including its empty line, *received_size_out every byte taken, *remote_counter the
// reply's counter. 10 for an empty reply, 6 for one shorter than its counter, 12 when the
// reply does not fit or the buffer fills before the header ends, 16 when the reply holds no
// complete header; the exchange's errors otherwise.
VexlinErrorCode vexlin_send_recv_http_header_consolenet(vexlin_rudp_t *rudp, uint16_t *remote_counter, const uint8_t *request,
                                                 size_t request_size, char *buf, size_t buf_size,
                                                 size_t *header_size_out, size_t *received_size_out);
