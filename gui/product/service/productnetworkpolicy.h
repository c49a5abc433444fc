// How the session client reaches the console: through the private WireGuard tunnel (the
// product's only mode) or, as a laboratory mode, on a gateway's local network. The policy
// answers the few questions in which the two differ. A plain value, no side effects.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QtGlobal>

enum class ProductNetworkMode : qint32 {
  WireGuardTunnel = 0,
  LocalGatewayLab = 1,
};

class ProductNetworkPolicy {
 public:
  explicit ProductNetworkPolicy(ProductNetworkMode mode) : mode(mode) {}

  ProductNetworkMode networkMode() const { return mode; }
  bool isLocalGatewayLab() const { return mode == ProductNetworkMode::LocalGatewayLab; }
  bool requiresWireGuardTunnel() const { return mode == ProductNetworkMode::WireGuardTunnel; }
  bool requiresTunnelRefresh() const { return mode == ProductNetworkMode::WireGuardTunnel; }
  bool requiresTunnelCleanupBeforeConnect() const { return mode == ProductNetworkMode::LocalGatewayLab; }

  // The out-parameters are optional and left untouched on success.
  bool validateSessionHost(const QString &host, QString *error = nullptr) const;
  bool validateLocalGatewaySession(const QJsonObject &status, const QString &sessionId,
                                   QString *error = nullptr) const;

 private:
  ProductNetworkMode mode;
};
