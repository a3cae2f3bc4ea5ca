#pragma once
// Reads registers from many devices, or writes prepared values to them, one ring task
// per interface: rings in parallel (several on each worker thread), the units of one
// ring one after the other.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dedar/ConfigProvider.h"
#include "dedar/DeviceManager.h"
#include "dedar/ProgressManager.h"

namespace dedar {

// One device's entry of a read or write result.
struct DeviceResult {
  DevicePtr device;
  Json data = Json::object();  // mnemonic -> value (reads, null when unread) or true/false (writes)
};
using MultiResult = OrderedMap<DeviceResult>;

// uid -> mnemonic -> value, written in order.
using WriteModel = OrderedMap<RegisterValues>;

// One device's validated write: what will be written, and what will not and why.
struct ValidatedWrite {
  DevicePtr device;
  RegisterValues data;
  std::vector<std::pair<std::string, std::string>> not_writable;  // (label, reason)
};
// uid -> the device and the values imported or typed in for it.
struct SchemeEntry {
  DevicePtr device;
  RegisterValues data;
};
using WriteScheme = OrderedMap<SchemeEntry>;
using WriteValidation = OrderedMap<ValidatedWrite>;

// A read wraps the IPAPI key (iarc4k) in one pair of double quotes, so that a
// spreadsheet keeps all its digits as text; unwrapping takes off that pair alone, since
// any other quote belongs to the key.
std::string wrapKey(const std::string& key);
std::string unwrapKey(const std::string& text);

// Results ordered by uid (IPv4 numerically), each device's data by register address.
void makeOrdered(MultiResult& result);
// uid -> {"device": {"type", "ip", "unit"}, "data": {...}}
Json resultToJson(const MultiResult& result);

class MultiReadWrite {
 public:
  MultiReadWrite(const ConfigProvider* dedar, std::vector<DevicePtr> devices,
                 std::shared_ptr<ProgressManager> progress = nullptr);
  ~MultiReadWrite();

  // Blocking: the ordered result. Non-blocking: nullopt at once; poll the progress.
  std::optional<MultiResult> readAll(const std::vector<std::string>& mnemonics, bool block = true);
  void startReadAll(const std::vector<std::string>& mnemonics);
  // Blocking; each device's data is the bare value (or status) instead of a map.
  MultiResult readSingle(const std::string& mnemonic);
  std::optional<MultiResult> writeAll(const WriteModel& model, bool block = true);
  void startWriteAll(const WriteModel& model);
  MultiResult writeSingle(const std::string& mnemonic, const Value& value);
  // Reads each device's registers of the model from the device itself, past the cache,
  // to check what a write left there; mnemonics that name no register are passed over.
  std::optional<MultiResult> readBack(const WriteModel& model, bool block = true);
  void startReadBack(const WriteModel& model);

  // A read first runs this on each ring's first device, on the worker that owns the
  // ring, so what a caller needs per ring travels with the fleet's workers.
  void setRingHeadRead(std::function<void(const DevicePtr&)> read) { ringHeadRead_ = std::move(read); }

  // The result so far; complete once the progress is done.
  MultiResult result() const;
  const std::shared_ptr<ProgressManager>& progress() const { return progress_; }

  static WriteValidation validateWrite(WriteScheme& scheme, const DeviceManager& deviceManager);

 private:
  template <class Work>
  void run(int64_t target, Work work, bool block);
  void readBundle(const std::vector<DevicePtr>& bundle, const std::vector<std::string>& mnemonics);
  void writeBundle(const std::vector<DevicePtr>& bundle, const WriteModel& model);
  void readBackBundle(const std::vector<DevicePtr>& bundle, const WriteModel& model);
  // A write or read-back of each device's registers in the model, one unit of progress per register.
  using ModelWork = void (MultiReadWrite::*)(const std::vector<DevicePtr>&, const WriteModel&);
  std::optional<MultiResult> runModel(const WriteModel& model, ModelWork work, bool block);
  bool stopped();
  // Whether a device other than this one has the uid or an entry under it; the caller
  // holds the mutex.
  bool heldByOther(const std::string& uid, const DevicePtr& device) const;

  const ConfigProvider* dedar_;
  std::vector<DevicePtr> devices_;
  std::shared_ptr<ProgressManager> progress_;
  std::atomic<bool> stopping_{false};  // the object is being destroyed
  mutable std::mutex mutex_;  // result and queue
  MultiResult result_;
  std::deque<std::vector<DevicePtr>> queue_;
  std::function<void(const DevicePtr&)> ringHeadRead_;
};

}  // namespace dedar
