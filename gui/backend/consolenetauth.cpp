#include "consolenetauth.h"

// ---- placeholders: the build supplies the real values ----
#ifndef VANTRO_CONSOLENET_CLIENT_ID
#define VANTRO_CONSOLENET_CLIENT_ID "00000000-0000-0000-0000-000000000000"
#endif
#ifndef VANTRO_CONSOLENET_CLIENT_SECRET
#define VANTRO_CONSOLENET_CLIENT_SECRET "PLACEHOLDER00000"
#endif
#ifndef VANTRO_CONSOLENET_AUTH_HOST
#define VANTRO_CONSOLENET_AUTH_HOST "auth.consolenet.invalid"
#endif
#ifndef VANTRO_CONSOLENET_REDIRECT_HOST
#define VANTRO_CONSOLENET_REDIRECT_HOST "remotestream.consolenet.invalid"
#endif
#ifndef VANTRO_PLACEBO_OPTIONS_URL
#define VANTRO_PLACEBO_OPTIONS_URL "https://placebo-docs.invalid/options/"
#endif
// ---- end of placeholders ----

namespace ConsoleNetAuth {

namespace {

Config &current() {
  static Config c{QStringLiteral(VANTRO_CONSOLENET_CLIENT_ID), QStringLiteral(VANTRO_CONSOLENET_CLIENT_SECRET),
                  QStringLiteral("https://" VANTRO_CONSOLENET_AUTH_HOST),
                  QStringLiteral("https://" VANTRO_CONSOLENET_REDIRECT_HOST),
                  QStringLiteral(VANTRO_PLACEBO_OPTIONS_URL)};
  return c;
}

}  // namespace

const Config &config() { return current(); }
void setConfig(const Config &c) { current() = c; }

QString SCOPES() {
  return QStringLiteral(
      "consolenet:clientapp referenceDataService:countryConfig.read pushNotification:webSocket.desktop.connect "
      "sessionManager:remoteStreamSession.system.update");
}

QString REDIRECT_PAGE() { return config().redirect_origin + QStringLiteral("/remotestream/redirect"); }

QString TOKEN_URL() { return config().auth_origin + QStringLiteral("/2.0/oauth/token"); }

QString LOGIN_URL() {
  const std::pair<const char *, QString> items[] = {
      {"service_entity", QStringLiteral("urn:service-entity:consolenet")},
      {"response_type", QStringLiteral("code")},
      {"client_id", CLIENT_ID()},
      {"redirect_uri", REDIRECT_PAGE()},
      {"scope", SCOPES()},
      {"request_locale", QStringLiteral("en_US")},
      {"ui", QStringLiteral("pr")},
      {"service_logo", QStringLiteral("ps")},
      {"layout_type", QStringLiteral("popup")},
      {"smcid", QStringLiteral("remotestream")},
      {"prompt", QStringLiteral("always")},
      {"PlatformPrivacyWs1", QStringLiteral("minimal")},
  };
  QString url = config().auth_origin + QStringLiteral("/2.0/oauth/authorize?");
  for (const auto &item : items) url += QString::fromLatin1(item.first) + "=" + item.second + "&";
  return url;
}

}  // namespace ConsoleNetAuth
