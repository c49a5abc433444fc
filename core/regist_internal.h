// What the registration's two files share (regist.cpp: the run's steps on the network;
// regist_result.cpp: the answer's body).
#pragma once
#include <cstddef>

#include "vexlin/regist.h"

// Decrypts the answer's body in place with the run's cipher and reads it into *host (zeroed
// first, its target set). False, with the reason logged, when the body does not decrypt or parse
// or lacks a valid regist key, key or MAC address.
bool vexlin_regist_parse_result(vexlin_log_t *log, vexlin_rpcrypt_t *crypt, VexlinTarget target, char *body,
                                size_t content_length, vexlin_registered_host_t *host);
