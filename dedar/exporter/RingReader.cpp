/*
 * Reads the units of one ring on a worker thread and shares each read among the probes that ask
 * while it runs. begin joins or starts a read, run identifies the ring if that has never succeeded
 * and fills in the readings one by one, and finish turns whatever is there by the deadline into
 * metrics. Unit profiles, failures and identification times stay in the reader under mutex_ and
 * carry over to the next read, while a read's progress sits in the Read under its own mutex. Where
 * both are held, mutex_ is taken first. stop sets a flag that run and identify check between their
 * steps.
 */
#include "dedar/exporter/RingReader.h"

#include <algorithm>

#include "dedar/DeviceManager.h"
#include "dedar/exporter/Log.h"

namespace dedar::exporter {

namespace {

std::string joined(const std::set<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

}  // namespace

RingReader::RingReader(const ConfigProvider* config, std::string target, ConnectionParams params, Clock& clock)
    : config_(config), target_(std::move(target)), params_(std::move(params)), clock_(clock) {}

void RingReader::stop() {
  // The lock closes the gap between flag and pointer: either identify has registered its manager
  // and it is aborted here, or identify takes the lock later and sees stopping_.
  std::lock_guard<std::mutex> lock(managerMutex_);
  stopping_ = true;
  if (identifying_) identifying_->abort();
}

RingReader::~RingReader() {
  stop();
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The thread is moved out so that it can be joined without mutex_; run takes that mutex
    // itself, and joining under it would deadlock.
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

// An identification made at 1000 is due again at 1600 in any case. After a failed read it is due
// once the last attempt is 30 seconds old.
bool RingReader::needsIdentification() const {
  const double now = clock_.now();
  if (!identifiedAt_) return true;
  if (now - *identifiedAt_ >= IDENTIFICATION_MAX_AGE_SECONDS) return true;
  return lastReadFailed_ && (!lastIdentifyAttempt_ || now - *lastIdentifyAttempt_ >= REIDENTIFY_AFTER_FAILURE_SECONDS);
}

void RingReader::settle() {
  ReadPtr read;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    read = current_;
  }
  if (!read) return;
  std::unique_lock<std::mutex> lock(read->mutex);
  // Waits without mutex_, which the worker needs in order to reach done.
  read->changed.wait(lock, [&] { return read->done; });
}

RingReader::ReadPtr RingReader::begin() {
  ReadPtr read;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bool running = false;
    if (current_) {
      std::lock_guard<std::mutex> readLock(current_->mutex);
      // done counts here, not unitsRead, so a read that is still identifying the ring again is
      // joined as well.
      running = !current_->done;
    }
    if (running) {
      read = current_;
    } else {
      // The last read has set done as its very last step, so this join is immediate.
      if (worker_.joinable()) worker_.join();
      read = std::make_shared<Read>();
      // The known units go in at once with empty readings, so a probe whose deadline passes early
      // can already list them as down.
      read->units = units_;
      read->readings.resize(units_.size());
      current_ = read;
      // The lambda holds its own reference, so the Read lives on even if every probe has let go of
      // it. Assigning to a thread that is still joinable would terminate the program, hence the
      // join before.
      worker_ = std::thread([this, read] { run(read); });
    }
  }
  return read;
}

ProbeResult RingReader::finish(const ReadPtr& read, std::chrono::steady_clock::time_point deadline) {
  ProbeResult result;
  std::vector<std::shared_ptr<const UnitProfile>> units;
  std::vector<std::optional<UnitReading>> readings;
  bool identificationFailed = false;
  {
    // Units and readings are copied together under the lock, so their indexes match, and the
    // metrics are built after it is released without holding up the worker.
    std::unique_lock<std::mutex> lock(read->mutex);
    read->changed.wait_until(lock, deadline, [&] { return read->unitsRead; });
    result.complete = read->unitsRead;
    units = read->units;
    readings = read->readings;
    identificationFailed = read->identificationFailed;
  }
  declareDeviceFamilies(result.metrics);
  for (size_t n = 0; n < units.size(); ++n) {
    const UnitReading* reading = readings[n] ? &*readings[n] : nullptr;
    addUnitMetrics(result.metrics, *units[n], reading);
    // A unit not reached yet and one that was read but is down both count: of three units with one
    // up, one down and one unread, errors is 2.
    if (!reading || !reading->up) ++result.errors;
  }
  // A read that has not ended says nothing good of the ring, even before the first
  // identification has found a unit.
  if (identificationFailed || (!result.complete && result.errors == 0)) ++result.errors;
  return result;
}

std::optional<std::vector<std::shared_ptr<const UnitProfile>>> RingReader::identify() {
  DeviceManager manager(config_, clock_);
  {
    std::lock_guard<std::mutex> lock(managerMutex_);
    if (stopping_) return std::nullopt;
    identifying_ = &manager;
  }
  // Clears the pointer on every way out. It is declared after manager and so destroyed before it,
  // which keeps stop from aborting a manager that is gone.
  struct Forget {
    RingReader* reader;
    ~Forget() {
      std::lock_guard<std::mutex> lock(reader->managerMutex_);
      reader->identifying_ = nullptr;
    }
  } forget{this};
  TargetMap targets;
  targets[target_] = params_;
  manager.loadInterfaces(targets);
  if (stopping_) return std::nullopt;
  manager.applySettingsAllDevices();
  auto devices = manager.devices();
  // No devices counts as no answer, so the caller keeps the units it knew.
  if (devices.empty()) return std::nullopt;

  std::vector<std::shared_ptr<const UnitProfile>> units;
  std::set<std::string> foundIdentities, foundUids;
  for (const auto& device : devices) {
    if (stopping_) return std::nullopt;
    auto unit = std::make_shared<const UnitProfile>(profileUnit(device));
    foundIdentities.insert(unit->identity());
    foundUids.insert(unit->uid);
    units.push_back(std::move(unit));
  }
  const double now = clock_.now();
  std::set<std::string> dropped;
  {
    // A unit found at another address (renumbered) is the same unit; one whose address
    // another unit now has (replaced) or that has been gone too long is dropped.
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& known : units_) {
      if (foundIdentities.count(known->identity())) continue;
      // The time of the first identification that missed the unit is carried along: missed at
      // 1000, it is still listed at 4599 and dropped by an identification at 4600.
      const double since = known->missingSince.value_or(now);
      if (foundUids.count(known->uid) || now - since >= MISSING_UNIT_KEPT_SECONDS) {
        dropped.insert(known->uid);
        continue;
      }
      // Profiles are shared with reads and probes as const, so the change goes into a copy.
      auto missing = std::make_shared<UnitProfile>(*known);
      missing->device = nullptr;
      missing->missingSince = since;
      units.push_back(std::move(missing));
    }
  }
  for (const auto& uid : dropped) exporterLog()->info("Probe of {}: {} is no longer listed", target_, uid);
  // Units are listed by address; where two have the same one, the unit found now stays ahead of
  // the missing one, as it was added first.
  std::stable_sort(units.begin(), units.end(), [](const auto& a, const auto& b) { return a->unit < b->unit; });

  std::set<std::string> renumber, unknown;
  if (auto loaded = manager.result()) {
    for (const auto& [key, hardwareId] : loaded->renumber) renumber.insert(key + "#" + hardwareId);
  }
  for (const auto& [ip, unit] : manager.unknownDevices()) unknown.insert(ip + "#" + std::to_string(unit));
  std::string note;
  if (!renumber.empty()) note += "units to renumber before they can be read: " + joined(renumber);
  if (!unknown.empty()) note += (note.empty() ? "" : "; ") + ("units that could not be identified: " + joined(unknown));
  std::lock_guard<std::mutex> lock(mutex_);
  identificationNote_ = note;
  return units;
}

// The attempt is stamped before the scan, so a failed one also starts the 30 second pause;
// identifiedAt_ moves on only after success. mutex_ is not held across identify, which takes it
// itself.
bool RingReader::identifyRing(std::vector<std::shared_ptr<const UnitProfile>>* units) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastIdentifyAttempt_ = clock_.now();
  }
  auto found = identify();
  if (!found) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  units_ = *found;
  identifiedAt_ = clock_.now();
  if (units) *units = std::move(*found);
  return true;
}

void RingReader::run(const ReadPtr& read) {
  bool identified = false, mayIdentify = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    identified = identifiedAt_.has_value();
    // A ring never identified is tried again no more often than one that failed a read.
    mayIdentify = !lastIdentifyAttempt_ || clock_.now() - *lastIdentifyAttempt_ >= REIDENTIFY_AFTER_FAILURE_SECONDS;
  }
  bool ringAnswered = true;
  if (!identified) {
    std::vector<std::shared_ptr<const UnitProfile>> units;
    // Inside the pause no scan is made: the read ends quickly without units, and finish reports
    // one error.
    ringAnswered = mayIdentify && identifyRing(&units);
    std::lock_guard<std::mutex> lock(read->mutex);
    read->identificationFailed = !ringAnswered;
    if (ringAnswered) {
      // Units and readings are replaced under one lock, so a probe cannot see them with different
      // lengths.
      read->units = std::move(units);
      read->readings.assign(read->units.size(), std::nullopt);
    }
  }

  std::vector<std::shared_ptr<const UnitProfile>> units;
  std::set<std::string> failedBefore;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failedBefore = lastFailed_;
  }
  {
    std::lock_guard<std::mutex> lock(read->mutex);
    units = read->units;  // only this thread changes them
  }
  // Units that failed last time go last, so one that is gone costs only its own time-out.
  std::vector<size_t> order(units.size());
  // With four units of which the second failed last time, the order becomes 0, 2, 3, 1. Results
  // still go to readings[n], so the output keeps the units' own order.
  for (size_t n = 0; n < order.size(); ++n) order[n] = n;
  std::stable_partition(order.begin(), order.end(),
                        [&](size_t n) { return !failedBefore.count(units[n]->identity()); });

  std::set<std::string> failed, failedIdentities;
  {
    std::unique_ptr<IPAPIProtocol::Scoped> connection;
    for (size_t n : order) {
      // Units not reached keep an empty reading, which finish reports as down.
      if (stopping_) break;
      UnitReading reading;
      if (ringAnswered) {
        // Taken at the first unit that has a device, as missing units have none, and kept for the
        // rest of the loop. It is released with this block, before the ring may be identified
        // again.
        if (!connection && units[n]->device) connection = units[n]->device->communicator()->holdIpapiConnection();
        reading = readUnit(*units[n]);
      }
      if (!reading.up) {
        failed.insert(units[n]->uid);
        failedIdentities.insert(units[n]->identity());
      }
      // Locked for each unit, so that a probe running out of time finds the readings made so far.
      std::lock_guard<std::mutex> lock(read->mutex);
      read->readings[n] = std::move(reading);
    }
  }
  std::string state = "ok";
  if (!ringAnswered) {
    state = "the ring did not answer its identification";
  } else if (!failed.empty()) {
    state = "units not answering: " + joined(failed);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!identificationNote_.empty()) state = (state == "ok" ? "" : state + "; ") + identificationNote_;
  }
  bool identifyAgain = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastFailed_ = failedIdentities;
    lastReadFailed_ = !failed.empty() || !ringAnswered;
    // A ring identified for the first time by this very read has fresh units and needs no second
    // scan.
    identifyAgain = identified && needsIdentification() && !stopping_;
  }
  logStateChange(state);
  if (!identifyAgain) {
    std::lock_guard<std::mutex> lock(read->mutex);
    read->unitsRead = read->done = true;
    read->changed.notify_all();
    return;
  }

  // For the next read: a unit replaced, renumbered or back after a reboot. The ring is
  // busy meanwhile, so probes that come now share this read's readings.
  {
    std::lock_guard<std::mutex> lock(read->mutex);
    read->unitsRead = true;
    read->changed.notify_all();
  }
  // The new units go to units_ for the next read; this read keeps the ones its readings belong to.
  // If the scan fails, the old units stay.
  identifyRing(nullptr);
  std::lock_guard<std::mutex> lock(read->mutex);
  read->done = true;
  read->changed.notify_all();
}

// Logs a state once, when it differs from the last one logged. As loggedState_ starts as "ok", a
// ring that answers from the start logs nothing.
void RingReader::logStateChange(const std::string& state) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state == loggedState_) return;
  loggedState_ = state;
  if (state == "ok") {
    exporterLog()->info("Probe of {}: every unit answers again", target_);
  } else {
    exporterLog()->warn("Probe of {}: {}", target_, state);
  }
}

}  // namespace dedar::exporter
