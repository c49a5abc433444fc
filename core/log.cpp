// The log object, its default printer, hex dumps and the sniffer. Lock-free: any core thread
// may log at once; the callback must be thread-safe itself.
#include "vexlin/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr size_t kStackLine = 256;

// The text belongs to log_va and is gone after the callback returns, so a callback that keeps it
// must copy it.
void deliver(vexlin_log_t *log, uint32_t level, const char *text) {
  if (log && log->cb)
    log->cb(level, text, log->user);
  else
    vexlin_log_cb_print(level, text, nullptr);
}

void log_va(vexlin_log_t *log, uint32_t level, const char *fmt, va_list ap) {
  // Without a log object there is no mask, so every level goes on to the default printer.
  if (log && !(log->level_mask & level)) return;
  char stack[kStackLine];
  va_list copy;
  // The first vsnprintf uses up the list it is given; the copy keeps ap intact for the second pass
  // over a long message.
  va_copy(copy, ap);
  int n = vsnprintf(stack, sizeof stack, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  // 255 characters still fit beside the terminating zero; 256 go to the heap in a block of 257
  // bytes.
  if (static_cast<size_t>(n) < sizeof stack) {
    deliver(log, level, stack);
    return;
  }
  char *heap = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
  // Without memory a long message is dropped whole, not delivered cut.
  if (!heap) return;
  if (vsnprintf(heap, static_cast<size_t>(n) + 1, fmt, ap) >= 0) deliver(log, level, heap);
  free(heap);
}

// Appends "[X] text" to the sniffer's buffer, with a newline between entries but none at the end,
// then passes the message on. An error "abc" gives 7 bytes; an info "de" after it adds 1 + 4 + 2,
// for a buf_len of 14, which leaves out the terminating zero.
void sniffer_collect(uint32_t level, const char *text, void *user) {
  auto *s = static_cast<vexlin_log_sniffer_t *>(user);
  size_t len = strlen(text);
  if ((s->sniff_level_mask & level) && len > 0) {
    size_t sep = s->buf_len ? 1 : 0;
    size_t add = sep + 4 + len;  // "[X] " + text
    char *grown = static_cast<char *>(realloc(s->buf, s->buf_len + add + 1));
    // s->buf is replaced only on success, so a failed realloc loses this one entry and keeps the
    // earlier text.
    if (grown) {
      s->buf = grown;
      char *p = s->buf + s->buf_len;
      if (sep) *p++ = '\n';
      *p++ = '[';
      *p++ = vexlin_log_level_char(level);
      *p++ = ']';
      *p++ = ' ';
      memcpy(p, text, len);
      s->buf_len += add;
      s->buf[s->buf_len] = '\0';
    }
  }
  // Forwarding does not depend on the sniff mask or on the collecting above; the target's own mask
  // decides. The "%s" keeps percent signs in the finished text from being read as conversions.
  if (s->forward_log) vexlin_log(s->forward_log, static_cast<VexlinLogLevel>(level), "%s", text);
}
}  // namespace

void vexlin_log_init(vexlin_log_t *log, uint32_t level_mask, vexlin_log_cb cb, void *user) {
  log->level_mask = level_mask;
  log->cb = cb;
  log->user = user;
}

void vexlin_log_set_level(vexlin_log_t *log, uint32_t level_mask) { log->level_mask = level_mask; }

void vexlin_log(vexlin_log_t *log, VexlinLogLevel level, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_va(log, static_cast<uint32_t>(level), fmt, ap);
  va_end(ap);
}

// Matches one exact level, not a mask; any other value gives '?'.
char vexlin_log_level_char(uint32_t level) {
  switch (level) {
    case VEXLIN_LOG_ERROR: return 'E';
    case VEXLIN_LOG_WARNING: return 'W';
    case VEXLIN_LOG_INFO: return 'I';
    case VEXLIN_LOG_VERBOSE: return 'V';
    case VEXLIN_LOG_DEBUG: return 'D';
    default: return '?';
  }
}

void vexlin_log_cb_print(uint32_t level, const char *text, void *) {
  const char *color = nullptr;
  switch (level) {
    case VEXLIN_LOG_ERROR: color = "31"; break;
    case VEXLIN_LOG_WARNING: color = "33"; break;
    case VEXLIN_LOG_DEBUG: color = "34"; break;
    default: break;
  }
  char c = vexlin_log_level_char(level);
  // Only the level tag is coloured, and the colour is reset before the text. Info and verbose
  // lines stay plain.
  if (color)
    printf("\033[38;5;%sm[%c] \033[0m%s\n", color, c, text);
  else
    printf("[%c] %s\n", c, text);
  // Whole lines: where standard output and the unbuffered standard error share one file (a log
  // redirected with 2>&1), a buffer flushed mid-line would cut this line by the other's text.
  fflush(stdout);
}

void vexlin_log_hexdump(vexlin_log_t *log, VexlinLogLevel level, const uint8_t *buf, size_t size) {
  // vexlin_log would drop each row anyway; testing here saves formatting them all.
  if (log && !(log->level_mask & level)) return;
  static const char hex[] = "0123456789abcdef";
  vexlin_log(log, level, "offset 0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f  0123456789abcdef");
  // 20 bytes give two rows, at offsets 0 and 10 (hex), the second with 4 bytes and 12 blanks. Size
  // 0 gives the heading alone.
  for (size_t off = 0; off < size; off += 16) {
    char bytes[16 * 3 + 1];
    char chars[16 + 1];
    for (size_t i = 0; i < 16; i++) {
      if (off + i < size) {
        uint8_t b = buf[off + i];
        bytes[i * 3] = hex[b >> 4];
        bytes[i * 3 + 1] = hex[b & 0xf];
        // A space byte is shown as a dot too, so a blank in this column means past the end of the
        // data.
        chars[i] = (b >= 33 && b <= 126) ? static_cast<char>(b) : '.';
      } else {
        bytes[i * 3] = ' ';
        bytes[i * 3 + 1] = ' ';
        chars[i] = ' ';
      }
      bytes[i * 3 + 2] = ' ';
    }
    bytes[16 * 3] = '\0';
    chars[16] = '\0';
    // The offset's six digits and space line up with the heading's "offset ".
    vexlin_log(log, level, "%6zx %s%s", off, bytes, chars);
  }
}

void vexlin_log_hexdump_raw(vexlin_log_t *log, VexlinLogLevel level, const uint8_t *buf, size_t size) {
  if (log && !(log->level_mask & level)) return;
  static const char hex[] = "0123456789abcdef";
  // Two digits per byte and a terminating zero; if this fails, nothing is logged.
  char *text = static_cast<char *>(malloc(size * 2 + 1));
  if (!text) return;
  for (size_t i = 0; i < size; i++) {
    text[i * 2] = hex[buf[i] >> 4];
    text[i * 2 + 1] = hex[buf[i] & 0xf];
  }
  text[size * 2] = '\0';
  vexlin_log(log, level, "%s", text);
  free(text);
}

void vexlin_log_sniffer_init(vexlin_log_sniffer_t *sniffer, uint32_t sniff_level_mask,
                             vexlin_log_t *forward_log) {
  sniffer->forward_log = forward_log;
  // The log keeps the sniffer's address as its callback argument, so the sniffer must not be moved
  // or copied after this. It takes all levels because messages outside the sniff mask must still
  // reach forward_log.
  vexlin_log_init(&sniffer->sniff_log, VEXLIN_LOG_ALL, sniffer_collect, sniffer);
  sniffer->sniff_level_mask = sniff_level_mask;
  // One zero byte makes buf an empty string before the first message. Should this fail, the first
  // realloc of a null buf allocates it instead.
  sniffer->buf = static_cast<char *>(calloc(1, 1));
  sniffer->buf_len = 0;
}

// Logging through sniff_log must have ended, since a later message would allocate a new buffer.
// Text still needed has to be copied out first.
void vexlin_log_sniffer_fini(vexlin_log_sniffer_t *sniffer) {
  free(sniffer->buf);
  sniffer->buf = nullptr;
  sniffer->buf_len = 0;
}
