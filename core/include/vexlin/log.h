// The core's log object, its default printer, hex dumps and the line-collecting sniffer.
#pragma once
#include <cstddef>
#include <cstdint>

typedef enum {
  VEXLIN_LOG_ERROR = 1 << 0,
  VEXLIN_LOG_WARNING = 1 << 1,
  VEXLIN_LOG_INFO = 1 << 2,
  VEXLIN_LOG_VERBOSE = 1 << 3,
  VEXLIN_LOG_DEBUG = 1 << 4,
} VexlinLogLevel;

#define VEXLIN_LOG_ALL 31u

typedef void (*vexlin_log_cb)(uint32_t level, const char *text, void *user);

typedef struct vexlin_log_t {
  uint32_t level_mask;
  vexlin_log_cb cb;
  void *user;
} vexlin_log_t;

void vexlin_log_init(vexlin_log_t *log, uint32_t level_mask, vexlin_log_cb cb, void *user);
void vexlin_log_set_level(vexlin_log_t *log, uint32_t level_mask);
void vexlin_log(vexlin_log_t *log, VexlinLogLevel level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
char vexlin_log_level_char(uint32_t level);
void vexlin_log_cb_print(uint32_t level, const char *text, void *user);
void vexlin_log_hexdump(vexlin_log_t *log, VexlinLogLevel level, const uint8_t *buf, size_t size);
void vexlin_log_hexdump_raw(vexlin_log_t *log, VexlinLogLevel level, const uint8_t *buf, size_t size);

#define VEXLIN_LOGE(log, ...) vexlin_log((log), VEXLIN_LOG_ERROR, __VA_ARGS__)
#define VEXLIN_LOGW(log, ...) vexlin_log((log), VEXLIN_LOG_WARNING, __VA_ARGS__)
#define VEXLIN_LOGI(log, ...) vexlin_log((log), VEXLIN_LOG_INFO, __VA_ARGS__)
#define VEXLIN_LOGV(log, ...) vexlin_log((log), VEXLIN_LOG_VERBOSE, __VA_ARGS__)
#define VEXLIN_LOGD(log, ...) vexlin_log((log), VEXLIN_LOG_DEBUG, __VA_ARGS__)

// Collects the lines of chosen levels as one text while forwarding every line.
// Meant for one thread at a time.
typedef struct vexlin_log_sniffer_t {
  vexlin_log_t *forward_log;
  vexlin_log_t sniff_log;
  uint32_t sniff_level_mask;
  char *buf;
  size_t buf_len;
} vexlin_log_sniffer_t;

void vexlin_log_sniffer_init(vexlin_log_sniffer_t *sniffer, uint32_t sniff_level_mask,
                             vexlin_log_t *forward_log);
void vexlin_log_sniffer_fini(vexlin_log_sniffer_t *sniffer);
