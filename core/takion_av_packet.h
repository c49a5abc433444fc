// One parsed audio, haptics or video packet of the stream transport, as the transport hands it
// to the receivers. The transport's header parsers fill it on its receive thread; the record is
// valid during the callback only and does not own its payload.
#pragma once
#include <cstddef>
#include <cstdint>

typedef struct vexlin_takion_av_packet_t {
  uint16_t packet_index;
  uint16_t frame_index;
  bool header_extended;
  bool is_video;
  bool is_haptics;
  uint16_t unit_index;
  uint16_t units_in_frame_total;  // source plus FEC units
  uint16_t units_in_frame_fec;
  uint8_t codec;
  uint16_t video_header_word;
  uint8_t adaptive_stream_index;  // 0..7, the video profile the frame is coded in
  uint8_t video_header_byte;
  uint64_t key_pos;
  uint8_t *data;  // payload inside the datagram, not owned
  size_t data_size;
} vexlin_takion_av_packet_t;
