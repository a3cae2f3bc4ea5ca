// The scan dialog's probe engine on a /24 where no address answers: 254 addresses with
// both protocols. Silent hosts (every connect waits for the timeout) need a private
// network namespace, which only root can make: there an nftables rule drops whatever
// is sent to 127.0.9.0/24. The scan must end within 1.05 x ceil(probes / connections)
// x timeout, and a cancel must end it within 0.5 s. Without the namespace only the
// refusing case is measured (plain loopback refuses at once). The refusing scan runs
// first and so also pays Qt's one-time network set-up (its bearer plugins), some tens of
// milliseconds in the first scan of a process.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "app/scan/PDUScanner.h"
#include "app/scan/ScanTargets.h"

using namespace tkmt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTimeout = 1s;
const char* const kSilentRange = "127.0.9.0/24";
const char* const kRefusingRange = "127.0.10.0/24";

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Why the namespace could not be made, or empty when it was.
std::string enterSilentNamespace() {
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = ioctl(fd, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &lo) == 0);
  close(fd);
  if (!up) return std::string("bringing lo up: ") + std::strerror(errno);
  FILE* nft = popen("nft -f - 2>&1", "w");
  if (!nft) return "nft cannot be run";
  std::fprintf(nft,
               "table inet scanbench {\n"
               "  chain input { type filter hook input priority 0; policy accept; ip daddr %s drop; }\n"
               "}\n",
               kSilentRange);
  const int status = pclose(nft);
  if (status != 0) return "nft failed (is the nftables package installed?)";
  return {};
}

std::vector<ProbeTarget> targetsFor(const char* range) {
  std::vector<ProbeTarget> targets;
  const QStringList addresses = resolve_ip_targets(range);
  for (ScanProtocol protocol : {ScanProtocol::WEBAPI, ScanProtocol::IPAPI}) {
    for (const QString& address : addresses) targets.push_back({protocol, address});
  }
  return targets;
}

ScanCredentials bothProtocols() {
  ScanCredentials credentials;
  credentials.webapi = WebapiScanCredentials{"admin", "bench-password", 80};
  credentials.ipapiKey = QString("0000000000000000");
  return credentials;
}

// One whole scan; prints its time against the bound and says whether it held.
bool wholeScan(const char* range, int connections, bool silent) {
  const auto targets = targetsFor(range);
  PDUScanner scanner(targets, bothProtocols(), connections, kTimeout);
  const auto started = Clock::now();
  scanner.start();
  scanner.wait();
  const double seconds = secondsSince(started);
  const double rounds = std::ceil(static_cast<double>(targets.size()) / connections);
  const double bound = 1.05 * rounds * std::chrono::duration<double>(kTimeout).count();
  // Hosts that answer early make the bound meaningless.
  const bool reallySilent = !silent || seconds >= rounds * std::chrono::duration<double>(kTimeout).count();
  std::printf("%s %s: %zu probes, %d connections, timeout %.0f s: %.3f s; bound %.3f s; ratio %.3f; %zu answers (%s)\n",
              silent ? "silent" : "refusing", range, targets.size(), connections,
              std::chrono::duration<double>(kTimeout).count(), seconds, bound, seconds / bound,
              scanner.results().size(),
              !reallySilent      ? "NOT SILENT"
              : seconds <= bound ? "within bound"
                                 : "OVER BOUND");
  return seconds <= bound && reallySilent;
}

// Cancels a scan of silent hosts once its first probes are in flight.
bool cancelledScan(int connections) {
  PDUScanner scanner(targetsFor(kSilentRange), bothProtocols(), connections, 30s);
  scanner.start();
  std::this_thread::sleep_for(300ms);
  const auto cancelled = Clock::now();
  scanner.cancel();
  scanner.wait();
  const double seconds = secondsSince(cancelled);
  std::printf("cancel with %d probes in flight: ended in %.3f s; bound 0.500 s; ratio %.3f; %zu results (%s)\n",
              connections, seconds, seconds / 0.5, scanner.results().size(),
              seconds <= 0.5 && scanner.results().empty() ? "within bound" : "OVER BOUND");
  return seconds <= 0.5;
}

}  // namespace

int main(int argc, char** argv) {
  // Before Qt starts any thread: a thread keeps the namespace it was started in.
  const std::string noNamespace = enterSilentNamespace();
  QCoreApplication app(argc, argv);
  // The machine may be shared: the load says how much CPU the scan's threads could get.
  if (FILE* load = std::fopen("/proc/loadavg", "r")) {
    double average = 0;
    if (std::fscanf(load, "%lf", &average) == 1)
      std::printf("load average %.2f on %u cores\n", average, std::thread::hardware_concurrency());
    std::fclose(load);
  }
  const int connections = scanConnections(MAX_CONNECTIONS());
  bool held = wholeScan(kRefusingRange, connections, false);
  if (!noNamespace.empty()) {
    std::printf("no private network namespace (%s); silent hosts not measured, run as root for them\n",
                noNamespace.c_str());
    return held ? 0 : 1;
  }
  held = wholeScan(kSilentRange, connections, true) && held;
  held = wholeScan(kSilentRange, 64, true) && held;
  held = cancelledScan(connections) && held;
  return held ? 0 : 1;
}
