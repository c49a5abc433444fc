// Runs the C client (client/tunnel_client.c, linked with the static tunnel library) in the client
// namespace of the harness against a wireguard-go gateway. Needs root and namespaces:
// skipped with a message outside CI when they are missing, failed in CI.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "harness/netns_harness.h"

namespace {

class TunnelEndToEnd : public vantro_harness::NetnsTest {};

TEST_F(TunnelEndToEnd, ACProgramDrivesEveryRequestAndFlowThroughARealGateway) {
  if (std::string(VANTRO_TEST_SIGNING_KEY).empty()) GTEST_SKIP() << "this build verifies with a key of its own";
  VANTRO_REQUIRE_TOOL("nft");  // blocks the gateway's old address after the refresh
  VANTRO_NETNS_UP();
  vantro_harness::Gateway &gw = gateway();
  // A second address of the gateway, for the refresh that changes the endpoint.
  const std::string second = "172.31.0.3";
  ASSERT_EQ(gw.InGateway({"ip", "addr", "add", second + "/24", "dev", "veth0"}).status, 0);

  char tmpl[] = "/tmp/vantro-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  std::vector<std::string> cmd = {"ip", "netns", "exec", gw.env("CLIENT_NS"), "env",
                                  "XDG_CACHE_HOME=" + home + "/cache",
                                  "XDG_DATA_HOME=" + home + "/data",
                                  "HARNESS=" + vantro_harness::HarnessScript(),
                                  "RUN_ID=" + gw.id(),
                                  "GATEWAY_ENDPOINT=" + gw.env("GATEWAY_ENDPOINT"),
                                  "GATEWAY_PUBLIC_KEY=" + gw.env("GATEWAY_PUBLIC_KEY"),
                                  "GATEWAY_SECOND_ADDR=" + second,
                                  "GATEWAY_NS=" + gw.env("GATEWAY_NS"),
                                  "WG_IF=" + gw.env("WG_IF"),
                                  "CONSOLE_ADDR=" + gw.env("CONSOLE_ADDR"),
                                  "CLIENT_ADDR=" + gw.env("CLIENT_ADDR"),
                                  "SIGNING_KEY=" VANTRO_TEST_SIGNING_KEY,
                                  VANTRO_TUNNEL_CLIENT_C};
  vantro_harness::CommandResult r = vantro_harness::RunCommand(cmd, 60000);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  std::fputs(r.out.c_str(), stdout);  // the checks, for the test log
  EXPECT_EQ(r.status, 0) << r.out;
  // The library says nothing of its own: every line is one of the client's checks, and no
  // secret (authorization payload, private key) can have been written out.
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) EXPECT_TRUE(line.rfind("ok ", 0) == 0) << line;
  EXPECT_NE(r.out.find("ok every step ran\n"), std::string::npos) << r.out;
}

}  // namespace
