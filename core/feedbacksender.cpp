// The feedback sender. vexlin_feedback_sender_set_controller_state runs on the caller's thread
// (the GUI thread, through the core session) and records history events; the thread
// "Vexlin Feedback Sender" sends the feedback state and the queued history packets.
#include "feedbacksender.h"

#include <cmath>
#include <cstring>

#include "vexlin/log.h"

namespace {
// Compares each new controller state with the previous one, turns the differences into history
// events and sends them beside a regularly repeated feedback state. The caller's side stores the
// state, fills the ring and queues a formatted packet, all under the worker's mutex, then signals
// the thread. The thread copies what it needs under that mutex and sends with it released. Two
// baselines are kept apart: controller_state_history for events on the caller's side, and
// controller_state_sent for the thread's decision to send a state.
constexpr double kMotionEpsilon = 1e-7;

// Queued history needs no test of its own, because the call that queues a packet also sets
// state_changed before it releases the mutex.
bool wake_pred(void *user) {
  auto *sender = static_cast<vexlin_feedback_sender_t *>(user);
  return sender->worker.should_stop || sender->state_changed;
}

// The difference is taken in double, and changes up to the epsilon count as standing still. A NaN
// compares false and so counts as not moved.
bool motion_moved(float now, float sent) { return std::fabs(static_cast<double>(now) - sent) > kMotionEpsilon; }

// Whether the values a feedback state carries differ from the last one sent.
bool feedback_values_changed(const vexlin_controller_state_t *now, const vexlin_controller_state_t *sent) {
  // Sticks are integers and compared exactly. Buttons, triggers and touches are left out because a
  // feedback state does not carry them, so a change in those alone sends history but no extra
  // state.
  if (now->left_x != sent->left_x || now->left_y != sent->left_y || now->right_x != sent->right_x ||
      now->right_y != sent->right_y)
    return true;
  return motion_moved(now->gyro_x, sent->gyro_x) || motion_moved(now->gyro_y, sent->gyro_y) ||
         motion_moved(now->gyro_z, sent->gyro_z) || motion_moved(now->accel_x, sent->accel_x) ||
         motion_moved(now->accel_y, sent->accel_y) || motion_moved(now->accel_z, sent->accel_z) ||
         motion_moved(now->orientation_x, sent->orientation_x) ||
         motion_moved(now->orientation_y, sent->orientation_y) ||
         motion_moved(now->orientation_z, sent->orientation_z) ||
         motion_moved(now->orientation_w, sent->orientation_w);
}

// Values are copied unscaled; the conversion to wire ranges belongs to the format functions.
vexlin_feedback_state_t feedback_state_of(const vexlin_controller_state_t *s) {
  vexlin_feedback_state_t f;
  f.gyro_x = s->gyro_x;
  f.gyro_y = s->gyro_y;
  f.gyro_z = s->gyro_z;
  f.accel_x = s->accel_x;
  f.accel_y = s->accel_y;
  f.accel_z = s->accel_z;
  f.orientation_x = s->orientation_x;
  f.orientation_y = s->orientation_y;
  f.orientation_z = s->orientation_z;
  f.orientation_w = s->orientation_w;
  f.left_x = s->left_x;
  f.left_y = s->left_y;
  f.right_x = s->right_x;
  f.right_y = s->right_y;
  return f;
}

// A taken-out history packet, sent after the mutex is released.
struct HistoryPacket {
  uint8_t buf[VEXLIN_FEEDBACK_HISTORY_PACKET_SIZE_MAX];
  size_t len = 0;
  bool present = false;
};

// Under the mutex: moves the oldest queued history packet into *packet, if there is one.
void history_queue_pop(vexlin_feedback_sender_t *sender, HistoryPacket *packet) {
  // The thread reuses one packet for all its rounds, so the flag must be cleared or an empty queue
  // would send the previous packet again.
  packet->present = false;
  if (sender->history_queue_count == 0) return;
  const size_t index = sender->history_queue_begin;
  packet->len = sender->history_queue_len[index];
  memcpy(packet->buf, sender->history_queue[index], packet->len);
  packet->present = true;
  sender->history_queue_begin = (index + 1) % VEXLIN_FEEDBACK_HISTORY_QUEUE_SIZE;
  sender->history_queue_count--;
}

// Runs under the mutex, as it writes the shared ring. A button that cannot be encoded is logged
// and dropped without marking the history as changed.
void push_button_event(vexlin_feedback_sender_t *sender, uint64_t button, uint8_t state, const char *fail_fmt) {
  vexlin_feedback_history_event_t event;
  if (vexlin_feedback_history_event_set_button(&event, button, state) != VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(sender->log, fail_fmt, static_cast<unsigned long long>(button));
    return;
  }
  vexlin_feedback_history_buffer_push(&sender->history_buf, &event);
  sender->history_changed = true;
}

void push_touch_event(vexlin_feedback_sender_t *sender, bool down, int8_t id, uint16_t x, uint16_t y) {
  vexlin_feedback_history_event_t event;
  vexlin_feedback_history_event_set_touchpad(&event, down, static_cast<uint8_t>(id), x, y);
  vexlin_feedback_history_buffer_push(&sender->history_buf, &event);
  sender->history_changed = true;
}

// Under the mutex: the events that lead from the history baseline to `now`.
void push_history_events(vexlin_feedback_sender_t *sender, const vexlin_controller_state_t *now) {
  // Buttons are pushed first, then triggers, then touches. The ring is formatted newest first, so
  // within a packet these events appear in the reverse order.
  const vexlin_controller_state_t *prev = &sender->controller_state_history;
  // Covers the sixteen low button bits. The loop ends when the shift reaches 0x10000.
  for (uint32_t bit = 1; bit <= 0x8000; bit <<= 1) {
    // The exclusive or leaves the bits that differ: from 0101 to 0110 it gives 0011, so bit 1 is
    // sent as released and bit 2 as pressed.
    if (!((prev->buttons ^ now->buttons) & bit)) continue;
    push_button_event(sender, bit, (now->buttons & bit) ? 0xff : 0,
                      "Feedback Sender failed to format button history event for button id %llu");
  }
  if (prev->l2 != now->l2)
    push_button_event(sender, VEXLIN_CONTROLLER_ANALOG_BUTTON_L2, now->l2,
                      "Feedback Sender failed to format button history event for L2");
  if (prev->r2 != now->r2)
    push_button_event(sender, VEXLIN_CONTROLLER_ANALOG_BUTTON_R2, now->r2,
                      "Feedback Sender failed to format button history event for R2");

  // Touches are compared slot by slot, so a finger that changes slots is reported as lifted from
  // one and put down in the other.
  for (int i = 0; i < VEXLIN_CONTROLLER_TOUCHES_MAX; i++) {
    const vexlin_controller_touch_t &was = prev->touches[i], &is = now->touches[i];
    const bool was_used = was.id != VEXLIN_CONTROLLER_TOUCH_ID_FREE;
    const bool is_used = is.id != VEXLIN_CONTROLLER_TOUCH_ID_FREE;
    if (was.id == is.id) {
      // A moved finger is sent as another down event with the same id and the new position. A
      // resting finger or a slot that stays free produces nothing.
      if (is_used && (was.x != is.x || was.y != is.y)) push_touch_event(sender, true, is.id, is.x, is.y);
      continue;
    }
    // The lift uses the last known position, as the slot may already hold another finger. It is
    // pushed before the new touch so that the ring has the two in the right order.
    if (was_used) push_touch_event(sender, false, was.id, was.x, was.y);
    // A new finger in a slot that another one just left must still be announced.
    if (is_used) push_touch_event(sender, true, is.id, is.x, is.y);
  }
}

// Under the mutex: formats the history ring as a new queued packet; a full queue loses its oldest.
void queue_history_packet(vexlin_feedback_sender_t *sender) {
  // In a full queue this is the slot of the oldest packet, since count equals the queue size. The
  // new packet replaces it, and begin then moves on to the next oldest.
  const size_t slot =
      (sender->history_queue_begin + sender->history_queue_count) % VEXLIN_FEEDBACK_HISTORY_QUEUE_SIZE;
  size_t len = VEXLIN_FEEDBACK_HISTORY_PACKET_SIZE_MAX;
  if (vexlin_feedback_history_buffer_format(&sender->history_buf, sender->history_queue[slot], &len) !=
      VEXLIN_ERR_SUCCESS) {
    VEXLIN_LOGE(sender->log, "Feedback Sender failed to format history buffer");
    return;
  }
  sender->history_queue_len[slot] = len;
  if (sender->history_queue_count == VEXLIN_FEEDBACK_HISTORY_QUEUE_SIZE) {
    sender->history_queue_begin = (sender->history_queue_begin + 1) % VEXLIN_FEEDBACK_HISTORY_QUEUE_SIZE;
    VEXLIN_LOGW(sender->log, "Feedback Sender history packet queue overflow");
  } else {
    sender->history_queue_count++;
  }
  // Cutting len keeps the newest events, because begin points at the newest. They are sent again
  // behind the new ones in the next packet, so a recent event travels in more than one packet.
  if (sender->history_buf.len > VEXLIN_FEEDBACK_HISTORY_REPEAT)
    sender->history_buf.len = VEXLIN_FEEDBACK_HISTORY_REPEAT;
  // Reached only after a successful format. After a failure the flag stays set, and the next
  // changed state tries to queue the ring again.
  sender->history_changed = false;
}

// Without the mutex.
void send_feedback_state(vexlin_feedback_sender_t *sender, const vexlin_controller_state_t *state) {
  vexlin_feedback_state_t feedback = feedback_state_of(state);
  VexlinErrorCode err = sender->send.feedback_state(sender->send.transport, sender->state_seq_num, &feedback);
  // The number advances even when the send failed, so it is not used twice. States and history
  // packets count separately, and after init only the sender thread touches either counter.
  sender->state_seq_num++;
  if (err != VEXLIN_ERR_SUCCESS) VEXLIN_LOGE(sender->log, "FeedbackSender failed to send Feedback State");
}

// Without the mutex. The transport logs its own send failures.
void send_history_packet(vexlin_feedback_sender_t *sender, HistoryPacket *packet) {
  if (!packet->present) return;
  sender->send.feedback_history(sender->send.transport, sender->history_seq_num, packet->buf, packet->len);
  sender->history_seq_num++;
}

void *feedback_sender_thread_func(void *user) {
  vexlin_thread_set_affinity(VEXLIN_THREAD_KIND_FEEDBACK);
  auto *sender = static_cast<vexlin_feedback_sender_t *>(user);
  if (vexlin_mutex_lock(&sender->worker.mutex) != VEXLIN_ERR_SUCCESS) return nullptr;
  HistoryPacket history;
  uint64_t period_start = vexlin_time_now_monotonic_ms();
  for (;;) {
    // With packets still queued the wait is skipped, so a backlog drains at one packet per round
    // with the mutex released in between.
    if (sender->history_queue_count == 0) {
      // Waits for the end of the period only: a period that is already over sends its state
      // at once, so states are never more than one period apart.
      VexlinErrorCode err = vexlin_cond_wait_until_pred(&sender->worker.cond, &sender->worker.mutex,
                                                        period_start + VEXLIN_FEEDBACK_SENDER_PERIOD_MS, wake_pred, sender);
      // A timeout is the normal end of a quiet period and leads to a repeated state; other errors
      // end the thread.
      if (err != VEXLIN_ERR_SUCCESS && err != VEXLIN_ERR_TIMEOUT) break;
    }
    // Checked before anything is taken out, so packets still queued at the stop are not sent.
    if (sender->worker.should_stop) break;

    // A copy, because the caller may replace controller_state while this round is sending.
    const vexlin_controller_state_t taken = sender->controller_state;
    bool send_state = false;
    if (sender->state_changed) {
      // Cleared under the same lock as the copy above. A change that arrives during the sends sets
      // it again and is picked up in the next round.
      sender->state_changed = false;
      send_state = feedback_values_changed(&taken, &sender->controller_state_sent);
    }
    const uint64_t now = vexlin_time_now_monotonic_ms();
    // Once the period is over the state is sent even if unchanged. A real change does not wait for
    // that and goes out in the round that sees it.
    if (now - period_start >= VEXLIN_FEEDBACK_SENDER_PERIOD_MS) send_state = true;
    // The next period is counted from this decision, before the sends, so a slow send does
    // not stretch it.
    if (send_state) period_start = now;
    history_queue_pop(sender, &history);

    vexlin_mutex_unlock(&sender->worker.mutex);
    // Sending without the mutex keeps a slow transport from blocking the thread that reports
    // controller input.
    if (send_state) send_feedback_state(sender, &taken);
    send_history_packet(sender, &history);
    if (vexlin_mutex_lock(&sender->worker.mutex) != VEXLIN_ERR_SUCCESS) return nullptr;
    // Records what was handed to the transport, whether or not the send succeeded. The repeat at
    // the end of the period then carries the current values again.
    if (send_state) sender->controller_state_sent = taken;
  }
  vexlin_mutex_unlock(&sender->worker.mutex);
  return nullptr;
}
}  // namespace

VexlinErrorCode vexlin_feedback_sender_init(vexlin_feedback_sender_t *sender, vexlin_log_t *log,
                                            const vexlin_stream_send_t *send) {
  sender->log = log;
  // The callbacks are copied, so the caller's struct may go away, but the transport it points to
  // must outlive the sender.
  sender->send = *send;
  sender->state_seq_num = 0;
  sender->history_seq_num = 0;
  // All three states start idle, so the first state that differs from idle produces events for
  // everything already held down.
  vexlin_controller_state_set_idle(&sender->controller_state_sent);
  vexlin_controller_state_set_idle(&sender->controller_state_history);
  vexlin_controller_state_set_idle(&sender->controller_state);
  sender->state_changed = false;
  sender->history_changed = false;
  sender->history_queue_begin = 0;
  sender->history_queue_count = 0;

  VexlinErrorCode err = vexlin_feedback_history_buffer_init(&sender->history_buf, VEXLIN_FEEDBACK_HISTORY_BUFFER_SIZE);
  if (err != VEXLIN_ERR_SUCCESS) return err;
  // The thread may run before this call returns, so the fields it reads must be set by now.
  err = vexlin_worker_start(&sender->worker, "Vexlin Feedback Sender", feedback_sender_thread_func, sender);
  if (err != VEXLIN_ERR_SUCCESS) vexlin_feedback_history_buffer_fini(&sender->history_buf);
  return err;
}

void vexlin_feedback_sender_fini(vexlin_feedback_sender_t *sender) {
  // The thread must have ended before the mutex and condition it uses are torn down. Callers must
  // likewise have stopped setting states, as those calls use the mutex and the ring.
  vexlin_worker_stop_and_join(&sender->worker);
  vexlin_worker_fini(&sender->worker);
  vexlin_feedback_history_buffer_fini(&sender->history_buf);
}

VexlinErrorCode vexlin_feedback_sender_set_controller_state(vexlin_feedback_sender_t *sender,
                                                            const vexlin_controller_state_t *state) {
  VexlinErrorCode err = vexlin_mutex_lock(&sender->worker.mutex);
  if (err != VEXLIN_ERR_SUCCESS) return err;
  // An identical state returns early, so it neither queues history nor wakes the thread.
  if (vexlin_controller_state_equals(&sender->controller_state, state)) {
    vexlin_mutex_unlock(&sender->worker.mutex);
    return VEXLIN_ERR_SUCCESS;
  }
  sender->controller_state = *state;
  // Must run before controller_state_history is replaced below, or the comparison would find no
  // differences. All events of one call share a single packet.
  push_history_events(sender, state);
  if (sender->history_changed) queue_history_packet(sender);
  sender->controller_state_history = *state;
  sender->state_changed = true;
  vexlin_mutex_unlock(&sender->worker.mutex);
  // Signalled after the unlock so the woken thread can take the mutex at once. The wake-up is not
  // lost, because state_changed was set under the mutex and the thread tests it before it sleeps.
  vexlin_cond_signal(&sender->worker.cond);
  return VEXLIN_ERR_SUCCESS;
}
