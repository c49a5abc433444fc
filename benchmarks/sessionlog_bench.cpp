// The cost of one session log line on the core's threads: a 200-byte message with addresses
// and identifiers, written with redaction on and off (standard output goes to /dev/null, the
// file to a temporary folder), and the redaction rules alone.
#include "sessionlog.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <string>

namespace {

std::string Message() {
  std::string m = "Console ID: 7f3a9c2e, peer 192.168.1.20:9295 session id 0123456789abcdef0123 "
                  "duid=a1b2c3d4e5f60718 link fe80::1 123e4567-e89b-42d3-a456-426614174000 ";
  m.resize(200, 'x');
  return m;
}

void BM_LogLine(benchmark::State &state) {
  // Standard output to /dev/null while the lines are written; the report needs it back.
  std::fflush(stdout);
  const int saved = dup(1);
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);
  close(null_fd);
  QTemporaryDir dir;
  SessionLog log(nullptr, 31, dir.filePath("bench.log"), state.range(0) != 0);
  const std::string msg = Message();
  for (auto _ : state) LogCb(VEXLIN_LOG_INFO, msg.c_str(), &log);
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  state.SetLabel(state.range(0) ? "sanitize on" : "sanitize off");
}
BENCHMARK(BM_LogLine)->Arg(1)->Arg(0);

void BM_RedactOnly(benchmark::State &state) {
  const QString msg = QString::fromStdString(Message());
  for (auto _ : state) benchmark::DoNotOptimize(SessionLog::Redact(msg));
}
BENCHMARK(BM_RedactOnly);

}  // namespace
