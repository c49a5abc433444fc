// How often this process's threads went to sleep and were woken, by thread name: a sampler
// thread reads /proc/self/task/*/status (voluntary_ctxt_switches, nonvoluntary_ctxt_switches)
// every 100 ms while it runs and keeps each thread's last figures, so that threads which end
// before the count is read still count. A voluntary switch is one wait that ended in a wake-up.
// Reading every thread's status costs about a millisecond of CPU per sample with twenty threads,
// as much as a tenth of a streaming client's own CPU: the samples' CPU time is kept, so that a
// benchmark can leave it out of the process's. Started and read on the benchmark's thread.
#pragma once

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace bench {

// The calling thread's time on a processor, in nanoseconds.
inline uint64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

class ThreadWakes {
 public:
  struct Count {
    uint64_t voluntary = 0;
    uint64_t involuntary = 0;
    uint64_t cpu_ns = 0;  // time on a processor (schedstat), when asked for
  };

  // With `cpu`, each thread's time on a processor is kept too (Print shows it), at the price of
  // one more file read per thread and sample.
  explicit ThreadWakes(bool cpu = false) : cpu_(cpu), sampler_([this] { Run(); }) {}
  ~ThreadWakes() { Stop(); }

  // Takes a sample now, without stopping.
  void Snapshot() { Sample(); }

  // Takes the last sample and stops sampling.
  void Stop() {
    if (!sampler_.joinable()) return;
    stop_.store(true);
    sampler_.join();
    Sample();
  }

  // The CPU time the samples took so far, in microseconds, on whichever thread took them.
  double SamplingCpuUs() const { return static_cast<double>(sampling_cpu_ns_.load()) / 1e3; }

  // The sum over the threads named `name` ("" for all of them; names are cut to 15 bytes),
  // leaving out the thread `except` (one that took its creator's name, told apart by its id).
  Count Of(const std::string &name, long except = -1) {
    std::lock_guard<std::mutex> lock(mu_);
    Count c;
    for (const auto &[tid, t] : threads_) {
      if (tid == except || (!name.empty() && t.name != name)) continue;
      c.voluntary += t.count.voluntary;
      c.involuntary += t.count.involuntary;
    }
    return c;
  }

 private:
  struct Thread {
    std::string name;
    Count count;
  };

 public:
  // Every thread's figures, by name (for a look at where the wakes go).
  void Print(FILE *to) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto &[tid, t] : threads_)
      fprintf(to, "  %-16s %6ld voluntary %8llu involuntary %8llu cpu %9.1f ms\n", t.name.c_str(), tid,
              static_cast<unsigned long long>(t.count.voluntary), static_cast<unsigned long long>(t.count.involuntary),
              static_cast<double>(t.count.cpu_ns) / 1e6);
  }

 private:
  void Run() {
    self_ = gettid();
    while (!stop_.load()) {
      Sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  void Sample() {
    const uint64_t began = thread_cpu_ns();
    ReadAll();
    sampling_cpu_ns_.fetch_add(thread_cpu_ns() - began);
  }

  void ReadAll() {
    DIR *d = opendir("/proc/self/task");
    if (!d) return;
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const long tid = strtol(e->d_name, nullptr, 10);
      if (tid == self_) continue;
      const std::string path = std::string("/proc/self/task/") + e->d_name + "/status";
      FILE *f = fopen(path.c_str(), "r");
      if (!f) continue;
      Thread t;
      char line[256];
      while (fgets(line, sizeof line, f)) {
        unsigned long long v = 0;
        if (strncmp(line, "Name:\t", 6) == 0) {
          t.name = line + 6;
          while (!t.name.empty() && (t.name.back() == '\n' || t.name.back() == ' ')) t.name.pop_back();
        } else if (sscanf(line, "voluntary_ctxt_switches: %llu", &v) == 1) {
          t.count.voluntary = v;
        } else if (sscanf(line, "nonvoluntary_ctxt_switches: %llu", &v) == 1) {
          t.count.involuntary = v;
        }
      }
      fclose(f);
      const std::string sched = std::string("/proc/self/task/") + e->d_name + "/schedstat";
      if (FILE *g = cpu_ ? fopen(sched.c_str(), "r") : nullptr) {
        unsigned long long ns = 0;
        if (fscanf(g, "%llu", &ns) == 1) t.count.cpu_ns = ns;
        fclose(g);
      }
      std::lock_guard<std::mutex> lock(mu_);
      // A thread that was renamed after its first sample keeps its latest name.
      threads_[tid] = t;
    }
    closedir(d);
  }

  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sampling_cpu_ns_{0};
  std::mutex mu_;
  std::map<long, Thread> threads_;  // by thread id; ids are not reused within one short run
  long self_ = -1;
  const bool cpu_;
  std::thread sampler_;  // last: starts once the fields above exist
};

}  // namespace bench
