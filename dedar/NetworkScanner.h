#pragma once
// Finds devices in one IPv4 subnet ("10.1.2.*", the "*" in any part) or checks one
// address: probes the WEBAPI login endpoint and an IPAPI connection with the
// factory-default key, and lists the addresses that answered.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dedar/Clock.h"
#include "dedar/ConfigProvider.h"
#include "dedar/ConnectionParams.h"
#include "dedar/ProgressManager.h"

namespace dedar {

class NetworkScanner {
 public:
  NetworkScanner(const ConfigProvider* dedar, std::string input, int httpPort, std::string webapiUser,
                 std::vector<Protocol> dontUse = {}, Clock& clock = Clock::system());
  ~NetworkScanner();

  // A wildcard returns at once (the workers run on); a single address after its probe.
  void startScan();
  void abortScan();
  // Found addresses in order of discovery; nullopt when the input was refused.
  std::optional<std::vector<std::string>> getResult() const;

  bool inputAccepted() const { return inputAccepted_; }
  const std::optional<std::string>& mode() const { return mode_; }
  int threads() const { return threads_; }
  // The target entry's WEBAPI port; the probes themselves use the standard ports.
  int httpPort() const { return httpPort_; }
  const std::shared_ptr<ProgressManager>& progress() const { return progress_; }

 private:
  void worker();
  void probe(const std::string& address);
  void probeIpapi(const std::string& address);
  void probeWebapi(const std::string& address);
  void found(const std::string& address);
  bool isFound(const std::string& address) const;
  bool uses(Protocol protocol) const;

  const ConfigProvider* dedar_;
  Clock& clock_;
  std::string input_;
  int httpPort_;
  std::string webapiUser_;
  std::vector<Protocol> dontUse_;
  bool inputAccepted_ = false;
  std::optional<std::string> mode_;
  int threads_ = 26;
  std::shared_ptr<ProgressManager> progress_;
  std::atomic<bool> stopping_{false};  // the scanner is being destroyed
  mutable std::mutex mutex_;  // result and queue
  std::optional<std::vector<std::string>> result_;
  std::deque<std::string> queue_;
};

// How the subnet targets ("10.1.2.*") of a targets map are scanned.
struct SubnetRules {
  // A subnet the scanner refuses ends the scanning (the command line), or is passed over
  // (the window).
  bool stopAtRefusedSubnet = false;
  // A subnet where nothing answered is left out (the window), or stays a target, whose
  // identification then fails (the command line).
  bool dropSilentSubnets = false;
};

// Scans the subnet targets in order, each with its entry's WEBAPI port and user, and puts
// the addresses that answered in their place (with the subnet's parameters). The caller
// waits for each scan its own way: the command line blocks, the window watches.
class SubnetExpansion {
 public:
  SubnetExpansion(const ConfigProvider* provider, TargetMap targets, SubnetRules rules);
  // The next subnet's scan, started; nullptr once every subnet is done.
  std::shared_ptr<NetworkScanner> startNext();
  // The subnet of the scan startNext gave last.
  const std::string& subnet() const { return subnet_; }
  // Takes the addresses of the scan startNext gave last, once it is done.
  void takeResult(const NetworkScanner& scanner);
  // The targets with the subnets replaced by the addresses that answered.
  TargetMap finish();
  bool hasSubnets() const { return !subnets_.empty(); }

 private:
  const ConfigProvider* provider_;
  TargetMap targets_;
  SubnetRules rules_;
  std::vector<std::pair<std::string, ConnectionParams>> subnets_;
  size_t next_ = 0;
  std::string subnet_;
  std::vector<std::string> found_;
};

// Expands the subnet targets in place, waiting for each scan with wait (false: aborted or
// failed). False, with the targets as they were, when a scan was aborted or failed.
bool expandSubnets(const ConfigProvider* provider, TargetMap& targets, const SubnetRules& rules,
                   const std::function<bool(const std::string& subnet, NetworkScanner& scanner)>& wait);

}  // namespace dedar
