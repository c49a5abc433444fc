// The connect info's address test (which video profile a console address chooses) and the
// D-pad chord masks.
#include <gtest/gtest.h>

#include "streamsessionconnectinfo.h"

TEST(ConnectInfo, PrivateAddressesChooseTheLocalProfile) {
  const struct {
    const char *host;
    bool local;
  } cases[] = {
      {"10.0.0.5", true},      {"192.168.1.20", true}, {"172.16.0.1", true},  {"172.31.255.1", true},
      {"172.15.0.1", false},   {"172.32.0.1", false},  {"100.64.0.1", false}, {"11.0.0.1", false},
      {"172.160.0.1", false},  {"fd12::1", true},      {"FC00::5", true},     {"fe80::1", false},
      {"2001:db8::1", false},  {"console", false},     {"", false},           {"::ffff:10.0.0.1", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(StreamSessionHostIsLocal(QString::fromLatin1(c.host)), c.local) << c.host;
  }
}

TEST(ConnectInfo, ChordValuesBecomeButtonMasks) {
  EXPECT_EQ(StreamSessionDpadShortcutMask(1), 0x1u);
  EXPECT_EQ(StreamSessionDpadShortcutMask(9), 0x100u);
  EXPECT_EQ(StreamSessionDpadShortcutMask(0), 0u);
  EXPECT_EQ(StreamSessionDpadShortcutMask(32), 0x80000000u);
  EXPECT_EQ(StreamSessionDpadShortcutMask(33), 0u);
  EXPECT_EQ(StreamSessionDpadShortcutMask(-1), 0u);
}
