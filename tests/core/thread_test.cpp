// Threads, mutexes, conditions, the flag condition and the test clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "vexlin/thread.h"

namespace {
void *sleeper(void *arg) {
  auto *release = static_cast<std::atomic<bool> *>(arg);
  while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return arg;
}
bool always(void *) { return true; }
bool never(void *) { return false; }
}  // namespace

TEST(Thread, JoinReturnsResultAndTimedJoinOfRunningThreadIs3) {
  std::atomic<bool> release{false};
  vexlin_thread_t t;
  ASSERT_EQ(vexlin_thread_create(&t, sleeper, &release), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(vexlin_thread_set_name(&t, "Vexlin Takion Send Buffer"), VEXLIN_ERR_SUCCESS);
  char name[32] = {};
  pthread_getname_np(t.handle, name, sizeof name);
  EXPECT_STREQ(name, "Vexlin Takion S");
  EXPECT_EQ(vexlin_thread_timedjoin(&t, nullptr, 20), VEXLIN_ERR_THREAD);
  release = true;
  void *result = nullptr;
  EXPECT_EQ(vexlin_thread_join(&t, &result), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(result, &release);
}

TEST(Mutex, TryLockHeldElsewhereIs13AndOwnerMayReenter) {
  vexlin_mutex_t m;
  vexlin_mutex_init(&m, false);
  vexlin_mutex_lock(&m);
  EXPECT_EQ(vexlin_mutex_trylock(&m), VEXLIN_ERR_SUCCESS);  // re-entrant for the owner
  vexlin_mutex_unlock(&m);
  VexlinErrorCode other = VEXLIN_ERR_SUCCESS;
  std::thread([&] { other = vexlin_mutex_trylock(&m); }).join();
  EXPECT_EQ(other, VEXLIN_ERR_MUTEX_LOCKED);
  vexlin_mutex_unlock(&m);
  vexlin_mutex_fini(&m);
}

TEST(Cond, PredicateWaits) {
  vexlin_mutex_t m;
  vexlin_cond_t c;
  vexlin_mutex_init(&m, false);
  vexlin_cond_init(&c);
  vexlin_mutex_lock(&m);
  EXPECT_EQ(vexlin_cond_timedwait_pred(&c, &m, 1000, always, nullptr), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(vexlin_cond_timedwait_pred(&c, &m, 0, never, nullptr), VEXLIN_ERR_TIMEOUT);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vexlin_cond_timedwait_pred(&c, &m, 30, never, nullptr), VEXLIN_ERR_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
  EXPECT_EQ(vexlin_cond_timedwait(&c, &m, 5), VEXLIN_ERR_TIMEOUT);
  vexlin_mutex_unlock(&m);
  vexlin_cond_fini(&c);
  vexlin_mutex_fini(&m);
}

TEST(BoolPredCond, SignalBeforeWaitAndTimeout) {
  vexlin_bool_pred_cond_t bpc;
  vexlin_bool_pred_cond_init(&bpc);
  vexlin_bool_pred_cond_lock(&bpc);
  EXPECT_EQ(vexlin_bool_pred_cond_timedwait(&bpc, 5), VEXLIN_ERR_TIMEOUT);
  vexlin_bool_pred_cond_unlock(&bpc);
  vexlin_bool_pred_cond_signal(&bpc);
  vexlin_bool_pred_cond_lock(&bpc);
  EXPECT_EQ(vexlin_bool_pred_cond_timedwait(&bpc, 10000), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(vexlin_bool_pred_cond_wait(&bpc), VEXLIN_ERR_SUCCESS);
  vexlin_bool_pred_cond_unlock(&bpc);
  vexlin_bool_pred_cond_fini(&bpc);
}

TEST(BoolPredCond, SignalWakesAWaiter) {
  vexlin_bool_pred_cond_t bpc;
  vexlin_bool_pred_cond_init(&bpc);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    vexlin_bool_pred_cond_broadcast(&bpc);
  });
  vexlin_bool_pred_cond_lock(&bpc);
  EXPECT_EQ(vexlin_bool_pred_cond_timedwait(&bpc, 10000), VEXLIN_ERR_SUCCESS);
  vexlin_bool_pred_cond_unlock(&bpc);
  t.join();
  vexlin_bool_pred_cond_fini(&bpc);
}

TEST(Affinity, HookSeesKind) {
  static int seen = -1;
  vexlin_thread_set_affinity(VEXLIN_THREAD_KIND_SESSION);  // no hook: nothing happens
  vexlin_thread_set_affinity_cb([](VexlinThreadKind kind, void *) { seen = kind; }, nullptr);
  vexlin_thread_set_affinity(VEXLIN_THREAD_KIND_GKCRYPT);
  vexlin_thread_set_affinity_cb(nullptr, nullptr);
  EXPECT_EQ(seen, 11);
}

// A long periodic sleep runs on the test clock: advancing time ends it without real waiting.
TEST(TestClock, LongTimedWaitEndsWhenTimeIsAdvanced) {
  platform::clock_set_manual(true);
  const uint64_t t0 = vexlin_time_now_monotonic_us();
  vexlin_bool_pred_cond_t bpc;
  vexlin_bool_pred_cond_init(&bpc);
  std::atomic<int> rc{-1};
  std::thread waiter([&] {
    vexlin_bool_pred_cond_lock(&bpc);
    rc = vexlin_bool_pred_cond_timedwait(&bpc, 5000);
    vexlin_bool_pred_cond_unlock(&bpc);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(rc.load(), -1);  // frozen time: still waiting
  platform::clock_advance_us(5000 * 1000);
  waiter.join();
  EXPECT_EQ(rc.load(), VEXLIN_ERR_TIMEOUT);
  EXPECT_EQ(vexlin_time_now_monotonic_us() - t0, 5000u * 1000u);
  vexlin_bool_pred_cond_fini(&bpc);
  platform::clock_set_manual(false);
}

TEST(Clock, Monotonic) {
  uint64_t a = vexlin_time_now_monotonic_us();
  uint64_t b = vexlin_time_now_monotonic_us();
  EXPECT_GT(a, 0u);
  EXPECT_GE(b, a);
}
