// IPAPI register reads against the in-process simulator on loopback, zero latency.
// "CPU" is the client thread's time per read: framing, RC4, checks and syscalls.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "dedar/communication/IPAPIProtocol.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "sim/Simulator.h"
#include "tests/support/MemoryConfig.h"
#include "tests/support/SimFleet.h"

namespace {

// The order matters: the simulator has to be started before its port can go into the config, and
// the client is given a plain pointer to that config. Members are destroyed in reverse, so the
// client goes before the config and the simulator.
struct Fixture {
  Fixture() {
    sim::FleetSpec fleet;
    fleet.interfaces.push_back(testing_support::ringSpec(1));
    simulator = std::make_unique<sim::Simulator>(std::move(fleet));
    simulator->start();
    config = std::make_unique<testing_support::MemoryConfig>(dedar::Json{{"ipapi_port", simulator->ipapiPort(0)}});
    dedar::ConnectionParams params;
    params.ipapi_key = testing_support::kTestKey;
    client = std::make_unique<dedar::IPAPIProtocol>(config.get(), "127.0.0.1", params);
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
    auto value = client.readGroup("settings", 1);
    if (!value) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(value);
  }
  // An item here is a whole group, so this rate does not compare directly with the single-register
  // ones.
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Wall-clock time sets the rates, because the client thread's CPU time leaves out its waiting for
// the simulator's reply.
BENCHMARK(BM_ReadConnectionPerOperation)->UseRealTime();
BENCHMARK(BM_ReadScoped)->UseRealTime();
BENCHMARK(BM_ReadGroupScoped)->UseRealTime();
int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);  // the product's default level
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
