#pragma once
// Why a protocol client could not be set up, in words an operator can act on.
#include <string>

namespace dedar {

struct SetupFailure {
  // "refused_login": the device refused the WEBAPI user or password (HTTP 401).
  // "no_reply": nothing usable came back: a wrong ipapi_key, or no device there.
  // "connection_refused": nothing listens on the port.
  // "bad_reply": the device answered the login in a form it should not.
  std::string reason;
  std::string message;
};

}  // namespace dedar
