#pragma once
// The two protocols an interface may speak. Their names ("WEBAPI", "IPAPI") appear only
// where files, the command line and the window read or show them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dedar {

enum class Protocol { WEBAPI, IPAPI };

// Set-up order; also the order in which whichProtocols lists them.
inline constexpr Protocol ALL_PROTOCOLS[] = {Protocol::WEBAPI, Protocol::IPAPI};

inline const char* protocolName(Protocol protocol) { return protocol == Protocol::IPAPI ? "IPAPI" : "WEBAPI"; }

// The protocol of an exact name, or nullopt for any other text.
inline std::optional<Protocol> parseProtocol(std::string_view name) {
  for (Protocol protocol : ALL_PROTOCOLS) {
    if (name == protocolName(protocol)) return protocol;
  }
  return std::nullopt;
}

inline std::vector<std::string> protocolNames(const std::vector<Protocol>& protocols) {
  std::vector<std::string> names;
  for (Protocol protocol : protocols) names.emplace_back(protocolName(protocol));
  return names;
}

}  // namespace dedar
