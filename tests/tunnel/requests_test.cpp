// Control requests through the exported request function: what is not exactly one request of
// the four commands, at most 32 768 bytes, with only the known string members, is refused with
// the one authorization text; the reply is a malloc'd text and NULL in gives NULL out.
#include <gtest/gtest.h>

#include <string>

#include "vantro_transport.h"

namespace {

const std::string kRefused = "{\"success\":false,\"error\":\"autorizacao de rede invalida\"}";
// Succeeds without a tunnel and without a key: nothing to disconnect.
const std::string kDisconnect = "{\"command\":\"disconnect\",\"sessionId\":\"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b\"}";

std::string Ask(const std::string &request) {
  char *reply = VantroLinuxRequest(request.c_str());
  if (reply == nullptr) return "(null)";
  std::string text(reply);
  VantroLinuxFree(reply);
  return text;
}

std::string Padded(size_t size) {
  std::string s = kDisconnect;
  s.append(size - s.size(), ' ');
  return s;
}

TEST(Requests, NullInGivesNullOutAndFreeTakesNull) {
  EXPECT_EQ(VantroLinuxRequest(nullptr), nullptr);
  VantroLinuxFree(nullptr);
}

TEST(Requests, OnlyExactlyOneKnownRequestIsServed) {
  EXPECT_EQ(Ask(kDisconnect), "{\"success\":true}");
  EXPECT_EQ(Ask(Padded(32768)), "{\"success\":true}");
  EXPECT_EQ(Ask(" \r\n\t" + kDisconnect + "\n"), "{\"success\":true}");
  struct Case {
    const char *name;
    std::string request;
  } refused[] = {
      {"empty", ""},
      {"white space", "  "},
      {"empty object", "{}"},
      {"array", "[" + kDisconnect + "]"},
      {"string", "\"disconnect\""},
      {"null", "null"},
      {"unknown command", "{\"command\":\"reboot\"}"},
      {"command in another case", "{\"command\":\"Prepare-Key\"}"},
      {"command with a space", "{\"command\":\"prepare-key \"}"},
      {"32 769 bytes", Padded(32769)},
      {"duplicate member", "{\"command\":\"disconnect\",\"command\":\"disconnect\",\"sessionId\":"
                           "\"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b\"}"},
      {"extra member", "{\"command\":\"disconnect\",\"sessionId\":\"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b\","
                       "\"force\":\"yes\"}"},
      {"member of another type", "{\"command\":\"disconnect\",\"sessionId\":1}"},
      {"command not a string", "{\"command\":[\"disconnect\"]}"},
      {"trailing garbage", kDisconnect + "x"},
      {"two objects", kDisconnect + kDisconnect},
      {"unterminated", kDisconnect.substr(0, kDisconnect.size() - 1)},
      {"comment", kDisconnect + "//"},
      {"bad session id", "{\"command\":\"disconnect\",\"sessionId\":\"6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b\"}"},
      {"not UTF-8", "{\"command\":\"disconnect\xff\"}"},
  };
  for (const Case &c : refused) EXPECT_EQ(Ask(c.request), kRefused) << c.name;
}

TEST(Requests, ConnectAndRefreshNeedAPreparedKey) {
  VantroLinuxShutdown();
  EXPECT_EQ(Ask("{\"command\":\"connect\",\"authorizationPayload\":\"e30\",\"authorizationSignature\":\"AA\"}"),
            kRefused);
  EXPECT_EQ(Ask("{\"command\":\"refresh\"}"), kRefused);
  EXPECT_EQ(VantroLinuxActiveHandle(), 0u);
}

}  // namespace
