// The flow registry: capacity, identifiers that only grow, closing on removal.
#include <gtest/gtest.h>

#include <vector>

#include "fake_conn.h"
#include "internal/flowio/registry.h"

using namespace transport::flowio;

namespace {
// A connected flow that receives nothing.
std::shared_ptr<Flow> Idle() {
  return Flow::Begin(false, [] { return DialResult{std::make_unique<vtest::FakeConn>(), {}}; });
}
}  // namespace

TEST(Registry, CapacityAndIdentifiers) {
  Registry reg;
  std::vector<std::shared_ptr<Flow>> flows;
  for (uint64_t i = 1; i <= kRegistryCapacity; ++i) {
    flows.push_back(Idle());
    EXPECT_EQ(reg.Add(flows.back()), i);
  }
  auto refused = Idle();
  EXPECT_EQ(reg.Add(refused), 0u);
  EXPECT_EQ(refused->FailureCode(), FailureClosed);
  EXPECT_EQ(reg.Get(0), nullptr);

  reg.Remove(5);
  EXPECT_EQ(reg.Get(5), nullptr);
  EXPECT_EQ(flows[4]->FailureCode(), FailureClosed);
  reg.Remove(5);  // unknown now: ignored
  auto later = Idle();
  EXPECT_EQ(reg.Add(later), kRegistryCapacity + 1);
  EXPECT_EQ(reg.Get(kRegistryCapacity + 1), later);

  reg.Close();
  for (uint64_t id = 1; id <= kRegistryCapacity + 1; ++id) EXPECT_EQ(reg.Get(id), nullptr);
  EXPECT_EQ(later->Wait(false, 0), -1);
  auto after = Idle();
  EXPECT_EQ(reg.Add(after), kRegistryCapacity + 2);
  reg.Close();
}

TEST(Registry, FailedFlowsStayRegisteredWithTheirReason) {
  Registry reg;
  auto flow = Flow::Begin(false, [] { return DialResult{nullptr, transport::Status::Err("no route")}; });
  uint64_t id = reg.Add(flow);
  for (int i = 0; i < 250 && flow->Wait(false, 20000000) != -1; ++i) {
  }
  ASSERT_EQ(reg.Get(id), flow);
  EXPECT_EQ(flow->FailureCode(), FailureDial);
  reg.Remove(id);
  EXPECT_EQ(flow->FailureCode(), FailureDial);
}
