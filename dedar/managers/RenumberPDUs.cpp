#include "dedar/managers/RenumberPDUs.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "dedar/communication/Communicator.h"

namespace dedar {

namespace {

std::string uidOf(const std::string& ip, uint16_t unit) { return ip + "#" + std::to_string(unit); }

// Compares with OriginalAddr, since UnitAddress follows the moves and would make a unit that has
// arrived look unchanged.
bool changes(const RenumberEntry& entry) { return entry.OriginalAddr != entry.NewUnitAddress; }

}  // namespace

std::optional<RingAddresses> scanRingAddresses(AbstractDevice& anyUnitOfRing) {
  std::optional<ScanList> list;
  try {
    list = anyUnitOfRing.communicator()->scan();
  } catch (const std::exception& error) {
    spdlog::warn("Scanning the ring of {} failed: {}", anyUnitOfRing.ip(), error.what());
  }
  if (!list) return std::nullopt;
  RingAddresses ring;
  for (const auto& entry : *list) {
    if (entry.kind == ScanEntry::Kind::Unit) ring.held.insert(entry.unit);
    if (entry.kind == ScanEntry::Kind::HardwareId) ring.unaddressed.push_back(entry.hardwareId);
  }
  return ring;
}

// With highest 10 and count 3 the range is 11 to 13. The sum is made in 64 bits, so it cannot wrap
// before the test: 65530 and 3 give 65534 and pass, 65531 and 3 give 65535 and are refused.
std::optional<uint16_t> temporaryBase(int64_t highest, size_t count) {
  if (highest + static_cast<int64_t>(count) + 1 >= 65535) return std::nullopt;
  return static_cast<uint16_t>(highest + 1);
}

// Keys of one ring collapse into one: IP#3 and IP#7 both become IP, and the params of the first
// one met are kept. A key without '#' is taken whole, as find() then gives npos.
TargetMap wholeRings(const TargetMap& targets, const std::set<std::string>& ips) {
  TargetMap widened;
  for (const auto& [key, params] : targets) {
    const std::string ip = key.substr(0, key.find('#'));
    const std::string& wideKey = ips.count(ip) ? ip : key;
    if (!widened.count(wideKey)) widened[wideKey] = params;
  }
  return widened;
}

// A value that is missing, not whole or out of range falls back to the address the device was
// found at, so the cast cannot turn 65537 into 1.
std::optional<uint16_t> currentUnitAddress(AbstractDevice& device) {
  if (auto value = device.readValue("idaddr")) {
    if (auto unit = value->toWhole(); unit && *unit >= 0 && *unit <= 65535) return static_cast<uint16_t>(*unit);
  }
  return device.unitAddress();
}

RenumberPDUs::RenumberPDUs(std::vector<RenumberEntry> renumberList, std::vector<std::string> schemeKeys,
                           DeviceManager& deviceManager, TargetMap interfaces, Clock& clock)
    : entries_(std::move(renumberList)),
      schemeKeys_(std::move(schemeKeys)),
      deviceManager_(deviceManager),
      clock_(clock) {
  std::set<std::string> ips;
  for (const auto& entry : entries_) ips.insert(entry.ip);
  interfaces_ = wholeRings(interfaces, ips);
}

// The order matters: the result needs the old addresses, the range must be known before the first
// write, and the final move needs the first check's findings. All five progress steps are reached
// only when no error was recorded.
void RenumberPDUs::run() {
  prepareResult();
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const RenumberEntry& a, const RenumberEntry& b) { return a.UnitAddress > b.UnitAddress; });
  progressStep();

  const auto threshold = temporaryThreshold();
  if (!threshold) {
    report_error();
    return;
  }
  for (size_t k = 0; k < entries_.size(); ++k) {
    RenumberEntry& entry = entries_[k];
    if (entry.UnitAddress == entry.NewUnitAddress) continue;
    // Set before the write, which sends this field. Entries that keep their address use up an
    // index too: with base 11 and three entries of which the second stays, the others get 11 and
    // 13.
    entry.UnitAddress = static_cast<uint16_t>(*threshold + k);
    write_unit_addr_to_pdu(entry);
  }
  progressStep();

  // A failed check of the temporary stage does not end the run: the units that moved
  // still go on, so none is left at a temporary address it need not keep.
  verify_unit_addresses(kVerifyAttempts, false);
  progressStep();

  moveToFinalAddresses();
  progressStep();

  const bool verified = verify_unit_addresses(kVerifyAttempts, true);
  // A unit that did not move has its UnitAddress set back to where it was seen, so the check can
  // pass while that unit is not at its new address.
  const bool allArrived = std::all_of(entries_.begin(), entries_.end(), [](const RenumberEntry& entry) {
    return entry.UnitAddress == entry.NewUnitAddress;
  });
  if (verified && !allArrived) recordError("Possible error in verification of newly written unit addresses");
  if (error_) {
    report_error();
    return;
  }
  if (handlers_.renumber_pdu_result) handlers_.renumber_pdu_result(result_);
  progressStep();
}

// Needs the findings of the first check. If A goes 1 to 2 and B goes 2 to 3, but B was not
// confirmed at its temporary address, then 2 counts as held, A stays at its temporary address and
// B is expected where it was last seen.
void RenumberPDUs::moveToFinalAddresses() {
  // Where the units that did not reach their temporary address may still be.
  std::set<std::pair<std::string, uint16_t>> stillHeld;
  for (const auto& entry : entries_) {
    if (!changes(entry) || confirmedTemporary_.count(entry.HWaddr)) continue;
    auto seen = seenAt_.find(entry.HWaddr);
    stillHeld.insert({entry.ip, seen != seenAt_.end() ? seen->second : entry.OriginalAddr});
    stillHeld.insert({entry.ip, entry.OriginalAddr});
  }
  for (RenumberEntry& entry : entries_) {
    if (entry.UnitAddress == entry.NewUnitAddress) continue;
    if (!confirmedTemporary_.count(entry.HWaddr)) {
      // It did not move, or moved out of sight: expect it where it was last seen.
      auto seen = seenAt_.find(entry.HWaddr);
      entry.UnitAddress = seen != seenAt_.end() ? seen->second : entry.OriginalAddr;
      continue;
    }
    if (stillHeld.count({entry.ip, entry.NewUnitAddress})) {
      heldBack_.insert(entry.HWaddr);
      spdlog::warn("Unit {} stays at {}: {} is still held by a unit that did not move", entry.HWaddr,
                   entry.UnitAddress, entry.NewUnitAddress);
      continue;
    }
    entry.UnitAddress = entry.NewUnitAddress;
    write_unit_addr_to_pdu(entry);
  }
}

// Must run before any address is written, as the keys hold the address each unit has now. Entries
// start as false, so after an early stop they read as not renumbered.
void RenumberPDUs::prepareResult() {
  for (const auto& device : deviceManager_.devices()) {
    const auto unit = currentUnitAddress(*device);
    if (!unit) continue;
    const std::string uid = uidOf(device->ip(), *unit);
    if (std::find(schemeKeys_.begin(), schemeKeys_.end(), uid) == schemeKeys_.end()) continue;
    result_[uid] = DeviceResult{device, Json{{"idaddr", false}}};
  }
}

// One base serves all rings, so the highest address is taken over all of them. With an entry going
// 3 to 8, a loaded unit at 12 and a scanned one at 20, the base is 21. Nothing has been written
// yet, so nullopt leaves the units where they were.
std::optional<uint16_t> RenumberPDUs::temporaryThreshold() {
  int64_t highest = 0;
  for (const auto& entry : entries_) highest = std::max<int64_t>({highest, entry.UnitAddress, entry.NewUnitAddress});
  const auto devices = deviceManager_.devices();
  for (const auto& device : devices) {
    if (auto unit = currentUnitAddress(*device)) highest = std::max<int64_t>(highest, *unit);
  }
  // Units the device manager does not know (other kinds, outside the targets) hold addresses too.
  std::set<std::string> scanned;
  for (const auto& entry : entries_) {
    if (!scanned.insert(entry.ip).second) continue;
    auto member = std::find_if(devices.begin(), devices.end(), [&](const DevicePtr& d) { return d->ip() == entry.ip; });
    const auto ring = member != devices.end() ? scanRingAddresses(**member) : std::nullopt;
    if (!ring) {
      recordError("The unit addresses of the ring at " + entry.ip + " could not be read; nothing was renumbered.");
      return std::nullopt;
    }
    if (!ring->held.empty()) highest = std::max<int64_t>(highest, *ring->held.rbegin());
  }
  const auto base = temporaryBase(highest, entries_.size());
  if (!base) recordError("Maximum temporary unit address size exceeds 65535");
  return base;
}

void RenumberPDUs::write_unit_addr_to_pdu(const RenumberEntry& entry) {
  // Set before the attempt, as a write that throws may still have reached the unit, and outcomes()
  // stays empty without it.
  wroteAddresses_ = true;
  for (const auto& device : deviceManager_.devices()) {
    try {
      if (device->hardwareId() != entry.HWaddr) continue;
      // A unit that did not take the address is sent it again by the check that follows.
      if (!device->setUnitAddress(Value(int64_t{entry.UnitAddress})))
        spdlog::warn("Unit {} did not take the unit address {}", entry.HWaddr, entry.UnitAddress);
    } catch (const std::exception& error) {
      spdlog::info("{}", error.what());
      recordError("Error while writing new unit address to device.");
    }
  }
}

bool RenumberPDUs::verify_unit_addresses(int attempts, bool final) {
  // Where the units are is what this check finds, not what an earlier one found.
  seenAt_.clear();
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0 && stopped_ && stopped_()) break;
    bool reloaded = true;
    try {
      deviceManager_.reset();
      deviceManager_.loadInterfaces(interfaces_);
      const auto progress = deviceManager_.progress();
      reloaded = !(progress && (progress->isError() || progress->isAborted()));
      if (!reloaded) spdlog::info("Error in reloading PDU devices in ring.");
    } catch (const std::exception& error) {
      spdlog::info("Error in reloading PDU devices in ring. {}", error.what());
      reloaded = false;
    }
    if (!reloaded) recordError("Error in reloading PDU devices in ring");
    clock_.sleep(std::chrono::duration<double>(kSettleSeconds));
    // Only this attempt's reload decides whether its device list can be trusted.
    if (reloaded && deviceManager_.devices().size() >= entries_.size() && verify_address(final)) return true;
  }
  recordError("Possible error in verification of newly written unit addresses");
  return false;
}

// The first device with the entry's hardware id settles that entry. Its address is noted in
// seenAt_ even when it is the wrong one, because moveToFinalAddresses() and outcomes() need the
// real place of such a unit. An address that cannot be read counts as a mismatch.
bool RenumberPDUs::verify_address(bool final) {
  const auto devices = deviceManager_.devices();
  bool failed = false;
  for (const auto& entry : entries_) {
    for (const auto& device : devices) {
      if (device->hardwareId() != entry.HWaddr) continue;
      const auto unit = currentUnitAddress(*device);
      if (unit) seenAt_[entry.HWaddr] = *unit;
      if (unit == entry.UnitAddress) {
        if (!final && changes(entry)) confirmedTemporary_.insert(entry.HWaddr);
        // A unit that could not reach its new address is named where it is, as not renumbered.
        if (final) {
          // Keyed by the original address, so it replaces the entry made by prepareResult()
          // although the unit may have moved.
          result_[uidOf(entry.ip, entry.OriginalAddr)] =
              DeviceResult{device, Json{{"idaddr", entry.UnitAddress == entry.NewUnitAddress}}};
        }
      } else {
        device->setUnitAddress(Value(int64_t{entry.UnitAddress}));
        failed = true;
      }
      break;
    }
  }
  return !failed;
}

// Each sentence starts with a blank so that it can be appended, as in " Unit a-b-c of IP (1 to 2)
// is at 11: 2 is still held by a unit that did not move."
std::string RenumberPDUs::outcomes() const {
  std::string text;
  if (!wroteAddresses_) return text;
  for (const auto& entry : entries_) {
    if (entry.UnitAddress == entry.NewUnitAddress && seenAt_.count(entry.HWaddr) &&
        seenAt_.at(entry.HWaddr) == entry.NewUnitAddress)
      continue;
    if (!changes(entry) && !seenAt_.count(entry.HWaddr)) continue;
    text += " Unit " + entry.HWaddr + " of " + entry.ip + " (" + std::to_string(entry.OriginalAddr) + " to " +
            std::to_string(entry.NewUnitAddress) + ")";
    auto seen = seenAt_.find(entry.HWaddr);
    if (seen == seenAt_.end()) {
      text += " was not found on the ring.";
    } else if (heldBack_.count(entry.HWaddr)) {
      text += " is at " + std::to_string(seen->second) + ": " + std::to_string(entry.NewUnitAddress) +
              " is still held by a unit that did not move.";
    } else {
      text += " is at " + std::to_string(seen->second) + ": it did not take its new address.";
    }
  }
  return text;
}

// A full stop is put before the outcomes only if the error text does not already end with one.
void RenumberPDUs::report_error() {
  if (handlers_.renumber_pdu_result) handlers_.renumber_pdu_result(result_);
  std::string text = error_.value_or("");
  if (const std::string where = outcomes(); !where.empty()) text += (text.empty() || text.back() == '.' ? "" : ".") + where;
  if (handlers_.send_error) handlers_.send_error(text);
}

void RenumberPDUs::progressStep() {
  if (handlers_.updateProgress) handlers_.updateProgress(kStageProgress);
}

// Later errors are only logged; the first one stays and is what report_error() sends.
void RenumberPDUs::recordError(const std::string& text) {
  spdlog::warn("{}", text);
  if (!error_) error_ = text;
}

}  // namespace dedar
