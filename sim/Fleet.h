#pragma once
// The fleet file: simulated interfaces and the rings of units behind them.
#include <cstdint>
#include <string>
#include <vector>

#include "dedar/Json.h"
#include "dedar/communication/Frame.h"

namespace sim {

struct UnitSpec {
  uint16_t address = 1;
  dedar::HardwareId hwid{};
  int64_t idspdt = 1;
  int64_t idfwvs = 264;
  int64_t ethmod = 0;
  int latency_ms = 0;  // added to the interface's delay for requests to this unit
  dedar::Json registers = dedar::Json::object();  // mnemonic -> value
  // Registers whose writes the unit acknowledges but does not apply, as faulty firmware may.
  std::vector<std::string> ignore_writes;
  // Set-address requests the unit obeys or not (see ignore_writes) without ever replying.
  bool silent_set_address = false;
};

struct Account {
  std::string user;
  std::string password;
};

struct InterfaceSpec {
  std::string ip = "127.0.0.1";
  bool ipapi = true;
  uint16_t ipapi_port = 7783;  // 0 picks a free port
  std::string ipapi_key = "0000000000000000";
  bool webapi = false;
  uint16_t webapi_port = 0;
  bool https = false;
  bool basic_auth = false;
  std::vector<Account> accounts;
  bool portal = false;
  int latency_ms = 0;
  double reboot_seconds = 5;
  // How long the interface has been up when the simulator starts. Its uptime starts
  // again at 0 when its own unit reboots, which ends every WEBAPI session made before.
  int64_t uptime_seconds = 0;
  std::vector<UnitSpec> ring;
};

struct FleetSpec {
  std::vector<InterfaceSpec> interfaces;

  // Throws std::invalid_argument naming what is wrong.
  static FleetSpec fromJson(const dedar::Json& json);
  static FleetSpec load(const std::string& path);
};

}  // namespace sim
