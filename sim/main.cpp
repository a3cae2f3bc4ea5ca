// dedar-sim: a simulated fleet of PDUs on loopback, for tests, benchmarks and demos.
#include <signal.h>

#include <cstring>
#include <fstream>
#include <iostream>

#include "sim/Simulator.h"

namespace {

void usage(std::ostream& out) {
  out << "usage: dedar-sim FLEET.json [--state FILE]\n"
         "Answers IPAPI for every interface of the fleet file until SIGTERM or SIGINT.\n"
         "Prints READY once every interface listens. With --state, writes the units'\n"
         "addresses and register values as JSON to FILE when it stops.\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string fleetPath, statePath;
  for (int n = 1; n < argc; ++n) {
    if (!std::strcmp(argv[n], "--help") || !std::strcmp(argv[n], "-h")) {
      usage(std::cout);
      return 0;
    } else if (!std::strcmp(argv[n], "--state") && n + 1 < argc) {
      statePath = argv[++n];
    } else if (fleetPath.empty() && argv[n][0] != '-') {
      fleetPath = argv[n];
    } else {
      usage(std::cerr);
      return 2;
    }
  }
  if (fleetPath.empty()) {
    usage(std::cerr);
    return 2;
  }

  // Block the stop signals before any thread starts, then wait for them here.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    sim::Simulator simulator(sim::FleetSpec::load(fleetPath));
    simulator.start();
    std::cout << "READY" << std::endl;
    int received = 0;
    sigwait(&stopSignals, &received);
    simulator.stop();
    if (!statePath.empty()) std::ofstream(statePath, std::ios::binary) << dedar::dumpPretty(simulator.dump());
  } catch (const std::exception& error) {
    std::cerr << "dedar-sim: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
