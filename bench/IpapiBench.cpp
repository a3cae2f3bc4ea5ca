// IPAPI register reads against the in-process simulator on loopback, zero latency.
// "CPU" is the client thread's time per read: framing, RC4, checks and syscalls.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "dedar/communication/IPAPIProtocol.h"
#include "dedar/devices/AbstractDevice.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "sim/Simulator.h"
#include "tests/support/MemoryConfig.h"
#include "tests/support/SimFleet.h"

namespace {

// BENCH_IP puts the simulator and the client on another loopback address.
const std::string kIp = getenv("BENCH_IP") ? getenv("BENCH_IP") : "127.0.0.1";

struct Fixture {
  Fixture() {
    sim::FleetSpec fleet;
    fleet.interfaces.push_back(testing_support::ringSpec(1, kIp));
    simulator = std::make_unique<sim::Simulator>(std::move(fleet));
    simulator->start();
    config = std::make_unique<testing_support::MemoryConfig>(dedar::Json{{"ipapi_port", simulator->ipapiPort(0)}});
    dedar::ConnectionParams params;
    params.ipapi_key = testing_support::kTestKey;
    client = std::make_unique<dedar::IPAPIProtocol>(config.get(), kIp, params);
  }
  std::unique_ptr<sim::Simulator> simulator;
  std::unique_ptr<testing_support::MemoryConfig> config;
  std::unique_ptr<dedar::IPAPIProtocol> client;
};

// Built at the first call and kept until the process exits. The benchmarks call it before their
// loops, so starting the simulator is not timed.
Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// Reads without a Scoped on the client. BM_ReadScoped does the same read under one, so the
// difference between the two is what the scope saves.
void BM_ReadConnectionPerOperation(benchmark::State& state) {
  auto& client = *fixture().client;
  // Looked up once, outside the loop, so that only the read is timed. The mnemonic must be in the
  // catalogue, as the result is dereferenced unchecked.
  const auto& reg = *dedar::registerLookup("idfwvs");
  for (auto _ : state) {
    auto value = client.readRegister(reg, 1);
    if (!value) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ReadScoped(benchmark::State& state) {
  auto& client = *fixture().client;
  const auto& reg = *dedar::registerLookup("idfwvs");
  // Lives from before the first iteration to the end of the function, so all the reads run inside
  // one scope.
  dedar::IPAPIProtocol::Scoped scope(client);
  for (auto _ : state) {
    auto value = client.readRegister(reg, 1);
    if (!value) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ReadGroupScoped(benchmark::State& state) {
  auto& client = *fixture().client;
  dedar::IPAPIProtocol::Scoped scope(client);
  for (auto _ : state) {
    auto value = client.readGroup({}, "settings", 1);
    if (!value) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}

// One register through a device, past its cache: the Communicator, the group read (two
// exchanges: the settings group has an extension layer) and the cache's store. Timed by
// the client thread's CPU, so items_per_second is exchanges per core-second.
std::shared_ptr<dedar::AbstractDevice> benchDevice() {
  auto& own = fixture();
  auto communicator = std::make_shared<dedar::Communicator>(own.config.get(), kIp,
                                                            testing_support::ipapiOnly(),
                                                            std::vector<dedar::Protocol>{dedar::Protocol::IPAPI});
  auto device = dedar::makeDevice("KelvoPlus", own.config.get(), kIp, 1, communicator);
  device->storeGroup("identification", dedar::RegisterValues{{"idfwvs", dedar::Value(264)}});
  return device;
}

void BM_DeviceReadPerCoreSecond(benchmark::State& state) {
  auto device = benchDevice();
  auto connection = device->communicator()->holdIpapiConnection();
  for (auto _ : state) {
    auto value = device->readValue("stdvnm", false);
    if (!value) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

}  // namespace

// For callgrind: `BENCH_READS=1000 valgrind --tool=callgrind --separate-threads=yes
// --toggle-collect=measuredReads bench_ipapi` counts the client thread's instructions of
// that many device reads (two exchanges each), the simulator's threads apart.
extern "C" __attribute__((noinline)) void measuredReads(dedar::AbstractDevice& device, int reads) {
  for (int n = 0; n < reads; ++n) benchmark::DoNotOptimize(device.readValue("stdvnm", false));
}

BENCHMARK(BM_DeviceReadPerCoreSecond);
BENCHMARK(BM_ReadConnectionPerOperation)->UseRealTime();
BENCHMARK(BM_ReadScoped)->UseRealTime();
BENCHMARK(BM_ReadGroupScoped)->UseRealTime();
int main(int argc, char** argv) {
  spdlog::set_level(getenv("BENCH_DEBUG") ? spdlog::level::debug : spdlog::level::warn);  // the product's default level
  if (const char* reads = getenv("BENCH_READS")) {
    auto device = benchDevice();
    auto connection = device->communicator()->holdIpapiConnection();
    measuredReads(*device, 10);  // connected and warm
    measuredReads(*device, atoi(reads));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
