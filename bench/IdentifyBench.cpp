// Identification of 50 rings x 20 units on the simulator with 2 ms latency per
// exchange, against the ring-serial bound: per ring the scan's quiet period plus its
// units' identification exchanges one after another, rings in parallel.
// Then the resident memory of 10,000 identified devices.
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "dedar/DeviceManager.h"
#include "sim/Simulator.h"
#include "tests/support/MemoryConfig.h"
#include "tests/support/SimFleet.h"

using namespace dedar;
using namespace std::chrono_literals;

namespace {

// The work per ring is 20 units at 2 ms an exchange; identificationLoad() uses these constants
// both to build the fleet and to compute the bound, so the two stay in step.
constexpr int kRings = 50, kUnits = 20, kLatencyMs = 2;
// Seconds. This goes to the manager as scan_timeout and into the bound, so both must use the same
// value.
constexpr double kScanQuiet = 0.2;

// Returns the VmRSS line of /proc/self/status as a number. substr(6) cuts off "VmRSS:", and stol
// skips the blanks before the digits and stops at the unit after them. Without such a line the
// result is 0.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void identificationLoad() {
  const uint16_t port = testing_support::freeLoopbackPort();
  sim::FleetSpec fleet;
  TargetMap targets;
  for (int ring = 0; ring < kRings; ++ring) {
    const std::string ip = "127.0.2." + std::to_string(ring + 1);
    sim::InterfaceSpec spec;
    spec.ip = ip;
    spec.ipapi_port = port;
    spec.ipapi_key = testing_support::kTestKey;
    spec.latency_ms = kLatencyMs;
    // Units use at most 60 of the 100 numbers a ring has: ring 0 ends at 60 and ring 1 starts at
    // 103, so no two units of the fleet get the same number.
    for (int unit = 1; unit <= kUnits; ++unit)
      spec.ring.push_back(testing_support::unit(static_cast<uint16_t>(unit), ring * 100 + unit * 3, 2, 264));
    fleet.interfaces.push_back(spec);
    ConnectionParams params;
    params.ipapi_key = testing_support::kTestKey;
    params.dontUse = {"WEBAPI"};
    targets[ip] = params;
  }
  sim::Simulator simulator(fleet);
  simulator.start();
  testing_support::MemoryConfig config(Json{{"ipapi_port", port}, {"scan_timeout", kScanQuiet}});
  DeviceManager manager(&config);

  // The clock starts once the simulator and the manager exist, so their set-up is not measured;
  // closing the threads is.
  const auto started = std::chrono::steady_clock::now();
  manager.startLoadInterfaces(targets);
  manager.progress()->waitForInit();
  while (manager.progress()->isRunning()) std::this_thread::sleep_for(1ms);
  manager.progress()->closeThreads();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // The ring count is left out because rings run in parallel: 0.2 s + 20 x 2 ms = 0.240 s, however
  // many rings there are. A ratio of 1.00 means the bound was met exactly.
  const double bound = kScanQuiet + kUnits * kLatencyMs / 1000.0;
  std::printf("identification: %zu devices from %d rings in %.3f s; ring-serial bound %.3f s; ratio %.2f (%s)\n",
              manager.devices().size(), kRings, seconds, bound, seconds / bound,
              manager.progress()->isDone() ? "done" : "NOT done");
}

// Builds 500 rings of 20 devices by hand, without any exchange, and takes the growth of resident
// memory as their cost.
void memoryOfDevices() {
  testing_support::MemoryConfig config;
  const long before = residentKiB();
  std::vector<DevicePtr> devices;
  for (int ring = 0; ring < 500; ++ring) {
    const std::string ip = "10.9." + std::to_string(ring / 250) + "." + std::to_string(ring % 250);
    // The 20 devices of a ring share one communicator, so its memory counts once per ring.
    auto communicator = std::make_shared<Communicator>(&config, ip, std::nullopt, std::vector<std::string>{});
    for (int unit = 1; unit <= 20; ++unit) {
      auto device = makeDevice("KelvoPlus", &config, ip, static_cast<uint16_t>(unit), communicator);
      device->storeGroup("identification",
                         RegisterValues{{"idtkdm", Value(2)},
                                        {"idfwvs", Value(264)},
                                        {"idonbr", Value("SO-0000123456")},
                                        {"idpart", Value("PDU-24-C13")},
                                        {"idsnbr", Value("SN" + std::to_string(ring * 100 + unit))},
                                        {"idchip", Value(Value::List{ring, unit, 7})},
                                        {"idaddr", Value(unit)},
                                        {"idfwbd", Value("build-1234")},
                                        {"idmaca", Value("00:1a:2b:3c:4d:5e")},
                                        {"idspdt", Value(2)},
                                        {"idctyp", Value(0)}});
      devices.push_back(device);
    }
  }
  // Must be read while the devices vector still holds the devices.
  const long after = residentKiB();
  std::printf("memory: %zu identified devices take %.1f MB resident (goal under 200 MB)\n", devices.size(),
              (after - before) / 1024.0);
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);
  identificationLoad();
  memoryOfDevices();
  return 0;
}
