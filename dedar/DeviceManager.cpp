#include "dedar/DeviceManager.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <utility>

#include "dedar/Files.h"
#include "dedar/Helper.h"
#include "dedar/RingTasks.h"
#include "dedar/tkdm/RegisterHelper.h"

namespace dedar {

namespace {

std::string uidOf(const std::string& ip, uint16_t unit) { return ip + "#" + std::to_string(unit); }

// The register cache as the device file holds it, secrets left out.
Json cacheToJson(const RegisterCache& cache) {
  Json json = Json::object();
  for (const auto& [group, entry] : cache) {
    Json values = Json::object();
    for (const auto& [mnemonic, value] : entry.values) {
      if (!isSecretRegister(mnemonic)) values[mnemonic] = value.toJson();
    }
    // The portal group is stored as bare values, other groups as [time, values]. cacheFromJson
    // expects the same two shapes, so they must change together.
    if (group == "portal") {
      json[group] = values;
    } else {
      json[group] = Json::array({entry.time, values});
    }
  }
  return json;
}

// All or nothing: one value that cannot be read rejects the whole group, and through cacheFromJson
// the whole cache.
std::optional<RegisterValues> valuesFromJson(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  RegisterValues values;
  for (const auto& [mnemonic, item] : json.items()) {
    auto value = Value::fromJson(item);
    if (!value) return std::nullopt;
    values[mnemonic] = std::move(*value);
  }
  return values;
}

std::optional<RegisterCache> cacheFromJson(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  RegisterCache cache;
  for (const auto& [group, entry] : json.items()) {
    if (group == "portal") {
      auto values = valuesFromJson(entry);
      if (!values) return std::nullopt;
      // The file holds no time for this group, so it gets 0.
      cache[group] = CachedGroup{0, std::move(*values)};
    } else {
      if (!entry.is_array() || entry.size() != 2 || !entry[0].is_number()) return std::nullopt;
      auto values = valuesFromJson(entry[1]);
      if (!values) return std::nullopt;
      cache[group] = CachedGroup{entry[0].get<double>(), std::move(*values)};
    }
  }
  return cache;
}

// Null becomes nullopt. A value of the wrong type makes get throw, which runFile catches to skip
// that entry.
template <class T>
std::optional<T> optionalOf(const Json& json) {
  if (json.is_null()) return std::nullopt;
  return json.get<T>();
}

}  // namespace

// Groups by IP, keeping the order in which addresses first appear and the device order within
// each. Devices A#0, B#0, A#1 give [[A#0, A#1], [B#0]]. Null pointers are dropped.
std::vector<std::vector<DevicePtr>> bundleDevicesByCommunicator(const std::vector<DevicePtr>& devices) {
  std::vector<std::vector<DevicePtr>> bundles;
  OrderedMap<size_t> positions;
  for (const auto& device : devices) {
    if (!device) continue;
    auto found = positions.find(device->ip());
    if (found == positions.end()) {
      // The size before the push is the index the new bundle is about to get.
      positions[device->ip()] = bundles.size();
      bundles.push_back({device});
    } else {
      bundles[found->second].push_back(device);
    }
  }
  return bundles;
}

// The std::map orders interfaces by IP as text, so an address ending in .10 comes before the same
// one ending in .2. Within an interface, devices go by unit address, a missing one counting as 0,
// and the stable sort keeps equal ones in list order.
InterfaceMap generateInterfaceDict(const std::vector<DevicePtr>& devices) {
  std::map<std::string, std::vector<DevicePtr>> byIp;
  for (const auto& device : devices) {
    if (device) byIp[device->ip()].push_back(device);
  }
  InterfaceMap map;
  for (auto& [ip, list] : byIp) {
    std::stable_sort(list.begin(), list.end(), [](const DevicePtr& a, const DevicePtr& b) {
      return a->unitAddress().value_or(0) < b->unitAddress().value_or(0);
    });
    InterfaceDevices entry;
    for (const auto& device : list) entry.devices.push_back({device});
    map[ip] = std::move(entry);
  }
  return map;
}

Json serializeDevices(const std::vector<DevicePtr>& devices) {
  Json bundles = Json::array();
  for (const auto& bundle : bundleDevicesByCommunicator(devices)) {
    Json entries = Json::array();
    for (const auto& device : bundle) {
      auto mode = device->devType() == "portal" ? std::nullopt : device->readValue("ethmod");
      auto chip = device->devType() == "portal" ? std::nullopt : device->readValue("idchip");
      auto unit = device->unitAddress();
      auto first = device->firstInRing();
      auto status = device->ringStatus();
      // runFile reads these eight fields by position: class name, IP, unit, "ethmod" value,
      // first-in-ring flag, ring status, "idchip" value, cache. Moving or inserting one breaks the
      // loading of files already saved, unless the compat number changes too.
      entries.push_back(Json::array({device->className(), device->ip(), unit ? Json(*unit) : Json(nullptr),
                                     mode ? mode->toJson() : Json(nullptr), first ? Json(*first) : Json(nullptr),
                                     status ? Json(*status) : Json(nullptr), chip ? chip->toJson() : Json(nullptr),
                                     cacheToJson(device->cache())}));
    }
    bundles.push_back(entries);
  }
  return bundles;
}

DeviceManager::DeviceManager(const ConfigProvider* dedar, Clock& clock) : dedar_(dedar), clock_(clock) {
  beginLoad();  // a progress to poll before the first load
}

// Loader threads hold a raw "this", so they must have ended before the members are destroyed.
DeviceManager::~DeviceManager() {
  abort();
  joinEndedLoads(true);
}

// The new load gets its own progress and launcher before it becomes visible as current_. The
// previous one is aborted after mutex_ is released, unless it has finished or failed. Its thread
// may run on for a while, which is why the run functions check isCurrent before they publish
// anything.
DeviceManager::LoadPtr DeviceManager::beginLoad() {
  auto load = std::make_shared<Load>();
  load->progress = Helper::createProgressManager(const_cast<ConfigProvider*>(dedar_), "DeviceManager", "run", "done",
                                                 "abort", "error", true);
  load->progress->setThreadLauncher(launcher_);
  LoadPtr previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::exchange(current_, load);
  }
  if (previous && !previous->progress->isDone() && !previous->progress->isError()) previous->progress->abort();
  // With false this joins just the loaders that have already ended, so starting a new load does
  // not wait for the old one.
  joinEndedLoads(false);
  return load;
}

// Reads current_ without locking; the caller must hold mutex_, and must keep it while acting on
// the answer.
bool DeviceManager::isCurrent(const LoadPtr& load) const { return current_ == load; }

// A launcher that throws is reported through the load's progress, not to the caller. The load
// enters loads_ after its thread has started; a thread that is already done by then is still found
// later through loaderDone.
void DeviceManager::startLoad(const LoadPtr& load, std::function<void()> work) {
  try {
    load->loader = launcher_([this, load, work = std::move(work)] { runLoad(load, work); });
  } catch (const std::exception& error) {
    load->progress->fail(std::string("could not start the loader thread: ") + error.what());
    return;
  }
  std::lock_guard<std::mutex> lock(loadsMutex_);
  loads_.push_back(load);
}

// Exceptions must stop here, since one leaving a thread function ends the process. The flag is set
// last, so a join that waits for it has almost nothing left to wait for.
void DeviceManager::runLoad(LoadPtr load, const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& error) {
    load->progress->fail(error.what());
  }
  load->loaderDone = true;
}

// Moves the loads to join behind those to keep, takes them off the list under the lock, and joins
// them outside it. For A running, B done and C running, false joins B and keeps A and C; true also
// waits for the running ones.
void DeviceManager::joinEndedLoads(bool all) {
  std::vector<LoadPtr> ended;
  {
    std::lock_guard<std::mutex> lock(loadsMutex_);
    auto keep = std::stable_partition(loads_.begin(), loads_.end(),
                                      [all](const LoadPtr& load) { return !all && !load->loaderDone; });
    ended.assign(keep, loads_.end());
    loads_.erase(keep, loads_.end());
  }
  for (const auto& load : ended) {
    if (load->loader.joinable()) load->loader.join();
  }
}

void DeviceManager::reset() {
  // A running load is aborted and superseded rather than waited for: its workers may sit
  // in a connect or a ring scan, and what they still find no longer reaches the lists.
  beginLoad();
  std::lock_guard<std::mutex> lock(mutex_);
  unknownDevices_.clear();
  devices_.clear();
  updatedDevices_ = 0;
  result_.reset();
}

void DeviceManager::clearUnknownDevices() {
  std::lock_guard<std::mutex> lock(mutex_);
  unknownDevices_.clear();
}

void DeviceManager::clearUpdatedDevices() {
  std::lock_guard<std::mutex> lock(mutex_);
  updatedDevices_ = 0;
}

void DeviceManager::abort() {
  // Works on its own shared pointer, so the progress stays alive even if another thread makes a
  // new load current meanwhile.
  auto progress = this->progress();
  if (!progress->isAborted() && !progress->isError()) {
    spdlog::debug("Aborting DeviceManager");
    progress->abort();
  } else {
    spdlog::debug("Could not abort DeviceManager: not running");
  }
  // Runs on both branches, so the threads are closed even when the load had already been aborted
  // or had failed.
  progress->closeThreads();
}

std::shared_ptr<ProgressManager> DeviceManager::progress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_->progress;
}

// Stored for the loader threads and for the progress of later loads, and also passed to the
// current progress, which was created earlier.
void DeviceManager::setThreadLauncher(ProgressManager::ThreadLauncher launcher) {
  launcher_ = launcher;
  progress()->setThreadLauncher(std::move(launcher));
}

std::vector<DevicePtr> DeviceManager::devices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_.list();
}

std::vector<std::pair<std::string, uint16_t>> DeviceManager::unknownDevices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unknownDevices_;
}

int64_t DeviceManager::updatedDevices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return updatedDevices_;
}

std::optional<LoadResult> DeviceManager::result() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return result_;
}

std::vector<InterfaceFailure> DeviceManager::failedInterfaces() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failedInterfaces_;
}

std::vector<MissingUnits> DeviceManager::missingUnits() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return missingUnits_;
}

DevicePtr DeviceManager::getDevice(const std::string& ip, uint16_t unit) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_.find(ip, unit);
}

void DeviceManager::startLoadInterfaces(const TargetMap& targets) {
  spdlog::debug("Starting IP identification for {} targets", targets.size());
  auto load = beginLoad();
  // The targets are captured by value, because the caller's map may be gone before the thread
  // runs.
  startLoad(load, [this, load, targets] { runInterfaces(load, targets); });
}

// Runs the same steps on the calling thread and returns when they are done; exceptions reach the
// caller here.
void DeviceManager::loadInterfaces(const TargetMap& targets) { runInterfaces(beginLoad(), targets); }

void DeviceManager::runInterfaces(const LoadPtr& load, const TargetMap& targets) {
  const auto& progress = load->progress;
  size_t before;
  {
    // Under the lock that makes a load current: a load superseded before it began
    // must not start running after its abort.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isCurrent(load)) return progress->abort();
    for (const auto& [key, params] : targets) load->targets.emplace_back(key, params);
    before = devices_.size();
    progress->setTarget(static_cast<int64_t>(targets.size()));
  }
  if (targets.empty()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (isCurrent(load)) {
        result_ = LoadResult{};
        failedInterfaces_.clear();
        missingUnits_.clear();
      }
    }
    progress->forceFinish();
    return;
  }
  const auto plan = planRingWorkers(dedar_, targets.size());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    load->identifyWorkerLimit = std::max<int64_t>(1, plan.tasks);
  }
  startRingWorkers(*progress, plan, [this, load] { scanWorker(load); });
  progress->closeThreads();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (isCurrent(load)) {
      result_ = LoadResult{static_cast<int64_t>(devices_.size()) - static_cast<int64_t>(before), updatedDevices_,
                           false, load->renumber};
      failedInterfaces_ = load->failed;
      missingUnits_ = load->missing;
    }
  }
  progress->finish();
}

void DeviceManager::scanWorker(const LoadPtr& load) {
  for (;;) {
    std::pair<std::string, ConnectionParams> target;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!load->progress->isRunning()) {
        load->targets.clear();  // aborted: the other workers stop too
        return;
      }
      if (load->targets.empty()) return;
      target = std::move(load->targets.front());
      load->targets.pop_front();
    }
    spdlog::debug("Evaluating {}", target.first);
    try {
      evaluate(load, target.first, target.second);
    } catch (const std::exception& error) {
      // This target stays uncounted, so the load ends in the error state.
      spdlog::warn("Could not evaluate {}: {}", target.first, error.what());
      markSilent(target.first.substr(0, target.first.find('#')));
      return;
    }
  }
}

void DeviceManager::evaluate(const LoadPtr& load, const std::string& key, const ConnectionParams& params) {
  const auto& progress = load->progress;
  const auto hash = key.find('#');
  const std::string ip = key.substr(0, hash);
  auto interface = std::make_shared<AbstractDevice>(dedar_, ip, std::nullopt, params, nullptr, std::nullopt, clock_);
  const auto communicator = interface->communicator();
  ScanList units;
  if (hash != std::string::npos) {
    auto unit = parseWholeText(key.substr(hash + 1));
    if (!unit || !isValidUnitAddress(Value(*unit))) throw std::invalid_argument("invalid unit address in " + key);
    units.push_back(ScanEntry::unitAt(static_cast<uint16_t>(*unit)));
  }
  if (!communicator->hasProtocol()) {
    recordProtocolFailures(load, key, *communicator);
    if (progress->isRunning()) markSilent(ip);
    return progress->addProgress(1);  // nothing behind it can answer
  }
  if (hash == std::string::npos) {
    auto ring = scanRing(load, key, *communicator);
    if (!ring) {
      if (progress->isRunning()) markSilent(ip);
      return progress->addProgress(1);
    }
    units = std::move(*ring);
    // An empty ring whose protocols refused us (a login refused during the scan) says why.
    if (units.empty()) recordProtocolFailures(load, key, *communicator);
  }
  if (units.empty() && hash == std::string::npos && progress->isRunning()) markSilent(ip);
  if (!units.empty()) {
    if (!progress->growTarget(static_cast<int64_t>(units.size()))) return;  // aborted meanwhile
    spdlog::debug("Scan result at {}:{}", ip, units.size());
  }
  for (size_t n = 0; n < units.size() && progress->isRunning(); ++n) {
    const ScanEntry& entry = units[n];
    if (entry.kind == ScanEntry::Kind::Portal) {
      bool known;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        known = devices_.hasPortal(ip);
      }
      if (!known) {
        auto portal = std::make_shared<Portal>(dedar_, ip, 0, std::nullopt, interface->communicator(), std::nullopt,
                                               clock_);
        portal->load(true, std::nullopt, std::nullopt);
        addDevice(load, portal);
      }
      progress->addProgress(1);
    } else if (entry.kind == ScanEntry::Kind::Unit) {
      handToPool(load, interface, entry.unit, n == 0);
    } else {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        load->renumber.emplace_back(key, entry.hardwareId);
      }
      progress->addProgress(1);
    }
  }
  progress->addProgress(1);
}

void DeviceManager::markSilent(const std::string& ip) {
  // The interface stays known with its devices, shown as not answering, until cleared.
  for (const auto& device : devices()) {
    if (device->ip() == ip) device->setAnswering(false);
  }
}

std::optional<ScanList> DeviceManager::scanRing(const LoadPtr& load, const std::string& key,
                                                Communicator& communicator) {
  ScanList units;
  try {
    // An abort ends the ring's quiet period at once.
    units = communicator.scan([&] { return !load->progress->isRunning(); }).value_or(ScanList{});
  } catch (const ScanLimitError& error) {
    recordFailure(load, {key, "scan_too_long", "the ring scan did not end: " + std::string(error.what())});
    return std::nullopt;
  } catch (const std::exception& error) {
    // One ring's broken scan must not cost the other rings their load.
    recordFailure(load, {key, "scan_failed", "the ring scan failed: " + std::string(error.what())});
    return std::nullopt;
  }
  const auto expected = communicator.reportedRingUnits();
  const auto found = std::count_if(units.begin(), units.end(),
                                   [](const ScanEntry& entry) { return entry.kind != ScanEntry::Kind::Portal; });
  if (expected && *expected > found) {
    spdlog::warn("The ring at {} holds {} units by its own count, its scan found {}", key, *expected, found);
    std::lock_guard<std::mutex> lock(mutex_);
    load->missing.push_back({key, *expected, static_cast<int64_t>(found)});
  }
  return units;
}

void DeviceManager::recordProtocolFailures(const LoadPtr& load, const std::string& key,
                                           const Communicator& communicator) {
  if (auto failure = combinedFailure(communicator.protocolFailures()))
    recordFailure(load, {key, failure->reason, failure->message});
}

void DeviceManager::recordFailure(const LoadPtr& load, InterfaceFailure failure) {
  spdlog::warn("No devices from {}: {} ({})", failure.target, failure.message, failure.reason);
  std::lock_guard<std::mutex> lock(mutex_);
  load->failed.push_back(std::move(failure));
}

void DeviceManager::handToPool(const LoadPtr& load, const DevicePtr& interface, uint16_t unit, bool firstInRing) {
  if (!load->progress->isRunning()) return;
  const std::string& ip = interface->ip();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!isCurrent(load)) return;
  // A known device stays in the list, with its data, until its successor takes its
  // place: an abort or a unit that no longer answers never forgets it.
  if (devices_.find(ip, unit)) {
    ++updatedDevices_;
    spdlog::debug("Device {} {} exists, copying cache...", ip, unit);
    load->replacing.insert(uidOf(ip, unit));
  }
  Pool& pool = load->identifyPool[ip];
  pool.interface = interface;
  pool.queue.emplace_back(unit, firstInRing);
  if (pool.workerRunning) return;
  pool.workerRunning = true;  // by a task of its own, or the next one free
  if (load->identifyWorkers >= load->identifyWorkerLimit) {
    load->ringsWaiting.push_back(ip);
    return;
  }
  ++load->identifyWorkers;
  // On the worker that scanned the ring, beside the scans it goes on with.
  if (!startRingTask(*load->progress, [this, load, ip] { identifyWorker(load, ip); })) {
    --load->identifyWorkers;
    pool.workerRunning = false;
  }
}

void DeviceManager::identifyWorker(const LoadPtr& load, std::string ip) {
  std::unique_ptr<IPAPIProtocol::Scoped> connection;  // one for the whole queue of a ring
  for (;;) {
    DevicePtr interface;
    std::pair<uint16_t, bool> next;
    bool nextRing = false;
    {
      // A worker leaves a ring only with its queue empty, under the lock a hand-over
      // takes, so every unit handed over is identified exactly once; then it takes the
      // next waiting ring, or ends.
      std::lock_guard<std::mutex> lock(mutex_);
      Pool* pool = &load->identifyPool[ip];
      const bool running = load->progress->isRunning();
      if (pool->queue.empty() || !running) {
        pool->queue.clear();
        pool->workerRunning = false;
        if (!running) {
          for (const auto& waiting : load->ringsWaiting) {
            load->identifyPool[waiting].queue.clear();
            load->identifyPool[waiting].workerRunning = false;
          }
          load->ringsWaiting.clear();
        }
        if (load->ringsWaiting.empty()) {
          --load->identifyWorkers;
          spdlog::debug("Identify thread {} done", ip);
          return;
        }
        spdlog::debug("Identify thread {} done", ip);
        ip = load->ringsWaiting.front();
        load->ringsWaiting.pop_front();
        pool = &load->identifyPool[ip];
        nextRing = true;
      }
      next = pool->queue.front();
      pool->queue.pop_front();
      interface = pool->interface;
    }
    if (nextRing) connection.reset();  // the last ring's, closed outside the lock
    if (!connection) connection = interface->communicator()->holdIpapiConnection();
    try {
      identify(load, interface, next.first, next.second);
      load->progress->addProgress(1);
    } catch (const std::exception& error) {
      spdlog::warn("Could not identify {} unit {}: {}", ip, next.first, error.what());
    }
  }
}

// Derives the class from "idspdt" and "idfwvs". Types 2 and 3 decide alone; type 1 splits at
// version 200, so 199 is "Tolva" and 200 is "Quarn"; type 0 is "Kelvo" from 200 on. Missing
// registers compare unequal to every number and fall through to nullopt.
std::optional<std::string> DeviceManager::kindOf(const DevicePtr& interface, uint16_t unit,
                                                 const RegisterValues& identification) {
  auto number = [&](const char* mnemonic) -> std::optional<int64_t> {
    auto found = identification.find(mnemonic);
    return found == identification.end() ? std::nullopt : found->second.toWhole();
  };
  const auto type = number("idspdt");
  const auto version = number("idfwvs");
  if (type == 2) return "KelvoPlus";
  if (type == 3) return "TolvaPlus";
  if ((type == 0 || type == 1) && version) {
    if (type == 1) return *version < 200 ? "Tolva" : "Quarn";
    if (*version >= 200) return "Kelvo";
    // Type 0 below version 200 fits two classes, so this is the one case that costs a further read
    // from the device.
    auto configuration = interface->communicator()->read("configuration", Scope::Group, unit);
    if (!configuration) {
      spdlog::debug("Could not read configuration group to determine Tolva/Orvik");
      return std::nullopt;
    }
    auto phases = configuration->count("cfnrph") ? configuration->at("cfnrph").toWhole() : std::nullopt;
    auto outlets = configuration->count("cfnrno") ? configuration->at("cfnrno").toWhole() : std::nullopt;
    // Needs both values: 0 phases with 27 outlets is "Tolva". Anything else, including a missing
    // register, is "Orvik", because an empty optional does not equal a number.
    return phases == 0 && outlets == 27 ? "Tolva" : "Orvik";
  }
  spdlog::debug("Invalid device type: {} firmware version:{}", type ? std::to_string(*type) : "None",
                version ? std::to_string(*version) : "None");
  return std::nullopt;
}

void DeviceManager::identify(const LoadPtr& load, const DevicePtr& interface, uint16_t unit, bool firstInRing) {
  const std::string& ip = interface->ip();
  const auto communicator = interface->communicator();
  const DevicePtr known = getDevice(ip, unit);
  DevicePtr device;
  bool answered = false;
  if (auto identification = communicator->read("identification", Scope::Group, unit)) {
    answered = true;
    if (auto kind = kindOf(interface, unit, *identification)) {
      device = makeDevice(*kind, dedar_, ip, unit, communicator, std::nullopt, clock_);
      device->load(firstInRing, std::nullopt, known ? std::optional<RegisterCache>(known->cache()) : std::nullopt);
      device->storeGroup("identification", std::move(*identification));
    }
  } else if (communicator->ipapi() && communicator->isPortal()) {
    device = std::make_shared<Portal>(dedar_, ip, 0, std::nullopt, communicator, std::nullopt, clock_);
  }
  if (!device) {
    // A known unit that is silent now stays known, shown as not answering.
    if (known && !answered) {
      known->setAnswering(false);
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (isCurrent(load)) unknownDevices_.emplace_back(ip, unit);
    return;
  }
  addDevice(load, device);
}

void DeviceManager::addDevice(const LoadPtr& load, const DevicePtr& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!isCurrent(load)) return;  // a reset or a newer load owns the list now
  const auto unit = device->unitAddress().value_or(0);
  if (auto existing = devices_.find(device->ip(), unit)) {
    if (!load->replacing.erase(uidOf(device->ip(), unit))) {
      spdlog::debug("Error! Device exists already, not possible!");
      return;
    }
    // In its predecessor's place, so rows and positions keep naming the same unit.
    if (auto position = devices_.replace(existing, device)) device->setRingIndex(*position);
    return;
  }
  const size_t position = devices_.size();
  devices_.add(device);
  device->setRingIndex(position);
}

// The settings are read once and applied to a copy of the list, so mutex_ is not held meanwhile.
// Without a configuration nothing changes.
void DeviceManager::applySettingsAllDevices() {
  if (!dedar_) return;
  const double ipapiTimeout = dedar_->getNumber("ipapi_timeout");
  const double ipapiYield = dedar_->getNumber("ipapi_yield");
  const double webapiTimeout = dedar_->getNumber("webapi_timeout");
  const double cacheExpire = dedar_->getNumber("cache_expire");
  for (const auto& device : devices()) {
    // A communicator may lack either protocol, in which case the pointer is null and that part is
    // skipped.
    if (auto ipapi = device->communicator()->ipapi()) {
      ipapi->setTimeout(ipapiTimeout);
      ipapi->yieldTime = ipapiYield;
    }
    if (auto webapi = device->communicator()->webapi()) webapi->setTimeout(webapiTimeout);
    device->setCacheExpire(cacheExpire);
  }
}

bool DeviceManager::saveFile(const std::string& path, const std::string& graphPath) {
  Json header = Json::object();
  header["compat"] = dedar_ ? dedar_->getInt("file_compat_nr") : 6;
  // Stays null when no graph is given or its checksum cannot be computed; the devices are saved
  // all the same, and a later load reports no match.
  header["graph_sum"] = nullptr;
  if (!graphPath.empty()) {
    try {
      header["graph_sum"] = Helper::fileMD5(graphPath);
    } catch (const std::exception&) {
    }
  }
  try {
    writeFileAtomically(path, dumpCompact(Json::array({header, serializeDevices(devices())})));
  } catch (const std::exception& error) {
    spdlog::error("Could not save the device file {}: {}", path, error.what());
    return false;
  }
  return true;
}

void DeviceManager::startLoadFile(const std::string& path, const std::string& graphPath) {
  spdlog::debug("Starting file load from {}, checking for graph at {}", path, graphPath);
  auto load = beginLoad();
  startLoad(load, [this, load, path, graphPath] { runFile(load, path, graphPath); });
}

void DeviceManager::loadFile(const std::string& path, const std::string& graphPath) {
  runFile(beginLoad(), path, graphPath);
}

void DeviceManager::runFile(const LoadPtr& load, const std::string& path, const std::string& graphPath) {
  const auto& progress = load->progress;
  int64_t before;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isCurrent(load)) return progress->abort();
    before = static_cast<int64_t>(devices_.size());
  }
  auto finishAborted = [&](bool matched) {
    progress->abort();
    std::lock_guard<std::mutex> lock(mutex_);
    if (isCurrent(load))
      result_ = LoadResult{static_cast<int64_t>(devices_.size()) - before, updatedDevices_, matched, {}};
  };
  Json file;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    file = Json::parse(in);
  } catch (const std::exception& error) {
    spdlog::debug("Could not load from file: {}", error.what());
  }
  const Json* header = file.is_array() && !file.empty() && file[0].is_object() ? &file[0] : nullptr;
  const Json compat = dedar_ ? Json(dedar_->getInt("file_compat_nr")) : Json(6);
  if (!header || !header->contains("compat") || (*header)["compat"] != compat) {
    spdlog::debug("Incompatible save file");
    return finishAborted(false);
  }
  bool matched = false;
  if (!graphPath.empty()) {
    try {
      const std::string local = Helper::fileMD5(graphPath);
      const Json stored = header->value("graph_sum", Json(nullptr));
      spdlog::debug("MD5 (file - local): {}-{}", stored.is_string() ? stored.get<std::string>() : "None", local);
      matched = stored == Json(local);
    } catch (const std::exception&) {
    }
  }
  const Json bundles = file.size() > 1 && file[1].is_array() ? file[1] : Json::array();
  int64_t total = 0;
  for (const auto& bundle : bundles) total += bundle.is_array() ? static_cast<int64_t>(bundle.size()) : 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isCurrent(load)) return progress->abort();
    progress->setTarget(total);
  }
  spdlog::debug("Loading devices from file");

  std::vector<DevicePtr> loaded;
  for (const auto& bundle : bundles) {
    if (!bundle.is_array()) continue;
    std::shared_ptr<Communicator> communicator;
    for (const auto& entry : bundle) {
      if (progress->isAborted() || progress->isError()) return;
      try {
        if (!entry.is_array() || entry.size() < 8 || !entry[0].is_string() || !entry[1].is_string() ||
            !entry[2].is_number_unsigned() || entry[2].get<uint64_t>() > 65535)
          throw std::invalid_argument("entry");
        auto cache = cacheFromJson(entry[7]);
        if (!cache) throw std::invalid_argument("cache");
        const std::string ip = entry[1].get<std::string>();
        if (!communicator) communicator = std::make_shared<Communicator>(dedar_, ip, std::nullopt,
                                                                          std::vector<Protocol>{}, clock_);
        auto device = makeDevice(entry[0].get<std::string>(), dedar_, ip, entry[2].get<uint16_t>(), communicator,
                                 std::vector<Protocol>{}, clock_);
        if (!device) throw std::invalid_argument("kind");
        device->setCacheExpire(-1);
        device->load(optionalOf<bool>(entry[4]), optionalOf<int64_t>(entry[5]), std::move(*cache));
        device->setRingIndex(loaded.size());
        loaded.push_back(device);
        progress->addProgress(1);
      } catch (const std::exception&) {
        spdlog::debug("File load error, skipping device");
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isCurrent(load)) return;  // a newer load owns the list now
    devices_.assign(loaded);
    result_ = LoadResult{static_cast<int64_t>(devices_.size()) - before, updatedDevices_, matched, {}};
    failedInterfaces_.clear();
    missingUnits_.clear();
  }
  progress->finish();
}

}  // namespace dedar
