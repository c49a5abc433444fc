// The small pieces every route of the session service answers with: JSON replies and errors,
// times in the service's ISO form, random identifiers, and what a request names (its bearer
// credential, the origin it reached the service at). Safe on any thread.
#pragma once

#include <QJsonObject>

#include <ctime>
#include <string>

#include "fakewebapi.h"

namespace vantro_service {

std::string random_hex(size_t bytes);
std::string random_uuid();
// UTC "YYYY-MM-DDTHH:MM:SS.mmmZ" of a real-time instant, of now, and of `seconds` from now.
std::string iso_time(time_t seconds, int millis);
std::string iso_now();
std::string iso_in(int seconds);
std::string json_text(const QJsonObject &object);
fakewebapi::Response reply(int status, const QJsonObject &body);
// An error body: "message", and "code" when one is given.
fakewebapi::Response error(int status, const char *code, const char *message);
// The bearer credential of the Authorization header; "" without one.
std::string bearer_of(const fakewebapi::Request &request);
// The origin the client named in Host; empty when it is not a plain host[:port].
std::string origin_of(const fakewebapi::Request &request);

}  // namespace vantro_service
