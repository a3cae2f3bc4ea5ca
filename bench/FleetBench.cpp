// A fleet of 50 rings x 20 units on the simulator with 2 ms latency per exchange:
// identification, a read of the "Basic Settings 1" preset and a write of one register
// to every unit, each against its ring-serial bound (per ring: the exchanges of its
// units one after another, rings in parallel), with the client's CPU time. The
// simulator runs as its own process (dedar-sim) on the cores the client leaves (it has
// BENCH_CLIENT_CORES, default one), so the figures show the client and not the simulator. Then one
// ring alone, a large site of 200 rings with the default "max_threads" and with 256, a
// subnet scan of 127.0.0.* with five live interfaces. Then the command line at scale:
// `dedar -r` and `dedar -w` of 10,000 and 40,000 devices at no latency, per device
// against each other, and the peak memory of a preset read from them. Then more rings
// than threads: 1,000 rings x 10 units at 20 ms with "max_threads" 254 against one ring
// of the same kind, in the same run (BENCH_ONLY=rings runs that row alone).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "sim/Simulator.h"
#include "tests/support/MemoryConfig.h"
#include "tests/support/SimFleet.h"

using namespace dedar;
using namespace std::chrono_literals;

namespace {

const int kRings = getenv("BENCH_RINGS") ? atoi(getenv("BENCH_RINGS")) : 50;
constexpr int kUnits = 20, kLatencyMs = 2, kLargeSite = 200;
constexpr double kScanQuiet = 0.2;

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The client's cores: the first BENCH_CLIENT_CORES (default 1), at most all but one.
unsigned clientCores() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const int wanted = getenv("BENCH_CLIENT_CORES") ? atoi(getenv("BENCH_CLIENT_CORES")) : 1;
  return std::clamp<unsigned>(static_cast<unsigned>(std::max(wanted, 1)), 1, std::max(1u, cores - 1));
}

// Cores first (inclusive) to last (exclusive).
void pinTo(pid_t pid, unsigned first, unsigned last) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (unsigned cpu = first; cpu < last; ++cpu) CPU_SET(cpu, &set);
  sched_setaffinity(pid, sizeof set, &set);
}

// dedar-sim serving a fleet file, from start until destroyed.
class SimProcess {
 public:
  explicit SimProcess(const Json& fleet) {
    char name[] = "/tmp/bench_fleet_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("cannot make the fleet file");
    close(fd);
    path_ = name;
    std::ofstream(path_) << fleet.dump();
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    const bool twoCores = std::thread::hardware_concurrency() >= 2;
    pid_ = fork();
    if (pid_ == 0) {
      // Every core the client leaves, so the figures show the client and not the simulator.
      if (twoCores) pinTo(0, clientCores(), std::thread::hardware_concurrency());
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execl(DEDAR_SIM_PATH, "dedar-sim", path_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    sched_getaffinity(0, sizeof cores_, &cores_);
    if (twoCores) pinTo(0, 0, clientCores());  // this process (and the threads it starts) on its own cores
    FILE* lines = fdopen(out[0], "r");
    char line[256];
    bool ready = false;
    while (!ready && std::fgets(line, sizeof line, lines)) ready = std::string(line) == "READY\n";
    stdout_ = lines;
    if (!ready) throw std::runtime_error("dedar-sim did not start (" DEDAR_SIM_PATH ")");
  }
  ~SimProcess() {
    sched_setaffinity(0, sizeof cores_, &cores_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    if (stdout_) std::fclose(stdout_);
    std::remove(path_.c_str());
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

 private:
  std::string path_;
  pid_t pid_ = -1;
  FILE* stdout_ = nullptr;
  cpu_set_t cores_{};  // this process's cores before the pinning
};

struct Phase {
  double seconds;
  double cpu;
};

template <class Work>
Phase measure(Work work) {
  const double cpu = cpuSeconds();
  const auto started = std::chrono::steady_clock::now();
  work();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), cpuSeconds() - cpu};
}

struct Site {
  int rings = kRings;
  int units = kUnits;
  int latencyMs = kLatencyMs;
  int maxThreads = 52;
  // The interface address of a ring, counted from 0.
  std::string (*ip)(int ring) = [](int ring) { return "127.0.2." + std::to_string(ring + 1); };
};

struct SiteTimes {
  Phase identification{};
  Phase read{};
  Phase write{};
};

// rings x units in a dedar-sim process; identification always, the read and write
// when asked. The bounds count the waves in which "max_threads" workers take the rings.
SiteTimes fleetRun(const Site& shape, bool readAndWrite) {
  const int rings = shape.rings, maxThreads = shape.maxThreads, unitCount = shape.units, latencyMs = shape.latencyMs;
  SiteTimes times;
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
  SimProcess simulator(Json{{"interfaces", interfaces}});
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
  double bound = waves * (kScanQuiet + unitCount * latencyMs / 1000.0);
  std::printf("identification (%s): %zu devices in %.3f s; ring-serial bound %.3f s; ratio %.2f; client CPU %.2f s (%s)\n",
              site.c_str(), manager.devices().size(), phase.seconds, bound, phase.seconds / bound, phase.cpu,
              manager.progress()->isDone() ? "done" : "NOT done");
  times.identification = phase;
  if (!readAndWrite) return times;

  // "Basic Settings 1" lies in the settings group: one group read (two layers, so two
  // exchanges) per unit.
  const auto preset = *Presets(config).getPreset("Basic Settings 1");
  MultiReadWrite reader(&config, manager.devices());
  std::optional<MultiResult> values;
  phase = measure([&] { values = reader.readAll(preset); });
  bound = waves * unitCount * 2 * latencyMs / 1000.0;
  std::printf("fleet read (%s): %zu registers x %zu devices in %.3f s; ring-serial bound %.3f s; ratio %.2f; client CPU "
              "%.2f s (%s)\n",
              site.c_str(), preset.size(), values ? values->size() : 0, phase.seconds, bound, phase.seconds / bound,
              phase.cpu, reader.progress()->isDone() ? "done" : "NOT done");
  times.read = phase;

  MultiReadWrite writer(&config, manager.devices());
  MultiResult written;
  phase = measure([&] { written = writer.writeSingle("stdvnm", Value("Bench")); });
  bound = waves * unitCount * latencyMs / 1000.0;
  size_t confirmed = 0;
  for (const auto& [uid, entry] : written) confirmed += entry.data == true ? 1 : 0;
  std::printf("fleet write (%s): 1 register to %zu devices (%zu confirmed) in %.3f s; ring-serial bound %.3f s; ratio "
              "%.2f; client CPU %.2f s\n",
              site.c_str(), written.size(), confirmed, phase.seconds, bound, phase.seconds / bound, phase.cpu);
  times.write = phase;
  return times;
}

// More rings than threads: a site's time should be its slowest ring's, whatever the
// number of rings, with the workers the settings allow (goal: within 1.2 x one ring).
void moreRingsThanThreads() {
  raiseOpenFileLimit();  // each ring holds its connections, the simulator its own
  Site one{1, 10, 20, 254, [](int ring) { return "127.7.0." + std::to_string(ring + 1); }};
  Site site = one;
  site.rings = getenv("BENCH_RINGS") ? atoi(getenv("BENCH_RINGS")) : 1000;
  site.ip = [](int ring) { return "127.7." + std::to_string(ring / 250) + "." + std::to_string(ring % 250 + 1); };
  const SiteTimes alone = fleetRun(one, true);
  const SiteTimes many = fleetRun(site, true);
  auto row = [&](const char* what, const Phase& a, const Phase& b) {
    std::printf("%d rings x 10 units at 20 ms, max_threads 254, client on %u core(s), %s: %.3f s, one ring %.3f s; "
                "ratio %.2f (goal within 1.2); client CPU %.2f s\n",
                site.rings, clientCores(), what, b.seconds, a.seconds, b.seconds / a.seconds, b.cpu);
  };
  row("identification", alone.identification, many.identification);
  row("fleet read", alone.read, many.read);
  row("fleet write", alone.write, many.write);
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
CliTimes cliAtScale(int rings) {
  const uint16_t port = testing_support::freeLoopbackPort();
  Json interfaces = Json::array();
  Json targets = Json::object();
  for (int ring = 0; ring < rings; ++ring) {
    const std::string ip = "127.3." + std::to_string(ring / 250) + "." + std::to_string(ring % 250 + 1);
    Json units = Json::array();
    for (int unit = 1; unit <= kUnits; ++unit) {
      units.push_back(Json{{"address", unit},
                           {"hwid", std::to_string(ring) + "-" + std::to_string(unit) + "-7"},
                           {"idspdt", 2},
                           {"idfwvs", 264}});
    }
    interfaces.push_back(Json{{"ip", ip}, {"ipapi_port", port}, {"ipapi_key", testing_support::kTestKey}, {"ring", units}});
    targets[ip] = Json{{"ipapi_key", testing_support::kTestKey}, {"dontUse", Json::array({"WEBAPI"})}};
  }
  SimProcess simulator(Json{{"interfaces", interfaces}});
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
  const int small = 10000 / kUnits, large = 40000 / kUnits;
  const CliTimes base = cliAtScale(small);
  const CliTimes big = cliAtScale(large);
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
    if (only == "rings") moreRingsThanThreads();
    return 0;
  }
  fleetRun({}, true);
  fleetRun({1}, true);
  // A large site: with the default 52 workers the rings go in waves of 52.
  fleetRun({kLargeSite}, true);
  fleetRun({kLargeSite, kUnits, kLatencyMs, 256}, true);
  subnetScan();
  cliGrowth();
  moreRingsThanThreads();
  return 0;
}
