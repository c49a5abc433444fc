// What the registration's two files share (regist.cpp: the run's steps on the network;
// regist_result.cpp: the answer's body).
#pragma once
#include <cstddef>

#include "rpcrypt.h"
#include "vexlin/regist.h"

// Decrypts the answer's body in place with the run's cipher and reads it into *host (zeroed
// first, its target set). False, with the reason logged, when the body does not decrypt or parse
// or lacks a valid regist key, key or MAC address.
bool vexlin_regist_parse_result(vexlin_log_t *log, vexlin_rpcrypt_t *crypt, VexlinTarget target, char *body,
                                size_t content_length, vexlin_registered_host_t *host);

// The request payload: 480 bytes of filler carrying the ambassador's aeropause, then the
// client text encrypted with the control cipher that this call derives into *rpcrypt.
// *payload_size: capacity on entry, the payload's length on success. 12 for a buffer below
// 480 bytes or a text that does not fit; 11 when the account id is needed and absent; the
// derivation's errors otherwise.
VexlinErrorCode vexlin_regist_request_payload_format(VexlinTarget target, const uint8_t *ambassador,
                                                     uint8_t *payload, size_t *payload_size,
                                                     vexlin_rpcrypt_t *rpcrypt, const char *consolenet_online_id,
                                                     const uint8_t *consolenet_account_id, uint32_t pin,
                                                     const vexlin_holepunch_regist_info_t *holepunch_info);
