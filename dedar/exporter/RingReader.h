#pragma once
// One target of the exporter: the ring behind one interface. Identifies its units once,
// and reads them for probes: one read at a time, shared by every probe that arrives
// while it runs. A probe waits for the read until its deadline and answers with what
// the read has by then. After a failed read (or when the identification has aged) the
// read identifies the ring again once its units are read, so probes never wait for the
// ring scan's quiet period but the first.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dedar/Clock.h"
#include "dedar/ConfigProvider.h"
#include "dedar/ConnectionParams.h"
#include "dedar/exporter/UnitMetrics.h"

namespace dedar::exporter {

struct ProbeResult {
  Exposition metrics;
  size_t errors = 0;      // units not answering, plus one when the ring could not be identified
  bool complete = false;  // the read ended before the deadline
};

class RingReader {
 public:
  // A failed read makes the next probe identify the ring again, at most this often.
  static constexpr double REIDENTIFY_AFTER_FAILURE_SECONDS = 30;
  // Units added to a ring show up after this long at the latest.
  static constexpr double IDENTIFICATION_MAX_AGE_SECONDS = 600;
  // A unit identifications no longer find (by hardware id) stays listed as down this
  // long, then is dropped.
  static constexpr double MISSING_UNIT_KEPT_SECONDS = 3600;

  RingReader(const ConfigProvider* config, std::string target, ConnectionParams params,
             Clock& clock = Clock::system());
  // stop(), then waits for the read's thread.
  ~RingReader();
  RingReader(const RingReader&) = delete;
  RingReader& operator=(const RingReader&) = delete;

  struct Read;
  using ReadPtr = std::shared_ptr<Read>;

  const std::string& target() const { return target_; }
  // Joins the read that runs, or starts one; returns at once.
  ReadPtr begin();
  // Waits for the read until the deadline: every known unit, down where it has not
  // answered (yet).
  ProbeResult finish(const ReadPtr& read, std::chrono::steady_clock::time_point deadline);
  ProbeResult probe(std::chrono::steady_clock::time_point deadline) { return finish(begin(), deadline); }
  // Waits until the read that runs (with an identification after it) has ended.
  void settle();
  // Returns at once: aborts a running identification, and the read ends after the
  // exchange it is in.
  void stop();

  // One read of the ring: the units known when it started (replaced by a new
  // identification) and what each answered so far.
  struct Read {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool unitsRead = false;  // every unit read; an identification may still follow
    bool identificationFailed = false;
    std::vector<std::shared_ptr<const UnitProfile>> units;
    std::vector<std::optional<UnitReading>> readings;
  };

 private:
  void run(const ReadPtr& read);
  bool needsIdentification() const;  // caller holds mutex_
  // The units of a fresh identification, with units it no longer found (by hardware id)
  // kept without device for a while, so they stay visible as down; nullopt when the
  // ring gave no answer.
  std::optional<std::vector<std::shared_ptr<const UnitProfile>>> identify();
  // Makes the identification's units the ring's; false when the ring did not answer.
  bool identifyRing(std::vector<std::shared_ptr<const UnitProfile>>* units);
  void logStateChange(const std::string& state);

  const ConfigProvider* config_;
  const std::string target_;
  const ConnectionParams params_;
  Clock& clock_;

  std::mutex mutex_;  // everything below
  ReadPtr current_;
  std::thread worker_;
  std::atomic<bool> stopping_{false};
  std::mutex managerMutex_;  // identifying_, so the destructor can abort it
  DeviceManager* identifying_ = nullptr;
  std::vector<std::shared_ptr<const UnitProfile>> units_;
  std::optional<double> identifiedAt_;
  std::optional<double> lastIdentifyAttempt_;
  bool lastReadFailed_ = false;
  std::set<std::string> lastFailed_;  // identities of the units that did not answer the last read
  std::string identificationNote_;  // units the last identification could not take
  std::string loggedState_ = "ok";
};

}  // namespace dedar::exporter
