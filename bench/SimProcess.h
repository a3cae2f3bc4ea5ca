#pragma once
// dedar-sim as a process of its own, serving a fleet file, so a benchmark's figures show
// the client and not the simulator. With BENCH_SIM_CPUS=C,D it runs on those cores and
// the benchmark stays on the ones it was given (taskset); without, on two cores or more,
// the simulator takes core 1 and the benchmark core 0.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "dedar/Json.h"

namespace bench {

using dedar::Json;

inline void pinTo(pid_t pid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(pid, sizeof set, &set);
}

// BENCH_SIM_CPUS=C,D puts dedar-sim on those cores and leaves this process on the ones
// it was given (taskset -c A,B bench_fleet): the client measured on two cores of its own.
inline bool pinSimTo(const char* cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const char* at = cpus; *at;) {
    char* end = nullptr;
    const long cpu = std::strtol(at, &end, 10);
    if (end == at) break;
    CPU_SET(static_cast<int>(cpu), &set);
    at = *end == ',' ? end + 1 : end;
  }
  return CPU_COUNT(&set) > 0 && sched_setaffinity(0, sizeof set, &set) == 0;
}

// dedar-sim serving a fleet file, from start until destroyed.
class SimProcess {
 public:
  SimProcess(const Json& fleet, const char* simPath) : simPath_(simPath) {
    char name[] = "/tmp/bench_fleet_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("cannot make the fleet file");
    close(fd);
    path_ = name;
    std::ofstream(path_) << fleet.dump();
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    const char* simCpus = getenv("BENCH_SIM_CPUS");
    const bool twoCores = !simCpus && std::thread::hardware_concurrency() >= 2;
    pid_ = fork();
    if (pid_ == 0) {
      if (simCpus) pinSimTo(simCpus);
      if (twoCores) pinTo(0, 1);
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execl(simPath_, "dedar-sim", path_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    sched_getaffinity(0, sizeof cores_, &cores_);
    if (twoCores) pinTo(0, 0);  // this process (and the threads it starts) on the other core
    FILE* lines = fdopen(out[0], "r");
    char line[256];
    bool ready = false;
    while (!ready && std::fgets(line, sizeof line, lines)) ready = std::string(line) == "READY\n";
    stdout_ = lines;
    if (!ready) throw std::runtime_error(std::string("dedar-sim did not start (") + simPath_ + ")");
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
  const char* simPath_;
  std::string path_;
  pid_t pid_ = -1;
  FILE* stdout_ = nullptr;
  cpu_set_t cores_{};  // this process's cores before the pinning
};

}  // namespace bench
