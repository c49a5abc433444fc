// The stored controller mappings: one entry per key, ordered, rewritten on every change.
#include "settings.h"

#include "gui/settings/settings_fixture.h"

namespace {

using vtest::SettingsTest;

TEST_F(SettingsTest, ControllerMappingsStoreOneEntryPerKeyInOrder) {
  // Keys are given out of order, and two of them differ only in letter case. Both are kept as
  // separate entries, and 'E' sorts before 'e'.
  WriteAll(StoreFile("Vantro"),
           "[controller_mappings]\nsize=3\n1\\vidpid=0x054c:0x0ce6\n1\\controller_mapping=z\n"
           "2\\vidpid=0x045e:0x0b05\n2\\controller_mapping=y\n3\\vidpid=0x045E:0x0B05\n3\\controller_mapping=x\n");
  Settings s;
  EXPECT_EQ(s.GetControllerMappings().keys(), (QStringList{"0x045E:0x0B05", "0x045e:0x0b05", "0x054c:0x0ce6"}));
  int updates = 0;
  QObject::connect(&s, &Settings::ControllerMappingsUpdated, [&] { updates++; });
  s.SetControllerMapping("0x045e:0x0b05", "first");
  s.SetControllerMapping("0x045e:0x0b05", "second");
  EXPECT_EQ(s.GetControllerMappings().value("0x045e:0x0b05"), "second");
  EXPECT_EQ(s.GetControllerMappings().size(), 3);
  // Removing an absent key still rewrites the array and signals.
  QFile::remove(StoreFile("Vantro"));
  // The two sets above and this removal make three signals. The store file was deleted just
  // before, so the rows the probe reads next can only come from a full rewrite out of memory.
  s.RemoveControllerMapping("0x0000:0x0000");
  EXPECT_EQ(updates, 3);
  EXPECT_EQ(Probe({"mappings"}), (QStringList{"0x045E:0x0B05|x", "0x045e:0x0b05|second", "0x054c:0x0ce6|z"}));
  // keys() returns its own list, so removing entries inside the loop does not disturb the
  // iteration.
  for (const QString &key : s.GetControllerMappings().keys()) s.RemoveControllerMapping(key);
  EXPECT_EQ(Probe({"value=app,controller_mappings/size", "mappings"}), QStringList{"QString:0"});
}

}  // namespace
