// RunOnPool and PoolResult: work on a one-thread pool, started back to back so that the pool
// thread takes most tasks straight from its queue. Under the ThreadSanitizer pass the work's reads
// of what the starting thread wrote, and the starter's reads of the results, fail the test unless
// the hand-over orders them.
#include "pool/poolhandover.h"

#include <gtest/gtest.h>

#include <QThread>
#include <QThreadPool>

#include <memory>
#include <vector>

namespace {

std::vector<int> Numbers(int first, int count) {
  std::vector<int> v;
  for (int i = 0; i < count; i++) v.push_back(first + i);
  return v;
}

TEST(PoolHandover, WorkSeesItsInputsAndItsResultComesBack) {
  QThreadPool pool;
  pool.setMaxThreadCount(1);
  struct Run {
    std::shared_ptr<PoolResult<std::vector<int>>> result;
    QFuture<void> done;
  };
  std::vector<Run> runs;
  QThread *const starter = QThread::currentThread();
  for (int i = 0; i < 32; i++) {
    const auto result = std::make_shared<PoolResult<std::vector<int>>>();
    // Each work doubles its numbers and adds 1 when it runs on a pool thread.
    runs.push_back({result, RunOnPool(&pool, [input = Numbers(i * 100, 64), result, starter] {
                      const int on_pool = QThread::currentThread() != starter ? 1 : 0;
                      std::vector<int> out;
                      for (int n : input) out.push_back(2 * n + on_pool);
                      result->put(std::move(out));
                    })});
  }
  for (size_t i = 0; i < runs.size(); i++) {
    runs[i].done.waitForFinished();
    std::vector<int> expected;
    for (int n : Numbers(int(i) * 100, 64)) expected.push_back(2 * n + 1);
    EXPECT_EQ(runs[i].result->take(), expected) << "run " << i;
  }
}

}  // namespace
