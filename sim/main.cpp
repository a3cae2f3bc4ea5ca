// dedar-sim: a simulated fleet of PDUs on loopback, for tests, benchmarks and demos.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <fstream>
#include <iostream>

#include "dedar/Program.h"
#include "sim/Simulator.h"

namespace {

void usage(std::ostream& out) {
  out << "usage: dedar-sim FLEET.json [--state FILE] [--latency FILE]\n"
         "       dedar-sim -h|--help|--version\n"
         "Answers IPAPI for every interface of the fleet file until SIGTERM or SIGINT.\n"
         "Prints READY once every interface listens. With --state, writes the units'\n"
         "addresses, register values and reboots as JSON to FILE when it stops, and\n"
         "also on SIGUSR1 while it runs, printing STATE once the file is complete.\n"
         "With --latency, reads a whole number of milliseconds from FILE on SIGUSR2, delays\n"
         "every interface's replies by it from then on and prints LATENCY.\n"
         "  --state FILE     write the state to FILE\n"
         "  --latency FILE   read the replies' delay from FILE on SIGUSR2\n"
         "  -h, --help       show this help\n"
         "  --version        print the version\n";
}

// Replaces the file in one step, so a reader never sees half a state.
void writeState(const std::string& path, const sim::Simulator& simulator) {
  // The partial file sits beside the target, so the rename stays within one file system, where
  // POSIX rename replaces the target atomically.
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << dedar::dumpPretty(simulator.dump());
    // A failed open also ends here, since the stream is then already in its failed state. Throwing
    // before the rename leaves the previous state file as it was, and the inner scope closes the
    // stream before the rename.
    if (!out.flush()) throw std::runtime_error("cannot write " + partial);
  }
  if (std::rename(partial.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot replace " + path);
}

// A test slows the fleet down at a chosen moment (a reload's identification, say).
void setLatency(const std::string& path, sim::Simulator& simulator) {
  std::ifstream in(path);
  long milliseconds = 0;
  // Only the leading number is read, so "250 ms" gives 250. An empty or non-numeric file fails the
  // extraction. The exception reaches main's catch, which ends the process with status 1.
  if (!(in >> milliseconds) || milliseconds < 0 || milliseconds > 60000)
    throw std::runtime_error("the latency file must hold 0 to 60000 milliseconds");
  for (size_t n = 0; n < simulator.interfaceCount(); ++n)
    simulator.ring(n).setLatency(std::chrono::milliseconds(milliseconds));
}

}  // namespace

// Exit status: 0 after help, version or a stop by signal, 1 when an exception ends the run, 2 for
// a wrong command line.
int main(int argc, char** argv) {
  std::string fleetPath, statePath, latencyPath;
  for (int n = 1; n < argc; ++n) {
    const std::string argument = argv[n];
    if (argument == "--help" || argument == "-h") {
      usage(std::cout);
      return 0;
    } else if (argument == "--version") {
      dedar::printVersion("dedar-sim");
      return 0;
    } else if (argument == "--state") {
      if (n + 1 >= argc) {
        dedar::printUsageError("dedar-sim", "option '--state' needs a file");
        return 2;
      }
      // Taking the value advances n, so the loop does not read it as the fleet file: in "dedar-sim
      // fleet.json --state out.json", n goes from 2 to 3 here and the loop ends at 4.
      statePath = argv[++n];
    } else if (argument == "--latency") {
      if (n + 1 >= argc) {
        dedar::printUsageError("dedar-sim", "option '--latency' needs a file");
        return 2;
      }
      latencyPath = argv[++n];
    } else if (argument[0] == '-') {
      dedar::printUsageError("dedar-sim", "unknown option '" + argument + "'");
      return 2;
    } else if (fleetPath.empty()) {
      fleetPath = argument;
    } else {
      dedar::printUsageError("dedar-sim", "one fleet file only; '" + argument + "' is a second one");
      return 2;
    }
  }
  if (fleetPath.empty()) {
    dedar::printUsageError("dedar-sim", "no fleet file given");
    return 2;
  }

  // Block the signals before any thread starts, then wait for them here.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGUSR2);
  // Threads started later inherit this mask, so no thread takes a signal's default action. A
  // signal that arrives during start-up stays pending until sigwait collects it.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    sim::Simulator simulator(sim::FleetSpec::load(fleetPath));
    simulator.start();
    // std::endl flushes, so a parent reading through a pipe sees the line at once.
    std::cout << "READY" << std::endl;
    int received = 0;
    // SIGTERM, SIGINT or a sigwait error ends the loop. Requests are served one at a time, and
    // repeats of one signal that arrive while it is already pending merge into one.
    while (sigwait(&signals, &received) == 0 && (received == SIGUSR1 || received == SIGUSR2)) {
      if (received == SIGUSR2) {
        if (latencyPath.empty()) continue;
        setLatency(latencyPath, simulator);
        std::cout << "LATENCY" << std::endl;
        continue;
      }
      if (statePath.empty()) continue;
      writeState(statePath, simulator);
      std::cout << "STATE" << std::endl;
    }
    simulator.stop();
    // This dump follows stop(), so it is the last word on the units.
    if (!statePath.empty()) writeState(statePath, simulator);
  } catch (const std::exception& error) {
    std::cerr << "dedar-sim: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
