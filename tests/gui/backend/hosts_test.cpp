// The console list: every row of `hosts` and `displayServerAt` at the same index names the same
// console, over discovered, hidden, renamed, manual and account consoles.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "backend_access.h"
#include "backend_doubles.h"
#include "real_window.h"
#include "settings.h"

namespace {

using A = QmlBackendTestAccess;

const std::array<uint8_t, 6> kAlpha{0, 0, 0, 0, 0, 0xa1}, kBravo{0, 0, 0, 0, 0, 0xb2}, kCharlie{0, 0, 0, 0, 0, 0xc3},
    kDelta{0, 0, 0, 0, 0, 0xd4}, kGone{0, 0, 0, 0, 0, 0xe5};

DiscoveryHost discovered(const QString &name, const std::array<uint8_t, 6> &mac, const QString &addr, bool gen5) {
  DiscoveryHost h;
  h.host_name = name;
  h.host_id = HostMAC(mac.data()).ToString().toUpper();
  h.host_addr = addr;
  h.gen5 = gen5;
  h.state = VEXLIN_DISCOVERY_HOST_STATE_READY;
  h.running_app_name = "Game";
  h.running_app_titleid = "T1";
  return h;
}

struct ConsoleList : ::testing::Test {
  backendtest::TestSettings store;
  Settings &settings = store.settings;
  QmlMainWindow *window = nullptr;
  QmlBackend *backend = nullptr;

  void SetUp() override {
    store.add_registered(kAlpha, "Alpha", VEXLIN_TARGET_GEN5_1);
    store.add_registered(kBravo, "Bravo", VEXLIN_TARGET_GEN4_10);
    settings.LoadRegisteredHosts();  // the Gen4 count is made when the records are loaded
    ASSERT_EQ(settings.GetRegisteredGen4Count(), 1);
    settings.AddHiddenHost(HiddenHost(HostMAC(kCharlie.data()), "OldCharlie"));
    settings.AddHiddenHost(HiddenHost(HostMAC(kBravo.data()), "Bravo"));
    settings.SetManualHost(ManualHost(-1, "10.0.0.1", true, HostMAC(kAlpha.data())));     // as discovered
    settings.SetManualHost(ManualHost(-1, "alpha.local", true, HostMAC(kAlpha.data())));  // other text
    settings.SetManualHost(ManualHost(-1, "10.0.0.9", true, HostMAC(kGone.data())));      // registration gone
    settings.SetManualHost(ManualHost(-1, "10.0.0.8", false, HostMAC()));
    backend = backendtest::window_backend(window, settings);
    backend->setDiscoveryEnabled(false);  // the rows below stand for the IPv4 service's report
    QMap<QString, ConsoleNetHost> by_name{{"Delta", ConsoleNetHost("d-delta", "Delta", true)},
                                          {"Main Gen4 Console", ConsoleNetHost("d-main", "Main Gen4 Console", false)}};
    QMap<QString, ConsoleNetHost> by_duid{{"d-aaa", ConsoleNetHost("d-aaa", "Alpha", true)},
                                          {"d-bbb", ConsoleNetHost("d-bbb", "Echo", true)},
                                          {"d-ccc", ConsoleNetHost("d-ccc", "Foxtrot", true)},
                                          {"d-main", ConsoleNetHost("d-main", "Main Gen4 Console", false)}};
    A::setAccountConsolesByName(*backend, by_name, by_duid);
    A::setTransitioning(*backend, {"Foxtrot"});
  }
  void TearDown() override { delete window; }
  void discover(const QList<DiscoveryHost> &hosts) {
    DiscoveryManagerTestAccess::setHostsV4(A::discovery(*backend), hosts);
  }
  // What a row of displayServerAt says the console is called, as hosts would name it.
  static QString row_name(const QmlBackend::DisplayServer &r) {
    if (r.discovered) return r.discovery_host.host_name;
    if (!r.consolenet_host.GetName().isEmpty()) return r.consolenet_host.GetName();
    return r.registered ? r.registered_host.GetServerNickname() : r.manual_host.GetHost();
  }
  // Every index agrees; returns the names in order.
  QStringList check_alignment() {
    const QVariantList rows = backend->hosts();
    QStringList names;
    for (int i = 0; i < rows.size(); i++) {
      const QVariantMap map = rows[i].toMap();
      const QmlBackend::DisplayServer r = backend->displayServerAt(i);
      EXPECT_TRUE(r.valid) << i;
      EXPECT_EQ(row_name(r), map["name"].toString()) << i;
      EXPECT_EQ(r.discovered, map["discovered"].toBool()) << i;
      EXPECT_EQ(r.duid, map["duid"].toString()) << i;
      EXPECT_EQ(r.registered, map["registered"].toBool()) << i;
      names << map["name"].toString();
    }
    EXPECT_FALSE(backend->displayServerAt(-1).valid);
    EXPECT_FALSE(backend->displayServerAt(rows.size()).valid);
    return names;
  }
};

TEST_F(ConsoleList, RowsAndRecordsAgree) {
  discover({discovered("Alpha", kAlpha, "10.0.0.1", true), discovered("Charlie", kCharlie, "10.0.0.3", true),
            discovered("Delta", kDelta, "10.0.0.4", true), discovered("Bravo", kBravo, "10.0.0.2", false),
            discovered("Gen4 Guest", {0, 0, 0, 0, 0, 0xf6}, "10.0.0.6", false)});
  QSignalSpy hosts_changed(backend, &QmlBackend::hostsChanged);
  QSignalSpy hidden_changed(backend, &QmlBackend::hiddenHostsChanged);
  const QStringList names = check_alignment();
  EXPECT_EQ(names, (QStringList{"Alpha", "Charlie", "Delta", "Bravo", "Gen4 Guest", "Alpha", "Alpha", "10.0.0.9",
                                "10.0.0.8", "Echo"}));
  const QVariantList rows = backend->hosts();
  auto row = [&](int i) { return rows[i].toMap(); };
  // A registered discovered console with its manual twin (same address text).
  EXPECT_TRUE(row(0)["manual"].toBool());
  EXPECT_EQ(row(0)["mac"].toString(), "0000000000a1");
  EXPECT_EQ(row(0)["state"].toString(), "ready");
  EXPECT_EQ(row(0)["app"].toString(), "Game");
  EXPECT_EQ(backend->displayServerAt(0).manual_host.GetHost(), "10.0.0.1");
  EXPECT_FALSE(row(5)["display"].toBool());  // that twin
  EXPECT_TRUE(row(6)["display"].toBool());   // another address text
  EXPECT_TRUE(row(6)["gen5"].toBool());
  // Hidden, unregistered: kept with display false, its record renamed.
  EXPECT_FALSE(row(1)["display"].toBool());
  EXPECT_EQ(backend->hiddenHosts().size(), 1);  // Bravo is registered: no longer hidden
  EXPECT_EQ(backend->hiddenHosts()[0].toMap()["name"].toString(), "Charlie");
  EXPECT_TRUE(row(3)["display"].toBool());
  // An unregistered console named like an account console carries its DUID; a Gen4 the main one.
  EXPECT_EQ(row(2)["duid"].toString(), "d-delta");
  EXPECT_EQ(row(4)["duid"].toString(), "d-main");
  // A manual console whose registration is gone.
  EXPECT_FALSE(row(7)["registered"].toBool());
  EXPECT_FALSE(row(7).contains("gen5"));
  EXPECT_FALSE(row(7).contains("mac"));
  // The account row; the one named like a discovered console, the transitioning one and the
  // main Gen4 entry (every registered Gen4 is discovered) are left out.
  EXPECT_EQ(row(9)["duid"].toString(), "d-bbb");
  EXPECT_EQ(backend->displayServerAt(9).consolenet_host.GetDuid(), "d-bbb");
  // Reading the list wrote hidden records only.
  EXPECT_EQ(hosts_changed.count(), 0);
  EXPECT_GE(hidden_changed.count(), 1);

  // Bravo goes away: the main Gen4 entry joins the account rows; the transitioning console ends.
  discover({discovered("Alpha", kAlpha, "10.0.0.1", true)});
  A::setTransitioning(*backend, {});
  EXPECT_EQ(check_alignment(), (QStringList{"Alpha", "Alpha", "Alpha", "10.0.0.9", "10.0.0.8", "Echo", "Foxtrot",
                                            "Main Gen4 Console"}));
  EXPECT_EQ(backend->displayServerAt(7).registered_host.GetServerNickname(), "");
}

TEST_F(ConsoleList, RowOperations) {
  discover({discovered("Alpha", kAlpha, "10.0.0.1", true)});
  // Deleting the discovered row deletes its manual twin.
  const int manual_before = settings.GetManualHostList().size();
  backend->deleteHost(0);
  EXPECT_EQ(settings.GetManualHostList().size(), manual_before - 1);
  backend->deleteHost(-1);
  backend->deleteHost(100);
  EXPECT_EQ(settings.GetManualHostList().size(), manual_before - 1);

  // Index = number of registered consoles: "Register on first Connection".
  backend->addManualHost(settings.GetRegisteredHostList().size(), "192.168.1.50");
  backend->addManualHost(0, "192.168.1.51");
  const QList<ManualHost> manual = settings.GetManualHostList();
  EXPECT_FALSE(manual[manual.size() - 2].GetRegistered());
  EXPECT_TRUE(manual[manual.size() - 2].GetMAC().IsNull());
  EXPECT_TRUE(manual.last().GetRegistered());
  EXPECT_EQ(manual.last().GetMAC(), settings.GetRegisteredHostList().first().GetServerMAC());

  QSignalSpy changed(backend, &QmlBackend::hostsChanged);
  backendtest::previous_handler().clear();
  backend->hideHost("00:11:22:33:44:ff", "Guest");
  EXPECT_TRUE(settings.IsHostHidden(HostMAC::FromBytes(QByteArray::fromHex("0011223344ff"))));
  backend->unhideHost("0011223344ff");
  EXPECT_FALSE(settings.IsHostHidden(HostMAC::FromBytes(QByteArray::fromHex("0011223344ff"))));
  EXPECT_EQ(changed.count(), 2);
  const int hidden = backend->hiddenHosts().size();
  backend->hideHost("0011", "Short");
  backend->unhideHost("0011");
  EXPECT_EQ(backend->hiddenHosts().size(), hidden);
  EXPECT_EQ(changed.count(), 2);
  size_t critical = 0;
  for (const auto &m : backendtest::previous_handler().snapshot()) critical += m.first == QtCriticalMsg;
  EXPECT_EQ(critical, 4u);
}

}  // namespace
