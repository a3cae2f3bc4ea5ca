#pragma once
// The per-interface record of credentials, ports and protocols not to use, handed
// from the scan to the protocol clients. All devices of one interface share it.
#include <optional>
#include <string>
#include <vector>

#include "dedar/Json.h"

namespace dedar {

struct ConnectionParams {
  std::string ipapi_key;
  std::string webapi_user;
  std::string webapi_pass;
  int webapi_port = 80;
  std::optional<std::string> webapi_auth;  // "Basic" selects basic authentication
  std::vector<std::string> dontUse;         // "IPAPI", "WEBAPI"
  // Passwords, keys and communities may be written over plain HTTP (where anyone on the
  // path reads them); off unless the interface's parameters say so.
  bool allow_plain_http_secrets = false;

  bool uses(const std::string& protocol) const;
  bool operator==(const ConnectionParams& other) const;

  // Throws std::invalid_argument naming the key when a value has the wrong type.
  static ConnectionParams fromJson(const Json& json);
  Json toJson() const;
};

// Target key (IP, uid "ip#unit" or IPv4 subnet "a.b.c.*") -> connection parameters.
using TargetMap = OrderedMap<ConnectionParams>;

}  // namespace dedar
