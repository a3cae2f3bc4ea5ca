#pragma once
// Turns a target map into identified device objects: sets up each interface's
// protocols, scans its ring, identifies every unit, and keeps the device list for the
// whole run. Also saves and loads that list (with caches) as a device file.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dedar/Clock.h"
#include "dedar/ConfigProvider.h"
#include "dedar/ConnectionParams.h"
#include "dedar/DeviceIndex.h"
#include "dedar/ProgressManager.h"
#include "dedar/devices/AbstractDevice.h"

namespace dedar {

using DevicePtr = std::shared_ptr<AbstractDevice>;

struct LoadResult {
  int64_t added = 0;      // devices after the load minus before
  int64_t updated = 0;    // devices replaced by a re-identification
  bool graphMatched = false;
  std::vector<std::pair<std::string, std::string>> renumber;  // (target key, hardware id)
};

// A target that gave no devices because its interface could not be used: no protocol
// could be set up (the reason of the first in the protocol order, the message naming
// each), or its ring scan failed ("scan_failed", "scan_too_long").
struct InterfaceFailure {
  std::string target;
  std::string reason;
  std::string message;
};

// A ring whose scan found fewer units than the ring's own count says it holds.
struct MissingUnits {
  std::string target;
  int64_t expected = 0;
  int64_t found = 0;
};

// One IP's devices (ordered by unit) with room for what later users attach.
struct InterfaceDevices {
  struct Entry {
    DevicePtr device;
    Json args = Json::object();
  };
  std::vector<Entry> devices;
  Json args = Json::object();
};
using InterfaceMap = OrderedMap<InterfaceDevices>;

// Devices split by IP, in order of each IP's first appearance.
std::vector<std::vector<DevicePtr>> bundleDevicesByCommunicator(const std::vector<DevicePtr>& devices);
// IPs in plain text order, devices by unit address.
InterfaceMap generateInterfaceDict(const std::vector<DevicePtr>& devices);
// The bundles array of the device file.
Json serializeDevices(const std::vector<DevicePtr>& devices);

class DeviceManager {
 public:
  explicit DeviceManager(const ConfigProvider* dedar, Clock& clock = Clock::system());
  ~DeviceManager();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // Forgets every device and list at once; a running load is aborted and ends on its own.
  void reset();
  void clearUnknownDevices();
  void clearUpdatedDevices();
  // Stops a running load and waits for its workers.
  void abort();

  // Return at once. A load still running is aborted and ends on its own; it no longer
  // changes the lists, the result or the new load's progress.
  void startLoadInterfaces(const TargetMap& targets);
  void startLoadFile(const std::string& path, const std::string& graphPath = "");
  // Blocking forms.
  void loadInterfaces(const TargetMap& targets);
  void loadFile(const std::string& path, const std::string& graphPath = "");
  bool saveFile(const std::string& path, const std::string& graphPath = "");

  void applySettingsAllDevices();
  DevicePtr getDevice(const std::string& ip, uint16_t unit) const;

  std::vector<DevicePtr> devices() const;
  std::vector<std::pair<std::string, uint16_t>> unknownDevices() const;
  int64_t updatedDevices() const;
  std::optional<LoadResult> result() const;
  // Of the last interface load, in the order found.
  std::vector<InterfaceFailure> failedInterfaces() const;
  std::vector<MissingUnits> missingUnits() const;
  // The progress of the latest load: each start makes a new one, so read it after starting.
  std::shared_ptr<ProgressManager> progress() const;
  // Tests: how load threads are started.
  void setThreadLauncher(ProgressManager::ThreadLauncher launcher);

 private:
  struct Pool {
    std::shared_ptr<AbstractDevice> interface;
    std::deque<std::pair<uint16_t, bool>> queue;
    bool workerRunning = false;
  };

  // One load's own state, so a load that is still ending never touches the next one's.
  struct Load {
    std::shared_ptr<ProgressManager> progress;
    std::deque<std::pair<std::string, ConnectionParams>> targets;  // guarded by mutex_
    std::map<std::string, Pool> identifyPool;                      // guarded by mutex_
    // Identification workers are bounded like the scan workers: rings whose units wait
    // for a free one, in the order they were handed over (mutex_).
    std::deque<std::string> ringsWaiting;
    int64_t identifyWorkers = 0;      // running; mutex_
    int64_t identifyWorkerLimit = 1;  // rings at once, as the file limit allows
    std::vector<std::pair<std::string, std::string>> renumber;     // guarded by mutex_
    std::vector<InterfaceFailure> failed;                          // guarded by mutex_
    std::vector<MissingUnits> missing;                             // guarded by mutex_
    std::set<std::string> replacing;  // uids of known devices being identified again; mutex_
    std::thread loader;
    std::atomic<bool> loaderDone{false};
  };
  using LoadPtr = std::shared_ptr<Load>;

  // Aborts the current load and makes the next one current.
  LoadPtr beginLoad();
  void runLoad(LoadPtr load, const std::function<void()>& work);
  void startLoad(const LoadPtr& load, std::function<void()> work);
  bool isCurrent(const LoadPtr& load) const;  // caller holds mutex_
  void joinEndedLoads(bool all);
  void runInterfaces(const LoadPtr& load, const TargetMap& targets);
  void runFile(const LoadPtr& load, const std::string& path, const std::string& graphPath);
  void scanWorker(const LoadPtr& load);
  void evaluate(const LoadPtr& load, const std::string& key, const ConnectionParams& params);
  void markSilent(const std::string& ip);
  // The ring behind an interface; nullopt (recorded as a failure) when its scan failed.
  std::optional<ScanList> scanRing(const LoadPtr& load, const std::string& key, Communicator& communicator);
  void recordFailure(const LoadPtr& load, InterfaceFailure failure);
  // Why the interface's protocols cannot serve, when they say.
  void recordProtocolFailures(const LoadPtr& load, const std::string& key, const Communicator& communicator);
  void handToPool(const LoadPtr& load, const DevicePtr& interface, uint16_t unit, bool firstInRing);
  void identifyWorker(const LoadPtr& load, std::string ip);
  void identify(const LoadPtr& load, const DevicePtr& interface, uint16_t unit, bool firstInRing);
  std::optional<std::string> kindOf(const DevicePtr& interface, uint16_t unit, const RegisterValues& identification);
  void addDevice(const LoadPtr& load, const DevicePtr& device);

  const ConfigProvider* dedar_;
  Clock& clock_;
  ProgressManager::ThreadLauncher launcher_ = ProgressManager::defaultLauncher();

  std::mutex loadsMutex_;  // loads_
  std::vector<LoadPtr> loads_;  // loads whose loader thread is not joined yet

  mutable std::mutex mutex_;  // guards everything below and the queues of every load
  LoadPtr current_;
  DeviceIndex devices_;
  std::vector<std::pair<std::string, uint16_t>> unknownDevices_;
  int64_t updatedDevices_ = 0;
  std::optional<LoadResult> result_;
  std::vector<InterfaceFailure> failedInterfaces_;
  std::vector<MissingUnits> missingUnits_;
};

}  // namespace dedar
