// WEBAPI register reads against the in-process simulator on loopback, zero latency:
// over one kept-alive session, and with a new client (and so a new session and a
// synchronisation) for every read.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "dedar/communication/WEBAPIProtocol.h"
#include "dedar/tkdm/RegisterHelper.h"
#include "dedar/tkdm/Registers.h"
#include "sim/Simulator.h"
#include "tests/support/MemoryConfig.h"
#include "tests/support/SimFleet.h"

namespace {

// BENCH_IP puts the simulator and the client on another loopback address.
const std::string kIp = getenv("BENCH_IP") ? getenv("BENCH_IP") : "127.0.0.1";

struct Fixture {
  Fixture() {
    sim::FleetSpec fleet;
    fleet.interfaces.push_back(testing_support::webRingSpec(2, kIp));
    simulator = std::make_unique<sim::Simulator>(std::move(fleet));
    simulator->start();
    params.webapi_user = "admin";
    params.webapi_pass = "admin-pw";
    params.webapi_port = simulator->webapiPort(0);
  }
  std::unique_ptr<sim::Simulator> simulator;
  testing_support::MemoryConfig config;
  dedar::ConnectionParams params;
};

// One simulator serves both benchmarks; it is started at the first call, outside the timed loops,
// and lives until the process exits.
Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_WebReadKeptAlive(benchmark::State& state) {
  auto& f = fixture();
  dedar::WEBAPIProtocol client(&f.config, kIp, f.params);
  const auto& reg = *dedar::registerLookup("stdvnm");
  for (auto _ : state) {
    auto value = client.readRegister(reg, 2);
    if (!value.hasValue()) state.SkipWithError("read failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_WebReadNewSessionEach(benchmark::State& state) {
  auto& f = fixture();
  const auto& reg = *dedar::registerLookup("stdvnm");
  for (auto _ : state) {
    dedar::WEBAPIProtocol client(&f.config, kIp, f.params);
    auto value = client.readRegister(reg, 2);
    if (!value.hasValue()) state.SkipWithError("read failed");
  }
  state.SetItemsProcessed(state.iterations());
}

std::vector<const dedar::Register*> settingsGroup() { return dedar::groupMembers("settings"); }

// The settings group in one request: a reply of a few hundred fields, each matched to
// its register. Timed by the client thread's CPU.
void BM_WebReadSettingsGroup(benchmark::State& state) {
  auto& f = fixture();
  dedar::WEBAPIProtocol client(&f.config, kIp, f.params);
  const auto registers = settingsGroup();
  for (auto _ : state) {
    auto values = client.readGroup(registers, "settings", 2);
    if (!values.hasValue()) state.SkipWithError("read failed");
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// For callgrind: `BENCH_READS=200 valgrind --tool=callgrind --separate-threads=yes
// --toggle-collect=measuredGroupReads bench_webapi` counts the client thread's
// instructions of that many settings-group requests.
extern "C" __attribute__((noinline)) void measuredGroupReads(dedar::WEBAPIProtocol& client,
                                                             const std::vector<const dedar::Register*>& registers, int reads) {
  for (int n = 0; n < reads; ++n) benchmark::DoNotOptimize(client.readGroup(registers, "settings", 2));
}

BENCHMARK(BM_WebReadSettingsGroup);
BENCHMARK(BM_WebReadKeptAlive)->UseRealTime();
BENCHMARK(BM_WebReadNewSessionEach)->UseRealTime();

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);  // the product's default level
  if (const char* reads = getenv("BENCH_READS")) {
    auto& f = fixture();
    dedar::WEBAPIProtocol client(&f.config, kIp, f.params);
    const auto registers = settingsGroup();
    measuredGroupReads(client, registers, 5);  // logged in and warm
    measuredGroupReads(client, registers, atoi(reads));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
