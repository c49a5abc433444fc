// The feedback sender: takes the controller states handed to it and turns them into feedback
// state packets (sticks and motion, at least every 200 ms and at once when they move) and
// feedback history packets (button, trigger and touch events). Its thread is named
// "Vexlin Feedback Sender"; vexlin_feedback_sender_set_controller_state runs on the caller's.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vexlin/common.h"
#include "vexlin/controller.h"
#include "feedback.h"
#include "vexlin/log.h"
#include "streamsend.h"
#include "worker.h"

#define VEXLIN_FEEDBACK_SENDER_PERIOD_MS 200
#define VEXLIN_FEEDBACK_HISTORY_BUFFER_SIZE 16
#define VEXLIN_FEEDBACK_HISTORY_QUEUE_SIZE 64
#define VEXLIN_FEEDBACK_HISTORY_PACKET_SIZE_MAX 768
// Events a new history packet repeats from before it.
#define VEXLIN_FEEDBACK_HISTORY_REPEAT 4

// `worker.mutex` guards every field below `worker`; the sender thread releases it while it
// sends. Lock order: the stream connection's feedback-sender mutex, then this one.
typedef struct vexlin_feedback_sender_t {
  vexlin_log_t *log;
  vexlin_stream_send_t send;  // the transport and its senders; fixed after init
  uint16_t state_seq_num;  // sender thread only
  uint16_t history_seq_num;  // sender thread only
  vexlin_worker_t worker;  // the thread "Vexlin Feedback Sender"
  vexlin_feedback_history_buffer_t history_buf;
  uint8_t history_queue[VEXLIN_FEEDBACK_HISTORY_QUEUE_SIZE][VEXLIN_FEEDBACK_HISTORY_PACKET_SIZE_MAX];
  size_t history_queue_len[VEXLIN_FEEDBACK_HISTORY_QUEUE_SIZE];
  size_t history_queue_begin;  // the oldest queued packet
  size_t history_queue_count;
  vexlin_controller_state_t controller_state_sent;  // sender thread only
  vexlin_controller_state_t controller_state_history;  // baseline of the history events
  vexlin_controller_state_t controller_state;  // the current state
  bool state_changed;
  bool history_changed;
} vexlin_feedback_sender_t;

// Starts the sender on the transport that `send` describes (copied). All three states start idle.
VexlinErrorCode vexlin_feedback_sender_init(vexlin_feedback_sender_t *sender, vexlin_log_t *log,
                                            const vexlin_stream_send_t *send);
// Stops and joins the thread and frees everything.
void vexlin_feedback_sender_fini(vexlin_feedback_sender_t *sender);
// Takes a new controller state: records the history events that lead to it and wakes the thread.
VexlinErrorCode vexlin_feedback_sender_set_controller_state(vexlin_feedback_sender_t *sender,
                                                            const vexlin_controller_state_t *state);
