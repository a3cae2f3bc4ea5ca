// A fleet of 50 rings x 20 units on the simulator with 2 ms latency per exchange:
// identification, a read of the "Basic Settings 1" preset and a write of one register
// to every unit, each against its ring-serial bound (per ring: the exchanges of its
// units one after another, rings in parallel), with the client's CPU time. The
// simulator runs as its own process (dedar-sim), pinned to another core than this one
// where there are two, so the figures show the client and not the simulator. Then one
// ring alone, a large site of 200 rings with the default "max_threads" and with 256, a
// subnet scan of 127.0.0.* with five live interfaces. Then the command line at scale:
// `dedar -r` and `dedar -w` of 10,000 and 40,000 devices at no latency, per device
// against each other, and the peak memory of a preset read from them. Then more rings
// than threads: 1,000 rings x 10 units at 20 ms on 254 workers against one ring, in the
// same run (BENCH_ONLY=rings runs that row alone).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dedar/DeviceManager.h"
#include "dedar/FileLimit.h"
#include "dedar/NetworkScanner.h"
#include "dedar/Presets.h"
#include "dedar/managers/MultiReadWrite.h"
#include "bench/SimProcess.h"
#include "sim/Simulator.h"
#include "tests/support/MemoryConfig.h"
#include "tests/support/SimFleet.h"

using namespace dedar;
using namespace std::chrono_literals;

namespace {

const int kRings = getenv("BENCH_RINGS") ? atoi(getenv("BENCH_RINGS")) : 50;
// BENCH_NET=127.0.4 keeps every simulated interface in that /24 (a machine whose
// loopback is shared by several runs); without it the rings use 127.0.2.* and 127.3.*.
const char* const kNet = getenv("BENCH_NET");
constexpr int kUnits = 20, kLatencyMs = 2, kLargeSite = 200;
constexpr double kScanQuiet = 0.2;

double cpuSeconds(bool kernelOnly = false) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return (kernelOnly ? 0 : seconds(usage.ru_utime)) + seconds(usage.ru_stime);
}

struct Phase {
  double seconds;
  double cpu;
  double kernel;  // of cpu: system calls, the loopback's TCP, switches between threads
};

template <class Work>
Phase measure(Work work) {
  const double cpu = cpuSeconds(), kernel = cpuSeconds(true);
  const auto started = std::chrono::steady_clock::now();
  work();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), cpuSeconds() - cpu,
          cpuSeconds(true) - kernel};
}

struct FleetTimes {
  Phase identification{};
  Phase read{};
  Phase write{};
};

// The shape of a simulated site.
struct Site {
  int rings = kRings;
  int maxThreads = 52;
  int units = kUnits;
  int latencyMs = kLatencyMs;
  // The interface address of a ring, counted from 0.
  std::string (*ip)(int ring) = [](int ring) { return std::string(kNet ? kNet : "127.0.2") + "." + std::to_string(ring + 1); };
};

// rings x units in a dedar-sim process; identification always, the read and write
// when asked. The bounds count the waves in which "max_threads" workers take the rings.
FleetTimes fleetRun(const Site& shape, bool readAndWrite) {
  const int rings = shape.rings, maxThreads = shape.maxThreads, unitCount = shape.units, latencyMs = shape.latencyMs;
  FleetTimes times;
  const uint16_t port = testing_support::freeLoopbackPort();
  Json interfaces = Json::array();
  TargetMap targets;
  for (int ring = 0; ring < rings; ++ring) {
    const std::string ip = shape.ip(ring);
    Json units = Json::array();
    for (int unit = 1; unit <= unitCount; ++unit) {
      const int hwid = ring % 650 * 100 + unit * 3;  // each part within 16 bits
      units.push_back(Json{{"address", unit},
                           {"hwid", std::to_string(hwid) + "-" + std::to_string(hwid + 1) + "-" + std::to_string(hwid + 2)},
                           {"idspdt", 2},
                           {"idfwvs", 264}});
    }
    interfaces.push_back(Json{{"ip", ip},
                              {"ipapi_port", port},
                              {"ipapi_key", testing_support::kTestKey},
                              {"latency_ms", latencyMs},
                              {"ring", units}});
    ConnectionParams params;
    params.ipapi_key = testing_support::kTestKey;
    params.dontUse = {Protocol::WEBAPI};
    targets[ip] = params;
  }
  bench::SimProcess simulator(Json{{"interfaces", interfaces}}, DEDAR_SIM_PATH);
  testing_support::MemoryConfig config(
      Json{{"ipapi_port", port}, {"scan_timeout", kScanQuiet}, {"max_threads", maxThreads}});
  DeviceManager manager(&config);
  const double waves = std::ceil(static_cast<double>(rings) / maxThreads);
  const std::string site = std::to_string(rings) + " rings, max_threads " + std::to_string(maxThreads);

  Phase phase = measure([&] {
    manager.startLoadInterfaces(targets);
    manager.progress()->waitForInit();
    while (manager.progress()->isRunning()) std::this_thread::sleep_for(1ms);
    manager.progress()->closeThreads();
  });
  times.identification = phase;
  double bound = waves * (kScanQuiet + unitCount * latencyMs / 1000.0);
  std::printf("identification (%s): %zu devices in %.3f s; ring-serial bound %.3f s; ratio %.2f; client CPU %.2f s (%s)\n",
              site.c_str(), manager.devices().size(), phase.seconds, bound, phase.seconds / bound, phase.cpu,
              manager.progress()->isDone() ? "done" : "NOT done");
  if (!readAndWrite) return times;

  // "Basic Settings 1" lies in the settings group: one group read (two layers, so two
  // exchanges) per unit.
  const auto preset = *Presets(config).getPreset("Basic Settings 1");
  MultiReadWrite reader(&config, manager.devices());
  std::optional<MultiResult> values;
  phase = measure([&] { values = reader.readAll(preset); });
  times.read = phase;
  bound = waves * unitCount * 2 * latencyMs / 1000.0;
  std::printf("fleet read (%s): %zu registers x %zu devices in %.3f s; ring-serial bound %.3f s; ratio %.2f; client CPU "
              "%.2f s (%s)\n",
              site.c_str(), preset.size(), values ? values->size() : 0, phase.seconds, bound, phase.seconds / bound,
              phase.cpu, reader.progress()->isDone() ? "done" : "NOT done");

  MultiReadWrite writer(&config, manager.devices());
  MultiResult written;
  phase = measure([&] { written = writer.writeSingle("stdvnm", Value("Bench")); });
  times.write = phase;
  bound = waves * unitCount * latencyMs / 1000.0;
  size_t confirmed = 0;
  for (const auto& [uid, entry] : written) confirmed += entry.data == true ? 1 : 0;
  std::printf("fleet write (%s): 1 register to %zu devices (%zu confirmed) in %.3f s; ring-serial bound %.3f s; ratio "
              "%.2f; client CPU %.2f s\n",
              site.c_str(), written.size(), confirmed, phase.seconds, bound, phase.seconds / bound, phase.cpu);
  return times;
}

FleetTimes fleetRun(int rings, int maxThreads, bool readAndWrite) {
  Site site;
  site.rings = rings;
  site.maxThreads = maxThreads;
  return fleetRun(site, readAndWrite);
}

// More rings than threads: 1,000 rings x 10 units at 20 ms on the settings' cap of 254
// workers against one such ring in the same run. Each worker drives several rings at
// once, so the slowest ring should set the time (goal 1.2 x one ring).
void moreRingsThanThreads() {
  raiseOpenFileLimit();  // each ring holds its connections, the simulator its own
  Site one{1, 254, 10, 20, [](int ring) { return "127.7.0." + std::to_string(ring + 1); }};
  Site site = one;
  site.rings = getenv("BENCH_RINGS") ? atoi(getenv("BENCH_RINGS")) : 1000;
  site.ip = [](int ring) { return "127.7." + std::to_string(ring / 250) + "." + std::to_string(ring % 250 + 1); };
  const FleetTimes alone = fleetRun(one, true);
  const FleetTimes many = fleetRun(site, true);
  auto row = [&](const char* what, const Phase& ring, const Phase& all) {
    std::printf("more rings than threads: %s of %d rings x 10 units at 20 ms (max_threads 254) in %.3f s, one ring "
                "%.3f s: %.2f x one ring (goal 1.2); client CPU %.2f s (kernel %.2f s)\n",
                what, site.rings, all.seconds, ring.seconds, all.seconds / ring.seconds, all.cpu, all.kernel);
  };
  row("identification", alone.identification, many.identification);
  row("read", alone.read, many.read);
  row("write", alone.write, many.write);
}

// A large site against one ring in the same run: with a worker per ring the slowest
// ring should set the time (goal 1.2 x one ring), unless the client's CPU cannot keep up.
void largeSiteRatio() {
  const FleetTimes one = fleetRun(1, 256, true);
  const FleetTimes site = fleetRun(kLargeSite, 256, true);
  const unsigned cores = [] {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 0u;
  }();
  // Identification: one group read per unit (and the scan's few); a write: one exchange.
  auto exchangesPerUnit = [](const std::string& what) { return what == "read" ? 2 : 1; };
  auto row = [&](const char* what, const Phase& ring, const Phase& all) {
    std::printf("large site: %s of %d rings x %d units at %d ms (max_threads 256, client on %u cores) in %.3f s, one "
                "ring %.3f s: %.2f x one ring (goal 1.2); client CPU %.2f s (kernel %.2f s), %.1f us per exchange\n",
                what, kLargeSite, kUnits, kLatencyMs, cores, all.seconds, ring.seconds, all.seconds / ring.seconds,
                all.cpu, all.kernel, all.cpu * 1e6 / (kLargeSite * kUnits * exchangesPerUnit(what)));
  };
  row("identification", one.identification, site.identification);
  row("read", one.read, site.read);
  row("write", one.write, site.write);
}

struct CliRun {
  double seconds;
  double cpu;       // the process's own
  size_t devices;   // in the printed result
  double peakMB;    // its largest resident size
};

// Runs `dedar` in dir with args: its wall time and how many devices its result lists.
CliRun runDedar(const std::string& dir, const std::vector<std::string>& args) {
  const std::string output = dir + "/result.json";
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = open("/dev/null", O_WRONLY);
    dup2(out, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>("dedar")};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(getenv("BENCH_DEDAR") ? getenv("BENCH_DEDAR") : DEDAR_PATH, argv.data());  // another build to compare
    _exit(127);
  }
  rusage usage{};
  wait4(pid, nullptr, 0, &usage);
  auto cpu = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  size_t devices = 0;
  try {
    std::ifstream in(output);
    const Json result = Json::parse(in);
    if (result.value("status", "") == "ok") devices = result["data"].size();
  } catch (const std::exception&) {
  }
  std::remove(output.c_str());
  return {seconds, cpu(usage.ru_utime) + cpu(usage.ru_stime), devices, usage.ru_maxrss / 1024.0};
}

struct CliTimes {
  CliRun read;
  CliRun write;
  CliRun preset;
};

// `dedar -r idfwvs` and `dedar -w stdvnm=Bench` of rings x 20 units at no latency, from
// start to the printed result: identification plus the result's making.
// Within BENCH_NET's /24 the devices sit on 250 rings of as many units as it takes.
CliTimes cliAtScale(int devices) {
  const int perRing = kNet ? (devices + 249) / 250 : kUnits;
  const int rings = devices / perRing;
  const uint16_t port = testing_support::freeLoopbackPort();
  Json interfaces = Json::array();
  Json targets = Json::object();
  for (int ring = 0; ring < rings; ++ring) {
    const std::string ip = kNet ? std::string(kNet) + "." + std::to_string(ring + 1)
                                : "127.3." + std::to_string(ring / 250) + "." + std::to_string(ring % 250 + 1);
    Json units = Json::array();
    for (int unit = 1; unit <= perRing; ++unit) {
      units.push_back(Json{{"address", unit},
                           {"hwid", std::to_string(ring) + "-" + std::to_string(unit) + "-7"},
                           {"idspdt", 2},
                           {"idfwvs", 264}});
    }
    interfaces.push_back(Json{{"ip", ip}, {"ipapi_port", port}, {"ipapi_key", testing_support::kTestKey}, {"ring", units}});
    targets[ip] = Json{{"ipapi_key", testing_support::kTestKey}, {"dontUse", Json::array({"WEBAPI"})}};
  }
  bench::SimProcess simulator(Json{{"interfaces", interfaces}}, DEDAR_SIM_PATH);
  char name[] = "/tmp/bench_cli_XXXXXX";
  const std::string dir = mkdtemp(name);
  std::ofstream(dir + "/targets.json") << targets.dump();
  std::ofstream(dir + "/dedar_config.json") << Json{{"ipapi_port", port}, {"scan_timeout", 0.5}, {"max_threads", 254}}.dump();
  // "Basic Settings 1": nine registers of the settings group, each device's group cached.
  const std::string preset = "stdvnm,stdvlc,stuser,stpkdr,strsal,stextn,stfodl,stpsav,stopom";
  CliTimes times{runDedar(dir, {"-t", "targets.json", "-r", "idfwvs", "-s"}),
                 runDedar(dir, {"-t", "targets.json", "-w", "stdvnm=Bench", "-s"}),
                 runDedar(dir, {"-t", "targets.json", "-r", preset, "-s"})};
  for (const char* file : {"/targets.json", "/dedar_config.json", "/output.log", "/output.log.1"})
    std::remove((dir + file).c_str());
  rmdir(dir.c_str());
  return times;
}

void cliGrowth() {
  const CliTimes base = cliAtScale(10000);
  const CliTimes big = cliAtScale(40000);
  auto row = [&](const char* what, const CliRun& ten, const CliRun& forty) {
    const double ratio = (forty.seconds / 40000) / (ten.seconds / 10000);
    const double cpuRatio = (forty.cpu / 40000) / (ten.cpu / 10000);
    std::printf("dedar %s at 0 ms (max_threads 254, 0.5 s scan quiet): %zu devices %.2f s (CPU %.2f s), %zu devices "
                "%.2f s (CPU %.2f s); per device 40,000 / 10,000: time %.2f, CPU %.2f (goal under 1.5)\n",
                what, ten.devices, ten.seconds, ten.cpu, forty.devices, forty.seconds, forty.cpu, ratio, cpuRatio);
  };
  row("-r idfwvs", base.read, big.read);
  row("-w stdvnm", base.write, big.write);
  std::printf("memory: dedar -r of the \"Basic Settings 1\" preset from %zu devices peaks at %.1f MB resident (goal "
              "under 100 MB); %zu devices %.1f MB\n",
              base.preset.devices, base.preset.peakMB, big.preset.devices, big.preset.peakMB);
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

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);
  if (getenv("BENCH_ONLY")) {  // one part alone: "cli"
    const std::string only = getenv("BENCH_ONLY");
    if (only == "cli") cliGrowth();
    if (only == "site") largeSiteRatio();
    if (only == "rings") moreRingsThanThreads();
    return 0;
  }
  fleetRun(kRings, 52, true);
  fleetRun(1, 52, true);
  // A large site: with the default 52 workers the rings go in waves of 52.
  fleetRun(kLargeSite, 52, true);
  largeSiteRatio();
  subnetScan();
  cliGrowth();
  moreRingsThanThreads();
  return 0;
}
