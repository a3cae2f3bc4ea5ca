#include "dedar/NetworkScanner.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "dedar/Helper.h"
#include "dedar/communication/IPAPIProtocol.h"
#include "dedar/communication/WEBAPIProtocol.h"

namespace dedar {

using namespace std::chrono_literals;

NetworkScanner::NetworkScanner(const ConfigProvider* dedar, std::string input, int httpPort, std::string webapiUser,
                               std::vector<Protocol> dontUse, Clock& clock)
    : dedar_(dedar),
      clock_(clock),
      input_(std::move(input)),
      httpPort_(httpPort),
      webapiUser_(std::move(webapiUser)),
      dontUse_(std::move(dontUse)),
      progress_(Helper::createProgressManager(const_cast<ConfigProvider*>(dedar), "NetworkScanner")) {
  std::string skipped;
  for (Protocol protocol : dontUse_) skipped += std::string(" ") + protocolName(protocol);
  spdlog::debug("The following protocols will be skipped due to invalid connection parameters:{}", skipped);
  if (dedar_) threads_ = static_cast<int>(std::max<int64_t>(1, dedar_->getInt("max_threads") / 2));
  if (std::count(input_.begin(), input_.end(), '*') <= 1) {
    std::string probe = input_;
    std::replace(probe.begin(), probe.end(), '*', '0');
    mode_ = Helper::parseIP(probe);
    inputAccepted_ = mode_.has_value();
  }
  spdlog::debug("Received {} address", mode_.value_or("None"));
}

NetworkScanner::~NetworkScanner() {
  // Stop the workers without touching the progress, so a finished scan stays done (a
  // parent task counts on its children being done); only an unfinished one is aborted.
  // Whether it was unfinished is decided now: probes already under way may still reach
  // the target while they are joined.
  const bool unfinished = progress_->isRunning();
  stopping_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
  }
  // The threads use this object's members, so they must end before those are destroyed. Protocol
  // threads that a worker adds while it is being joined are picked up too, as the list is checked
  // again after each join.
  progress_->closeThreads();
  if (unfinished) progress_->abort();
}

bool NetworkScanner::uses(Protocol protocol) const {
  return std::find(dontUse_.begin(), dontUse_.end(), protocol) == dontUse_.end();
}

void NetworkScanner::startScan() {
  progress_->reset();
  if (!inputAccepted_) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      result_.reset();
    }
    progress_->abort();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The list has to exist before the first probe, because found() drops addresses while result_
    // is empty.
    result_ = std::vector<std::string>{};
  }
  const auto star = input_.find('*');
  if (star == std::string::npos) {
    progress_->setTarget(1);
    probe(input_);
    if (progress_->isRunning()) progress_->addProgress(1);
    return;
  }
  if (mode_ != "IPv4") {
    // A target of 0 goes straight to the end state, so the scan is done with an empty list.
    progress_->setTarget(0);  // nothing to scan
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int n = 0; n < 255; ++n) queue_.push_back(input_.substr(0, star) + std::to_string(n) + input_.substr(star + 1));
  }
  // The target starts the run state, and a worker leaves at once if the task is not running or the
  // queue is empty, so both are set up before the first thread.
  progress_->setTarget(255);
  spdlog::debug("Starting {} threads for scanning of {} subnet", threads_, *mode_);
  for (int n = 0; n < threads_; ++n) {
    // A failed start has already put the task in its error state, which also makes the workers
    // started earlier stop.
    if (!progress_->startThread([this] { worker(); })) break;
  }
}

// Returns without joining: probes already under way go on and may still add an address to the
// result.
void NetworkScanner::abortScan() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.clear();
  }
  progress_->abort();
}

std::optional<std::vector<std::string>> NetworkScanner::getResult() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return result_;
}

void NetworkScanner::worker() {
  while (progress_->isRunning() && !stopping_) {
    std::string address;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) return;
      address = std::move(queue_.front());
      queue_.pop_front();
    }
    probe(address);
    if (!progress_->isAborted()) progress_->addProgress(1);
  }
}

void NetworkScanner::probe(const std::string& address) {
  if (progress_->isAborted() || progress_->isError() || stopping_) return;
  auto running = std::make_shared<std::atomic<int>>(0);
  auto start = [&](void (NetworkScanner::*probeOf)(const std::string&)) {
    ++*running;
    for (;;) {
      try {
        progress_->addThreadWatch(std::thread([this, probeOf, address, running] {
          (this->*probeOf)(address);
          --*running;
        }));
        return;
      } catch (const std::system_error& error) {
        if (!progress_->isRunning() || stopping_) {
          --*running;
          return;
        }
        spdlog::warn("Too many open sockets, retry in one second... {}", error.what());
        clock_.sleep(1s);
      }
    }
  };
  if (uses(Protocol::WEBAPI)) start(&NetworkScanner::probeWebapi);
  if (uses(Protocol::IPAPI)) start(&NetworkScanner::probeIpapi);
  while (!isFound(address) && *running > 0) std::this_thread::sleep_for(100ms);
}

bool NetworkScanner::isFound(const std::string& address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return result_ && std::find(result_->begin(), result_->end(), address) != result_->end();
}

// Both protocols can report the same address; checking and adding under one lock lists it once.
void NetworkScanner::found(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (result_ && std::find(result_->begin(), result_->end(), address) == result_->end()) result_->push_back(address);
}

void NetworkScanner::probeIpapi(const std::string& address) {
  try {
    ConnectionParams params;
    params.ipapi_key = dedar_ ? dedar_->getText("ipapi_factory_key")
                              : optionalDefaults().at("ipapi_factory_key").get<std::string>();
    if (IPAPIProtocol(dedar_, address, params).conn) found(address);
  } catch (const std::exception&) {
    // refused, invalid or silent: not listed
  }
}

void NetworkScanner::probeWebapi(const std::string& address) {
  const int httpsPort = dedar_ ? static_cast<int>(dedar_->getInt("webapi_https_port")) : 443;
  for (int port : {80, httpsPort}) {
    ConnectionParams params;
    params.webapi_user = webapiUser_;
    params.webapi_port = port;
    try {
      WEBAPIProtocol client(dedar_, address, params, clock_);
      if (client.sync) {
        spdlog::debug("{} WEBAPI connection established", address);
        found(address);
        return;
      }
    } catch (const std::exception&) {
    }
  }
}

SubnetExpansion::SubnetExpansion(const ConfigProvider* provider, TargetMap targets, SubnetRules rules)
    : provider_(provider), targets_(std::move(targets)), rules_(rules) {
  for (const auto& [key, params] : targets_) {
    if (key.find('*') != std::string::npos) subnets_.emplace_back(key, params);
  }
}

std::shared_ptr<NetworkScanner> SubnetExpansion::startNext() {
  for (; next_ < subnets_.size(); ++next_) {
    const auto& [key, params] = subnets_[next_];
    auto scanner = std::make_shared<NetworkScanner>(provider_, key, params.webapi_port, params.webapi_user,
                                                    params.dontUse);
    if (!scanner->inputAccepted()) {
      if (rules_.stopAtRefusedSubnet) {
        next_ = subnets_.size();
        return nullptr;
      }
      continue;
    }
    subnet_ = key;
    ++next_;
    scanner->startScan();
    return scanner;
  }
  return nullptr;
}

void SubnetExpansion::takeResult(const NetworkScanner& scanner) {
  const auto addresses = scanner.getResult().value_or(std::vector<std::string>{});
  std::string list = "[";
  for (const auto& address : addresses) list += (list.size() > 1 ? ", '" : "'") + address + "'";
  spdlog::info("{} -> {}]", subnet_, list);
  found_.insert(found_.end(), addresses.begin(), addresses.end());
}

TargetMap SubnetExpansion::finish() {
  if (subnets_.empty()) return targets_;
  TargetMap targets = targets_;
  Helper::subnetsToIPs(targets, found_);
  if (rules_.dropSilentSubnets) {
    for (const auto& [key, params] : subnets_) targets.erase(key);
  }
  return targets;
}

bool expandSubnets(const ConfigProvider* provider, TargetMap& targets, const SubnetRules& rules,
                   const std::function<bool(const std::string& subnet, NetworkScanner& scanner)>& wait) {
  SubnetExpansion expansion(provider, targets, rules);
  while (auto scanner = expansion.startNext()) {
    if (wait && !wait(expansion.subnet(), *scanner)) return false;
    expansion.takeResult(*scanner);
  }
  targets = expansion.finish();
  return true;
}

}  // namespace dedar
