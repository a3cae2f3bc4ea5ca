// A fleet of 50 rings x 20 units on the simulator with 2 ms latency per exchange:
// identification, a read of the "Basic Settings 1" preset and a write of one register
// to every unit, each against its ring-serial bound (per ring: the exchanges of its
// units one after another, rings in parallel). Then a subnet scan of 127.0.0.* with
// five live interfaces, and the resident memory of 10,000 identified devices.
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "dedar/DeviceManager.h"
#include "dedar/NetworkScanner.h"
#include "dedar/Presets.h"
#include "dedar/managers/MultiReadWrite.h"
#include "sim/Simulator.h"
#include "tests/support/MemoryConfig.h"
#include "tests/support/SimFleet.h"

using namespace dedar;
using namespace std::chrono_literals;

namespace {

const int kRings = getenv("BENCH_RINGS") ? atoi(getenv("BENCH_RINGS")) : 50;
constexpr int kUnits = 20, kLatencyMs = 2;
constexpr double kScanQuiet = 0.2;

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
    sim::InterfaceSpec setup;
    setup.ip = ip;
    setup.ipapi_port = port;
    setup.ipapi_key = testing_support::kTestKey;
    setup.latency_ms = kLatencyMs;
    for (int unit = 1; unit <= kUnits; ++unit)
      setup.ring.push_back(testing_support::unit(static_cast<uint16_t>(unit), ring * 100 + unit * 3, 2, 264));
    fleet.interfaces.push_back(setup);
    ConnectionParams params;
    params.ipapi_key = testing_support::kTestKey;
    params.dontUse = {"WEBAPI"};
    targets[ip] = params;
  }
  sim::Simulator simulator(fleet);
  simulator.start();
  testing_support::MemoryConfig config(Json{{"ipapi_port", port}, {"scan_timeout", kScanQuiet}});
  DeviceManager manager(&config);

  const auto started = std::chrono::steady_clock::now();
  manager.startLoadInterfaces(targets);
  manager.progress()->waitForInit();
  while (manager.progress()->isRunning()) std::this_thread::sleep_for(1ms);
  manager.progress()->closeThreads();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  double bound = kScanQuiet + kUnits * kLatencyMs / 1000.0;
  std::printf("identification: %zu devices from %d rings in %.3f s; ring-serial bound %.3f s; ratio %.2f (%s)\n",
              manager.devices().size(), kRings, seconds, bound, seconds / bound,
              manager.progress()->isDone() ? "done" : "NOT done");

  // "Basic Settings 1" lies in the settings group: one group read (two layers, so two
  // exchanges) per unit.
  const auto preset = *Presets(config).getPreset("Basic Settings 1");
  MultiReadWrite reader(&config, manager.devices());
  auto readStarted = std::chrono::steady_clock::now();
  auto values = reader.readAll(preset);
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - readStarted).count();
  bound = kUnits * 2 * kLatencyMs / 1000.0;
  std::printf("fleet read: %zu registers x %zu devices in %.3f s; ring-serial bound %.3f s; ratio %.2f (%s)\n",
              preset.size(), values->size(), seconds, bound, seconds / bound,
              reader.progress()->isDone() ? "done" : "NOT done");

  MultiReadWrite writer(&config, manager.devices());
  auto writeStarted = std::chrono::steady_clock::now();
  auto written = writer.writeSingle("stdvnm", Value("Bench"));
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - writeStarted).count();
  bound = kUnits * kLatencyMs / 1000.0;
  size_t confirmed = 0;
  for (const auto& [uid, entry] : written) confirmed += entry.data == true ? 1 : 0;
  std::printf("fleet write: 1 register to %zu devices (%zu confirmed) in %.3f s; ring-serial bound %.3f s; ratio %.2f\n",
              written.size(), confirmed, seconds, bound, seconds / bound);
}

void subnetScan() {
  const uint16_t port = testing_support::freeLoopbackPort();
  sim::FleetSpec fleet;
  for (int n = 0; n < 5; ++n) {
    auto setup = testing_support::ringSpec(1, "127.0.0." + std::to_string(101 + n * 30));
    setup.ipapi_port = port;
    setup.ipapi_key = "0000000000000000";
    fleet.interfaces.push_back(setup);
  }
  sim::Simulator simulator(fleet);
  simulator.start();
  testing_support::MemoryConfig config(Json{{"ipapi_port", port}, {"webapi_timeout", 1}});
  spdlog::set_level(spdlog::level::err);  // every dead address logs a connection warning
  NetworkScanner scanner(&config, "127.0.0.*", 80, "admin");
  const auto started = std::chrono::steady_clock::now();
  scanner.startScan();
  scanner.progress()->waitForInit();
  while (scanner.progress()->isRunning()) std::this_thread::sleep_for(1ms);
  scanner.progress()->closeThreads();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("subnet scan: 127.0.0.* found %zu interfaces in %.3f s with %d workers (WEBAPI and IPAPI probes)\n",
              scanner.getResult()->size(), seconds, scanner.threads());
}

void memoryOfDevices() {
  testing_support::MemoryConfig config;
  const long before = residentKiB();
  std::vector<DevicePtr> devices;
  for (int ring = 0; ring < 500; ++ring) {
    const std::string ip = "10.9." + std::to_string(ring / 250) + "." + std::to_string(ring % 250);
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
  const long after = residentKiB();
  std::printf("memory: %zu identified devices take %.1f MB resident (goal under 200 MB)\n", devices.size(),
              (after - before) / 1024.0);
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);
  identificationLoad();
  subnetScan();
  memoryOfDevices();
  return 0;
}
