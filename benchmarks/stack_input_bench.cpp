// What the memory stack spends on one received 1200-byte UDP datagram for a connected endpoint
// whose reader takes datagrams on the receiving thread (a stream flow), up to that reader.
// Rows:
// - BM_StackInputDirect: a plain datagram, which goes from the written buffer to the reader;
// - BM_StackInputThroughStack: the same datagram with a four-byte no-op IP option, which the
//   stack's own input handles (a stack buffer, a copy, the IP and UDP input): the way every
//   datagram went before the direct path.
// The reader only counts, so the rows show the stack's part alone.
// Run: build with -DVANTRO_BUILD_BENCHMARKS=ON, then ./benchmarks/stack_input_bench.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "internal/flowio/conn.h"
#include "memory_stack.h"

namespace {

constexpr size_t kPayload = 1200;

struct CountingSink : transport::flowio::DatagramSink {
  uint64_t datagrams = 0;
  uint64_t bytes = 0;
  void OnDatagram(const uint8_t *data, size_t len) override {
    ++datagrams;
    bytes += len + data[len - 1];
  }
};

uint32_t addr(const char *text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

uint16_t header_checksum(const uint8_t *p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void put16(uint8_t *p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The datagram from src:sport to dst:dport, with `options` bytes of no-op IP options.
std::vector<uint8_t> datagram(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, size_t options) {
  const size_t ihl = 20 + options;
  std::vector<uint8_t> p(ihl + 8 + kPayload, 0x5A);
  std::memset(p.data(), 0, ihl + 8);
  p[0] = static_cast<uint8_t>(0x40 | (ihl / 4));
  put16(&p[2], p.size());
  p[8] = 64;
  p[9] = 17;
  std::memcpy(&p[12], &src, 4);
  std::memcpy(&p[16], &dst, 4);
  std::memset(&p[20], 0x01, options);
  put16(&p[10], header_checksum(p.data(), ihl));
  put16(&p[ihl], sport);
  put16(&p[ihl + 2], dport);
  put16(&p[ihl + 4], 8 + kPayload);
  return p;
}

void run(benchmark::State &state, size_t options) {
  const uint32_t ours = addr("10.88.0.2"), peer = addr("10.88.0.1");
  std::unique_ptr<transport::MemoryStack> stack;
  if (!transport::MemoryStack::Create(ours, 1420, &stack).ok()) return state.SkipWithError("no stack");
  std::unique_ptr<transport::StackConn> conn;
  if (!stack->Dial(nullptr, 0, "udp", peer, 9296, &conn).ok()) return state.SkipWithError("no endpoint");
  // The endpoint's local port, from the first datagram it sends.
  size_t n = 0;
  const uint8_t hello = 1;
  conn->Write(&hello, 1, &n);
  std::vector<uint8_t> out(2000);
  std::vector<uint8_t *> bufs{out.data()};
  std::vector<size_t> caps{out.size()}, sizes{0};
  int count = 0;
  if (!stack->Read(bufs, caps, sizes, 0, &count).ok() || sizes[0] < 28) return state.SkipWithError("no local port");
  const uint16_t local = static_cast<uint16_t>((out[20] << 8) | out[21]);
  CountingSink sink;
  conn->DeliverTo(&sink);
  const std::vector<uint8_t> pkt = datagram(peer, 9296, ours, local, options);
  const std::vector<const uint8_t *> in{pkt.data()};
  const std::vector<size_t> in_sizes{pkt.size()};
  for (auto _ : state) stack->Write(in, in_sizes, 0, &count);
  if (sink.datagrams != static_cast<uint64_t>(state.iterations())) state.SkipWithError("datagrams lost");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
  conn->Close();
  stack->Close();
}

void BM_StackInputDirect(benchmark::State &state) { run(state, 0); }
BENCHMARK(BM_StackInputDirect);

void BM_StackInputThroughStack(benchmark::State &state) { run(state, 4); }
BENCHMARK(BM_StackInputThroughStack);

}  // namespace
