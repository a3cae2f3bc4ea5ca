#pragma once
// The per-interface record of credentials, ports and protocols not to use, handed
// from the scan to the protocol clients. All devices of one interface share it.
#include <optional>
#include <string>
#include <vector>

#include "dedar/Json.h"
#include "dedar/Protocol.h"

namespace dedar {

struct ConnectionParams {
  std::string ipapi_key;
  std::string webapi_user;
  std::string webapi_pass;
  int webapi_port = 80;
  std::optional<std::string> webapi_auth;  // "Basic" selects basic authentication
  std::vector<Protocol> dontUse;  // written as the protocols' names
  // Passwords, keys and communities may be written over plain HTTP (where anyone on the
  // path reads them); off unless the interface's parameters say so.
  bool allow_plain_http_secrets = false;

  bool uses(Protocol protocol) const;
  bool operator==(const ConnectionParams& other) const;

  // Throws std::invalid_argument naming the key when a value has the wrong type. Names
  // in "dontUse" that are no protocol are left out (they name nothing to avoid).
  static ConnectionParams fromJson(const Json& json);
  Json toJson() const;
};

// Target key (IP, uid "ip#unit" or IPv4 subnet "a.b.c.*") -> connection parameters.
using TargetMap = OrderedMap<ConnectionParams>;

}  // namespace dedar
