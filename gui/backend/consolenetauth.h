// The account service's login constants: the client's OAuth identity, the authorize, token and
// redirect addresses, and the renderer documentation address. Build configuration: the values
// below the marker in consolenetauth.cpp are placeholders until the build supplies its own
// (CMake: VANTRO_CONSOLENET_CLIENT_ID, ..._CLIENT_SECRET, ..._AUTH_HOST, ..._REDIRECT_HOST,
// VANTRO_PLACEBO_OPTIONS_URL). Tests point the hosts at their own fake service.
#pragma once

#include <QString>

namespace ConsoleNetAuth {

struct Config {
  QString client_id;      // a UUID text, 36 characters
  QString client_secret;  // 16 letters and digits; never logged
  QString auth_origin;    // "https://" and the authorization host (with a port in tests)
  QString redirect_origin;
  QString placebo_options_url;
};

const Config &config();
void setConfig(const Config &c);  // the tests' fake service

inline QString CLIENT_ID() { return config().client_id; }
inline QString CLIENT_SECRET() { return config().client_secret; }
// The authorize URL with its twelve query items, each followed by "&".
QString LOGIN_URL();
QString TOKEN_URL();
QString REDIRECT_PAGE();
// The four scopes separated by single spaces.
QString SCOPES();

}  // namespace ConsoleNetAuth
