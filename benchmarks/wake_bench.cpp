// What one wake-up of a sleeping thread costs this machine, with the core's own mutex and
// condition: the fixed price of every periodic thread and of every hand-over between threads,
// which no work of ours removes. Reported per wake, as CPU time of the thread that slept
// (`sleeper_cpu_us`) and of the thread that woke it (`waker_cpu_us`):
// - `BM_TimedWaitRunsOut`: a wait of 20 ms that runs out, as each slice of a wait on a tunnel
//   flow does (the sleeper's CPU only; nothing wakes it but its timer).
// - `BM_WokenAfterFrameIdle`: a thread woken by a signal after sleeping one frame (16.7 ms at
//   60 fps), as the decode worker is for each frame; the waker's cost is the signal alone.
// - `BM_WokenInABurst`: the same, 100 us after the last wake, as within a burst of datagrams.
// On a virtual machine the timer's own interrupt and the idle processor's wake-up are what cost.
// Run by hand: ./wake_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "thread_wakes.h"
#include "vexlin/thread.h"

namespace {

double thread_cpu_us() { return static_cast<double>(bench::thread_cpu_ns()) / 1e3; }

void BM_TimedWaitRunsOut(benchmark::State &state) {
  vexlin_mutex_t mutex;
  vexlin_cond_t cond;
  vexlin_mutex_init(&mutex, false);
  vexlin_cond_init(&cond);
  double cpu = 0;
  int64_t wakes = 0;
  for (auto _ : state) {
    vexlin_mutex_lock(&mutex);
    const double before = thread_cpu_us();
    vexlin_cond_timedwait(&cond, &mutex, 20);
    cpu += thread_cpu_us() - before;
    vexlin_mutex_unlock(&mutex);
    wakes++;
  }
  state.counters["sleeper_cpu_us"] = wakes ? cpu / static_cast<double>(wakes) : 0;
  vexlin_cond_fini(&cond);
  vexlin_mutex_fini(&mutex);
}
BENCHMARK(BM_TimedWaitRunsOut)->Iterations(250)->UseRealTime()->Unit(benchmark::kMillisecond);

// Arg: the time between wakes in microseconds.
void woken_after(benchmark::State &state) {
  const auto idle = std::chrono::microseconds(state.range(0));
  vexlin_mutex_t mutex;
  vexlin_cond_t cond;
  vexlin_mutex_init(&mutex, false);
  vexlin_cond_init(&cond);
  uint64_t sent = 0, seen = 0;
  bool quit = false;
  std::atomic<double> sleeper_cpu{0};
  std::thread sleeper([&] {
    const double before = thread_cpu_us();
    vexlin_mutex_lock(&mutex);
    for (;;) {
      while (!quit && seen == sent) vexlin_cond_wait(&cond, &mutex);
      if (quit) break;
      seen = sent;
    }
    vexlin_mutex_unlock(&mutex);
    sleeper_cpu.store(thread_cpu_us() - before);
  });
  double waker_cpu = 0;
  int64_t wakes = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(idle);
    const double before = thread_cpu_us();
    vexlin_mutex_lock(&mutex);
    sent++;
    vexlin_mutex_unlock(&mutex);
    vexlin_cond_signal(&cond);
    waker_cpu += thread_cpu_us() - before;
    wakes++;
  }
  vexlin_mutex_lock(&mutex);
  quit = true;
  vexlin_mutex_unlock(&mutex);
  vexlin_cond_signal(&cond);
  sleeper.join();
  state.counters["sleeper_cpu_us"] = wakes ? sleeper_cpu.load() / static_cast<double>(wakes) : 0;
  state.counters["waker_cpu_us"] = wakes ? waker_cpu / static_cast<double>(wakes) : 0;
  vexlin_cond_fini(&cond);
  vexlin_mutex_fini(&mutex);
}

void BM_WokenAfterFrameIdle(benchmark::State &state) { woken_after(state); }
BENCHMARK(BM_WokenAfterFrameIdle)->Arg(16667)->Iterations(250)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_WokenInABurst(benchmark::State &state) { woken_after(state); }
BENCHMARK(BM_WokenInABurst)->Arg(100)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
