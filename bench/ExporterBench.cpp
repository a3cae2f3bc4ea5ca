// dedar-exporter's probe of one ring of 20 units (three phases, 24 measured outlets,
// totals and neutral) on the in-process simulator at 2 ms and 20 ms latency per
// exchange: the probe time against the ring-serial bound (the exchanges the probe sent,
// one after another, each costing the latency), and the exchanges per unit per probe
// against the fewest the exported groups need.
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>

#include "dedar/exporter/RingReader.h"
#include "sim/Simulator.h"
#include "tests/support/MemoryConfig.h"
#include "tests/support/SimFleet.h"

using namespace dedar;

namespace {

constexpr int kUnits = 20, kOutlets = 24, kProbes = 5;

// The groups that hold the exported registers of such a unit, one exchange each: system
// status, inputs, outlets (24 of them fit the first bank), temperatures and sensors,
// virtual powers, totals and neutral.
constexpr int kMinimumExchangesPerUnit = 6;

void run(int latencyMs) {
  const uint16_t port = testing_support::freeLoopbackPort();
  auto setup = testing_support::ringSpec(0, "127.0.0.1");
  setup.ipapi_port = port;
  for (int n = 1; n <= kUnits; ++n) {
    setup.ring.push_back(testing_support::unit(static_cast<uint16_t>(n), 100 * n, 2, 266,
                                               Json{{"cfnrph", 3}, {"cfnrmo", kOutlets}, {"cfnrto", 1}, {"cfnrne", 1}}));
  }
  sim::FleetSpec fleet;
  fleet.interfaces = {setup};
  sim::Simulator simulator(fleet);
  simulator.start();
  testing_support::MemoryConfig config(Json{{"ipapi_port", port}, {"scan_timeout", 0.2}});
  exporter::RingReader ring(&config, "127.0.0.1", testing_support::ipapiOnly());
  const auto far = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(60); };
  ring.probe(far());  // identifies
  ring.settle();
  simulator.ring(0).setLatency(std::chrono::milliseconds(latencyMs));
  simulator.ring(0).takeRequests();

  size_t errors = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < kProbes; ++n) errors += ring.probe(far()).errors;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kProbes;
  const double exchanges = static_cast<double>(simulator.ring(0).takeRequests().size()) / kProbes;
  const double bound = exchanges * latencyMs / 1000.0;
  const double perUnit = exchanges / kUnits;
  std::printf(
      "exporter probe (%d units, %d ms): %.3f s; ring-serial bound %.3f s; ratio %.2f; %.1f exchanges per unit "
      "(minimum %d, ratio %.2f)%s\n",
      kUnits, latencyMs, seconds, bound, seconds / bound, perUnit, kMinimumExchangesPerUnit,
      perUnit / kMinimumExchangesPerUnit, errors ? "; SOME UNITS DID NOT ANSWER" : "");
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::off);
  run(2);
  run(20);
  return 0;
}
