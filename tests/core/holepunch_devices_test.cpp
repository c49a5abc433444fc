// The account's console list against our fake web API over HTTPS (a certificate made for the
// test and trusted only by it), and the client device identifier.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fakewebapi.h"
#include "log_lines.h"
#include "vexlin/holepunch.h"
#include "remote/holepunch_web.h"

namespace {
constexpr const char *kToken = "secret-token-abc";
constexpr const char *kListPath = "/api/cloudAssistedNavigation/v2/users/me/clients";

using Captured = logtest::LogLines;

std::string client(const std::string &duid, const std::string &name, const std::string &features) {
  return "{\"duid\":\"" + duid + "\",\"device\":{\"name\":\"" + name + "\",\"enabledFeatures\":[" + features + "]}}";
}

const std::string kDuid(64, 'a');

class HolepunchDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(web.start());
    vexlin_holepunch_web_config_t c = vexlin_holepunch_get_web_config();
    c.web_api_base_url = web.base_url();
    c.ca_file = web.ca_file();
    vexlin_holepunch_set_web_config(&c);
    vexlin_log_init(&log, VEXLIN_LOG_ALL, Captured::cb, &lines);
  }
  void TearDown() override {
    vexlin_holepunch_set_web_config(nullptr);
    web.stop();
  }
  void answer(int status, const std::string &body) {
    web.set_handler([status, body](const fakewebapi::Request &) { return fakewebapi::Response{status, body}; });
  }
  VexlinErrorCode list() {
    devices = reinterpret_cast<vexlin_holepunch_device_info_t *>(0x1);  // must be overwritten
    return vexlin_holepunch_list_devices(kToken, VEXLIN_HOLEPUNCH_CONSOLE_TYPE_GEN5, &devices, &count, &log);
  }
  fakewebapi::FakeWebApi web;
  Captured lines;
  vexlin_log_t log;
  vexlin_holepunch_device_info_t *devices = nullptr;
  size_t count = 0;
};
}  // namespace

TEST_F(HolepunchDevices, ListsConsolesInOrderWithRequestAsTheApiWantsIt) {
  const std::string duid2 = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  answer(200, "{\"clients\":[" + client(kDuid, "Living room", "\"remoteStream\",\"x\"") + "," +
                  client(duid2, std::string(40, 'n'), "\"RemoteStream\",7,\"other\"") + "]}");
  ASSERT_EQ(list(), VEXLIN_ERR_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(devices[0].device_name, "Living room");
  EXPECT_TRUE(devices[0].remote_stream_enabled);
  EXPECT_EQ(devices[0].console_type, VEXLIN_HOLEPUNCH_CONSOLE_TYPE_GEN5);
  for (uint8_t b : devices[0].device_uid) EXPECT_EQ(b, 0xaa);
  EXPECT_EQ(std::string(devices[1].device_name), std::string(31, 'n'));  // 40 characters cut to 31
  EXPECT_FALSE(devices[1].remote_stream_enabled);  // "RemoteStream" doesn't count
  EXPECT_EQ(devices[1].device_uid[0], 0x00);
  EXPECT_EQ(devices[1].device_uid[5], 0x55);
  EXPECT_EQ(devices[1].device_uid[31], 0xff);
  vexlin_holepunch_free_device_list(&devices);
  EXPECT_EQ(devices, nullptr);

  auto reqs = web.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, kListPath);
  EXPECT_EQ(reqs[0].query, "platform=Gen5&includeFields=device&limit=10&offset=0");
  EXPECT_EQ(reqs[0].header("Accept-Language"), "jp");
  EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + kToken);
  // Accept-Language comes before the bearer header.
  size_t lang = 0, auth = 0;
  for (size_t i = 0; i < reqs[0].headers.size(); i++) {
    if (reqs[0].headers[i].first == "Accept-Language") lang = i;
    if (reqs[0].headers[i].first == "Authorization") auth = i;
  }
  EXPECT_LT(lang, auth);
  // The access token never reaches the log.
  for (const auto &l : lines.lines) EXPECT_EQ(l.second.find(kToken), std::string::npos) << l.second;
}

TEST_F(HolepunchDevices, EmptyListIsSuccessAndFreeable) {
  answer(200, "{\"clients\":[]}");
  ASSERT_EQ(list(), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(count, 0u);
  vexlin_holepunch_free_device_list(&devices);
  EXPECT_EQ(devices, nullptr);
  vexlin_holepunch_free_device_list(&devices);  // a null list is allowed
}

TEST_F(HolepunchDevices, DuidLongerOrShorterThan64Digits) {
  const std::string long_duid = "0102030405060708091011121314151617181920212223242526272829303132" "ff";
  answer(200, "{\"clients\":[" + client(long_duid, "a", "") + "," + client("abcd", "b", "") + "]}");
  ASSERT_EQ(list(), VEXLIN_ERR_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(devices[0].device_uid[0], 0x01);
  EXPECT_EQ(devices[0].device_uid[31], 0x32);  // the extra "ff" is not read
  EXPECT_EQ(devices[1].device_uid[0], 0xab);
  EXPECT_EQ(devices[1].device_uid[1], 0xcd);
  EXPECT_EQ(devices[1].device_uid[2], 0x00);
  vexlin_holepunch_free_device_list(&devices);
}

TEST_F(HolepunchDevices, MalformedAnswersFailWithoutList) {
  struct Case {
    std::string body;
    const char *line;
  };
  const Case cases[] = {
      {"not json", "Parsing JSON failed"},
      {"{\"clients\":[", "Parsing JSON failed"},
      {"", "Parsing JSON failed"},
      {"{\"other\":[]}", "JSON does not contain \"clients\" field"},
      {"{\"clients\":{}}", "JSON \"clients\" field is not an array"},
      {"{\"clients\":[{\"device\":{}}]}", "JSON does not contain \"duid\" field"},
      {"{\"clients\":[{\"duid\":5}]}", "JSON \"duid\" field is not a string"},
      {"{\"clients\":[" + client("zz" + kDuid.substr(2), "a", "") + "]}", "Could not convert duid to bytes"},
      {"{\"clients\":[{\"duid\":\"" + kDuid + "\"}]}", "JSON does not contain \"device\" field"},
      {"{\"clients\":[{\"duid\":\"" + kDuid + "\",\"device\":[]}]}", "JSON \"device\" field is not an object"},
      {"{\"clients\":[{\"duid\":\"" + kDuid + "\",\"device\":{\"name\":\"a\"}}]}",
       "JSON does not contain \"enabledFeatures\" field"},
      {"{\"clients\":[{\"duid\":\"" + kDuid + "\",\"device\":{\"name\":\"a\",\"enabledFeatures\":\"remoteStream\"}}]}",
       "JSON \"enabledFeatures\" field is not an array"},
      // The second element lacks "name": the whole call fails although the first is complete.
      {"{\"clients\":[" + client(kDuid, "a", "") + ",{\"duid\":\"" + kDuid + "\",\"device\":{\"enabledFeatures\":[]}}]}",
       "JSON does not contain \"name\" field"},
      {"{\"clients\":[{\"duid\":\"" + kDuid + "\",\"device\":{\"name\":1,\"enabledFeatures\":[]}}]}",
       "JSON \"name\" field is not a string"},
  };
  for (const auto &c : cases) {
    lines.lines.clear();
    answer(200, c.body);
    EXPECT_EQ(list(), VEXLIN_ERR_UNKNOWN) << c.body;
    EXPECT_EQ(devices, nullptr) << c.body;
    EXPECT_TRUE(lines.has(c.line)) << c.body;
  }
}

TEST_F(HolepunchDevices, HttpErrorsGive21AndTransferFailures6) {
  for (int status : {401, 404, 500, 204}) {
    lines.lines.clear();
    answer(status, "{\"error\":\"expired\"}");
    EXPECT_EQ(list(), VEXLIN_ERR_HTTP_NONOK) << status;
    EXPECT_EQ(devices, nullptr);
    EXPECT_TRUE(lines.has("failed with HTTP code " + std::to_string(status))) << status;
  }
  // Nobody listens: a transfer failure, not an HTTP one.
  web.stop();
  lines.lines.clear();
  EXPECT_EQ(list(), VEXLIN_ERR_NETWORK);
  EXPECT_EQ(devices, nullptr);
  EXPECT_TRUE(lines.has("failed with CURL error"));
}

TEST_F(HolepunchDevices, UntrustedCertificateIsRefused) {
  answer(200, "{\"clients\":[]}");
  vexlin_holepunch_web_config_t c = vexlin_holepunch_get_web_config();
  c.ca_file.clear();  // only the system's store: our test certificate is not in it
  vexlin_holepunch_set_web_config(&c);
  EXPECT_EQ(list(), VEXLIN_ERR_NETWORK);
  EXPECT_EQ(devices, nullptr);
  EXPECT_EQ(web.request_count("GET", kListPath), 0u);
}

TEST_F(HolepunchDevices, Gen4IsRefusedWithoutTraffic) {
  answer(200, "{\"clients\":[]}");
  devices = reinterpret_cast<vexlin_holepunch_device_info_t *>(0x1);
  EXPECT_EQ(vexlin_holepunch_list_devices(kToken, VEXLIN_HOLEPUNCH_CONSOLE_TYPE_GEN4, &devices, &count, &log),
            VEXLIN_ERR_INVALID_DATA);
  EXPECT_EQ(devices, nullptr);
  EXPECT_TRUE(lines.has("Only Gen5 is supported by the list devices function!"));
  EXPECT_TRUE(web.requests().empty());
}

TEST(HolepunchClientDeviceUid, SizeCheckAndFormat) {
  char buf[64];
  memset(buf, 'X', sizeof(buf));
  size_t size = 48;
  EXPECT_EQ(vexlin_holepunch_generate_client_device_uid(buf, &size), VEXLIN_ERR_BUF_TOO_SMALL);
  EXPECT_EQ(buf[0], 'X');  // nothing written

  char a[49], b[49];
  size = sizeof(a);
  ASSERT_EQ(vexlin_holepunch_generate_client_device_uid(a, &size), VEXLIN_ERR_SUCCESS);
  size = sizeof(b);
  ASSERT_EQ(vexlin_holepunch_generate_client_device_uid(b, &size), VEXLIN_ERR_SUCCESS);
  ASSERT_EQ(strlen(a), 48u);
  for (int i = 0; i < 16; i++) EXPECT_TRUE(a[i] >= '0' && a[i] <= '9') << i;
  for (int i = 16; i < 48; i++) EXPECT_TRUE(strchr("0123456789abcdef", a[i]) != nullptr) << i;
  EXPECT_EQ(std::string(a, 16), std::string(b, 16));
  EXPECT_NE(std::string(a + 16), std::string(b + 16));
}

TEST(HolepunchResponseBuffer, AppendsAndHoldsNul) {
  vexlin_holepunch_response_buffer_t buf;
  ASSERT_EQ(vexlin_holepunch_response_buffer_init(&buf), VEXLIN_ERR_SUCCESS);
  EXPECT_EQ(buf.len, 0u);
  char part1[] = "abc", part2[] = "defgh";
  EXPECT_EQ(vexlin_holepunch_curl_write_cb(part1, 1, 3, &buf), 3u);
  EXPECT_EQ(vexlin_holepunch_curl_write_cb(part2, 5, 1, &buf), 5u);
  EXPECT_EQ(buf.len, 8u);
  EXPECT_STREQ(buf.data, "abcdefgh");
  vexlin_holepunch_response_buffer_fini(&buf);
}
