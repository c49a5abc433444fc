// Callbacks that write and read the strings, bytes and repeated fields of the stream protocol's
// messages, each read bounded by the buffer its caller gives. Run on whichever thread encodes or
// decodes (the session thread and the stream transport's receive thread).
#include "protobuf.h"

#include <cstdlib>
#include <cstring>

bool vexlin_pb_encode_string(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg) {
  const char *text = static_cast<const char *>(*arg);
  if (!text || !pb_encode_tag_for_field(stream, field)) return false;
  return pb_encode_string(stream, reinterpret_cast<const pb_byte_t *>(text), strlen(text));
}

bool vexlin_pb_encode_buf(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg) {
  const auto *buf = static_cast<const vexlin_pb_buf_t *>(*arg);
  if (!buf || (buf->size && !buf->data) || !pb_encode_tag_for_field(stream, field)) return false;
  return pb_encode_string(stream, buf->data, buf->size);
}

bool vexlin_pb_encode_zero_encrypted_key(pb_ostream_t *stream, const pb_field_iter_t *field,
                                         void *const *) {
  static const pb_byte_t kZeroKey[4] = {0, 0, 0, 0};
  return pb_encode_tag_for_field(stream, field) && pb_encode_string(stream, kZeroKey, sizeof kZeroKey);
}

bool vexlin_pb_encode_list(pb_ostream_t *stream, const pb_field_iter_t *field, void *const *arg) {
  const auto *list = static_cast<const vexlin_pb_list_t *>(*arg);
  if (!list || list->count > VEXLIN_PB_LIST_MAX || (list->count && !list->values)) return false;
  for (size_t i = 0; i < list->count; i++) {
    if (!pb_encode_tag_for_field(stream, field) || !pb_encode_varint(stream, list->values[i]))
      return false;
  }
  return true;
}

bool vexlin_pb_decode_buf(pb_istream_t *stream, const pb_field_iter_t *, void **arg) {
  auto *buf = static_cast<vexlin_pb_decode_buf_t *>(*arg);
  if (!buf) return false;
  size_t len = stream->bytes_left;
  if (len > buf->max_size || (len && !buf->data) || !pb_read(stream, buf->data, len)) {
    buf->size = 0;
    return false;
  }
  buf->size = len;
  return true;
}

bool vexlin_pb_decode_buf_alloc(pb_istream_t *stream, const pb_field_iter_t *, void **arg) {
  auto *buf = static_cast<vexlin_pb_alloc_buf_t *>(*arg);
  if (!buf) return false;
  // A field sent twice: the last value counts, the earlier one must not leak.
  free(buf->data);
  buf->data = nullptr;
  buf->size = 0;
  size_t len = stream->bytes_left;
  auto *data = static_cast<uint8_t *>(malloc(len ? len : 1));
  if (!data) return false;
  if (!pb_read(stream, data, len)) {
    free(data);
    return false;
  }
  buf->data = data;
  buf->size = len;
  return true;
}

bool vexlin_pb_decode_resolution(pb_istream_t *stream, const pb_field_iter_t *, void **arg) {
  auto *list = static_cast<vexlin_pb_resolution_list_t *>(*arg);
  if (!list) return false;
  vexlin_pb_alloc_buf_t header{};
  tkproto_ResolutionPayload resolution = tkproto_ResolutionPayload_init_zero;
  resolution.video_header.funcs.decode = vexlin_pb_decode_buf_alloc;
  resolution.video_header.arg = &header;
  bool decoded = pb_decode(stream, tkproto_ResolutionPayload_fields, &resolution);
  if (!decoded || header.size < 1 || header.size > VEXLIN_PB_VIDEO_HEADER_MAX ||
      resolution.width < 1 || resolution.width > VEXLIN_PB_RESOLUTION_WIDTH_MAX ||
      resolution.height < 1 || resolution.height > VEXLIN_PB_RESOLUTION_HEIGHT_MAX ||
      list->count >= VEXLIN_PB_RESOLUTIONS_MAX) {
    free(header.data);
    VEXLIN_LOGE(list->log, "quality_accepted invalid profile");
    return false;
  }
  // The decoder reads a little past the parameter sets, so they are followed by zeros.
  auto *padded = static_cast<uint8_t *>(realloc(header.data, header.size + VEXLIN_PB_VIDEO_HEADER_PADDING));
  if (!padded) {
    free(header.data);
    return false;
  }
  memset(padded + header.size, 0, VEXLIN_PB_VIDEO_HEADER_PADDING);
  vexlin_video_profile_t *profile = &list->profiles[list->count++];
  profile->width = resolution.width;
  profile->height = resolution.height;
  profile->header_size = header.size;
  profile->header = padded;
  return true;
}

void vexlin_pb_resolution_list_free(vexlin_pb_resolution_list_t *list) {
  if (!list) return;
  for (size_t i = 0; i < list->count; i++) {
    free(list->profiles[i].header);
    list->profiles[i] = vexlin_video_profile_t{};
  }
  list->count = 0;
}
