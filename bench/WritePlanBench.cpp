// Counting a write plan's refusals into the outcome of a large fleet: 1,000 and 10,000
// rows, each with two refused values, against a result that holds every device. The
// cost must grow with the fleet, not with its square: "per_row" is the time per row in
// microseconds (printed with an "s"), which stays about flat from 1,000 to 10,000 rows.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <string>

#include "dedar/DEDAR.h"
#include "dedar/devices/AbstractDevice.h"
#include "dedar/managers/WritePlan.h"
#include "dedar/tkdm/RegisterHelper.h"

namespace {

dedar::ConnectionParams keyed() {
  dedar::ConnectionParams params;
  params.ipapi_key = "0000000000000000";
  return params;
}

struct Fleet {
  dedar::WritePlan plan;
  dedar::MultiResult written;
};

Fleet fleetOf(int64_t rows, const dedar::ConfigProvider* config) {
  Fleet fleet;
  const std::string name = dedar::registerLookup("stdvnm")->Name;
  const std::string location = dedar::registerLookup("stdvlc")->Name;
  for (int64_t n = 0; n < rows; ++n) {
    const std::string ip = "10." + std::to_string(n / 65536) + "." + std::to_string(n / 256 % 256) + "." +
                           std::to_string(n % 256);
    auto device = std::make_shared<dedar::AbstractDevice>(config, ip, uint16_t{1}, keyed());
    const std::string uid = ip + "#1";
    dedar::PlannedWrite row{device, {{"stdvdc", dedar::Value(std::string("x"))}}, std::nullopt,
                            {{name, "no access"}, {location, "invalid data length"}}};
    fleet.plan.rows[uid] = std::move(row);
    fleet.written[uid] = dedar::DeviceResult{device, dedar::Json{{"stdvdc", true}}};
  }
  return fleet;
}

void countRefusals(benchmark::State& state) {
  spdlog::set_level(spdlog::level::off);
  dedar::DEDAR config;
  const Fleet fleet = fleetOf(state.range(0), &config);
  for (auto _ : state) {
    state.PauseTiming();
    dedar::MultiResult result = fleet.written;
    state.ResumeTiming();
    dedar::countRefusals(result, fleet.plan);
    benchmark::DoNotOptimize(result);
  }
  state.counters["per_row"] = benchmark::Counter(static_cast<double>(state.range(0)) * 1e-6,
                                                 benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}
BENCHMARK(countRefusals)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
