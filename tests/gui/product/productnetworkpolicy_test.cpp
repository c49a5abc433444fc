/*
 * Pins down what a network policy answers in its two modes, for plain mode questions, for session
 * hosts and for gateway status documents. The tunnel mode accepts every host and status row used
 * here, so the tables are really about what the lab mode refuses. Both validators keep one
 * contract: a refusal returns false and writes a fixed text, a success leaves the caller's string
 * as it was, and the error argument may be left out.
 */
#include "productnetworkpolicy.h"

#include <gtest/gtest.h>

#include <QJsonArray>

namespace {

// The tests compare these texts in full, so a changed word in the policy fails here. The first
// belongs to the host check, the other two to the session check.
const QString kHostText = "O modo Local Lab aceita somente o IPv4 privado do console na LAN do Gateway.";
const QString kGatewayText = "O Gateway local nao esta pronto para liberar a sessao.";
const QString kReleaseText = "A sessao nao esta liberada neste Gateway local. Volte ao portal e tente novamente.";
const QString kSessionId = "6f1c2b9e-3a4d-4e5f-8a7b-1c2d3e4f5a6b";

TEST(NetworkPolicy, ModeQuestions) {
  const ProductNetworkPolicy tunnel(ProductNetworkMode::WireGuardTunnel);
  const ProductNetworkPolicy lab(ProductNetworkMode::LocalGatewayLab);
  // The numeric values are fixed too, so reordering the enumerators fails here.
  EXPECT_EQ(int(ProductNetworkMode::WireGuardTunnel), 0);
  EXPECT_EQ(int(ProductNetworkMode::LocalGatewayLab), 1);
  EXPECT_TRUE(tunnel.requiresWireGuardTunnel() && tunnel.requiresTunnelRefresh());
  EXPECT_FALSE(tunnel.isLocalGatewayLab() || tunnel.requiresTunnelCleanupBeforeConnect());
  EXPECT_TRUE(lab.isLocalGatewayLab() && lab.requiresTunnelCleanupBeforeConnect());
  EXPECT_FALSE(lab.requiresWireGuardTunnel() || lab.requiresTunnelRefresh());
}

TEST(NetworkPolicy, SessionHosts) {
  const ProductNetworkPolicy tunnel(ProductNetworkMode::WireGuardTunnel);
  const ProductNetworkPolicy lab(ProductNetworkMode::LocalGatewayLab);
  const struct {
    const char *host;
    bool labAccepts;
  } rows[] = {
      {" 192.168.0.20 ", true}, {"10.1.2.3", true},   {"172.31.255.255", true}, {"172.32.0.1", false},
      {"8.8.8.8", false},        {"::1", false},       {"fd00::1", false},       {"console.example", false},
      {"::ffff:10.1.2.3", false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.host);
    // A marker word instead of an empty string, so that a call which clears the text on success is
    // noticed as well.
    QString error = "untouched";
    EXPECT_TRUE(tunnel.validateSessionHost(row.host, &error));
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(lab.validateSessionHost(row.host, &error), row.labAccepts);
    EXPECT_EQ(error, row.labAccepts ? QString("untouched") : kHostText);
    EXPECT_EQ(lab.validateSessionHost(row.host), row.labAccepts);
  }
}

// Builds a status that releases kSessionId unless a change spoils it, so a row names only its own
// deviation. A null in the changes removes the key instead of storing null, which is how a missing
// field is expressed.
QJsonObject gatewayStatus(const QJsonObject &entryChanges, const QJsonObject &gatewayChanges = {}) {
  QJsonObject gateway{{"paired", true}, {"networkConfigured", true}, {"networkStatus", "ONLINE"},
                      {"networkFailureCode", ""}};
  for (auto it = gatewayChanges.begin(); it != gatewayChanges.end(); ++it)
    if (it.value().isNull())
      gateway.remove(it.key());
    else
      gateway.insert(it.key(), it.value());
  // Stored in upper case while the rows ask in lower case, so the "released" row passes only if
  // the ids are compared without regard to case.
  QJsonObject entry{{"sessionId", kSessionId.toUpper()}, {"accessState", "GRANTED"}, {"status", "ACTIVE"},
                    {"overdue", false},                  {"startsAt", "2026-05-01T11:00:00.000Z"},
                    {"endsAt", "2026-05-01T13:00:00.000Z"}};
  for (auto it = entryChanges.begin(); it != entryChanges.end(); ++it)
    if (it.value().isNull())
      entry.remove(it.key());
    else
      entry.insert(it.key(), it.value());
  // The foreign entry comes first, so the lookup has to search the list and not just take its
  // first element.
  return {{"gateway", gateway},
          {"capturedAt", "2026-05-01T12:00:00.000Z"},
          {"sessions", QJsonArray{QJsonObject{{"sessionId", "not-this-one"}}, entry}}};
}

TEST(NetworkPolicy, GatewaySessions) {
  const ProductNetworkPolicy lab(ProductNetworkMode::LocalGatewayLab);
  const ProductNetworkPolicy tunnel(ProductNetworkMode::WireGuardTunnel);
  // The session window is half-open and measured against capturedAt, 12:00:00.000: a start at
  // exactly that moment counts, an end at that moment does not, and a start at 12:00:00.001 is one
  // millisecond too late.
  const struct {
    const char *what;
    QJsonObject status;
    QString sessionId;
    QString error;  // empty: released
  } rows[] = {
      {"released", gatewayStatus({}), kSessionId, {}},
      {"starts at capture", gatewayStatus({{"startsAt", "2026-05-01T12:00:00.000Z"}}), kSessionId, {}},
      {"ends at capture", gatewayStatus({{"endsAt", "2026-05-01T12:00:00.000Z"}}), kSessionId, kReleaseText},
      {"starts later", gatewayStatus({{"startsAt", "2026-05-01T12:00:00.001Z"}}), kSessionId, kReleaseText},
      {"overdue missing", gatewayStatus({{"overdue", QJsonValue::Null}}), kSessionId, kReleaseText},
      {"overdue", gatewayStatus({{"overdue", true}}), kSessionId, kReleaseText},
      {"not granted", gatewayStatus({{"accessState", "PENDING"}}), kSessionId, kReleaseText},
      {"not active", gatewayStatus({{"status", "ENDED"}}), kSessionId, kReleaseText},
      {"null uuid", gatewayStatus({}), "00000000-0000-0000-0000-000000000000", kReleaseText},
      {"other session", gatewayStatus({}), "6f1c2b9e-3a4d-4e5f-8a7b-000000000000", kReleaseText},
      {"paired missing", gatewayStatus({}, {{"paired", QJsonValue::Null}}), kSessionId, kGatewayText},
      {"offline", gatewayStatus({}, {{"networkStatus", "OFFLINE"}}), kSessionId, kGatewayText},
      {"failure code", gatewayStatus({}, {{"networkFailureCode", "LINK_DOWN"}}), kSessionId, kGatewayText},
      {"not configured", gatewayStatus({}, {{"networkConfigured", false}}), kSessionId, kGatewayText},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    QString error = "untouched";
    EXPECT_TRUE(tunnel.validateLocalGatewaySession(row.status, row.sessionId, &error));
    EXPECT_EQ(lab.validateLocalGatewaySession(row.status, row.sessionId, &error), row.error.isEmpty());
    EXPECT_EQ(error, row.error.isEmpty() ? QString("untouched") : row.error);
    EXPECT_EQ(lab.validateLocalGatewaySession(row.status, row.sessionId), row.error.isEmpty());
  }
}

}  // namespace
