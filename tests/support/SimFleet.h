#pragma once
// Fleets for tests: small rings on 127.0.0.1 with ports picked by the system.
#include <string>
#include <utility>
#include <vector>

#include "dedar/ConnectionParams.h"
#include "dedar/communication/TcpSocket.h"
#include "sim/Simulator.h"

namespace testing_support {

inline const std::string kTestKey = "1234567890123456";

// Connection parameters of a test ring reached by IPAPI alone, with the test key.
inline dedar::ConnectionParams ipapiOnly() {
  dedar::ConnectionParams params;
  params.ipapi_key = kTestKey;
  params.dontUse = {dedar::Protocol::WEBAPI};
  return params;
}

// One interface whose ring holds units 1..count (hardware ids 1000+n-2000+n-3000+n).
inline sim::InterfaceSpec ringSpec(int count, const std::string& ip = "127.0.0.1") {
  sim::InterfaceSpec setup;
  setup.ip = ip;
  setup.ipapi_port = 0;
  setup.ipapi_key = kTestKey;
  setup.reboot_seconds = 0.3;
  for (int n = 1; n <= count; ++n) {
    sim::UnitSpec unit;
    unit.address = static_cast<uint16_t>(n);
    unit.hwid = {static_cast<uint16_t>(1000 + n), static_cast<uint16_t>(2000 + n), static_cast<uint16_t>(3000 + n)};
    setup.ring.push_back(unit);
  }
  return setup;
}

// The five accounts, level 0 to 4, each password the name with "-pw".
inline std::vector<sim::Account> accounts() {
  return {{"super", "super-pw"}, {"admin", "admin-pw"}, {"power", "power-pw"}, {"user", "user-pw"},
          {"viewer", "viewer-pw"}};
}

// A ring whose interface also serves the web interface on a free port.
inline sim::InterfaceSpec webRingSpec(int count, const std::string& ip = "127.0.0.1") {
  sim::InterfaceSpec setup = ringSpec(count, ip);
  setup.webapi = true;
  setup.accounts = accounts();
  return setup;
}

// A port free on 127.0.0.1 just now: interfaces on several 127.0.0.x addresses share
// it, as the library reaches every interface on one IPAPI port.
inline uint16_t freeLoopbackPort() { return dedar::TcpListener("127.0.0.1", 0).port(); }

// Rings of units 1..count on the given addresses, all on one IPAPI port (the library
// reaches every interface on one port), each unit down for rebootSeconds after a reboot.
inline sim::FleetSpec ringsOnOnePort(const std::vector<std::pair<std::string, int>>& rings, uint16_t port,
                                     double rebootSeconds) {
  sim::FleetSpec fleet;
  for (const auto& ring : rings) {
    auto setup = ringSpec(ring.second, ring.first);
    setup.ipapi_port = port;
    setup.reboot_seconds = rebootSeconds;
    fleet.interfaces.push_back(setup);
  }
  return fleet;
}

inline sim::UnitSpec unit(uint16_t address, int hwidBase, int64_t idspdt, int64_t idfwvs,
                          dedar::Json registers = dedar::Json::object()) {
  sim::UnitSpec setup;
  setup.address = address;
  setup.hwid = {static_cast<uint16_t>(hwidBase), static_cast<uint16_t>(hwidBase + 1), static_cast<uint16_t>(hwidBase + 2)};
  setup.idspdt = idspdt;
  setup.idfwvs = idfwvs;
  setup.registers = std::move(registers);
  return setup;
}

inline std::string hwidOf(int n) {
  return std::to_string(1000 + n) + "-" + std::to_string(2000 + n) + "-" + std::to_string(3000 + n);
}

}  // namespace testing_support
