#include "dedar/managers/RenumberPDUs.h"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace dedar {

namespace {

std::string uidOf(const std::string& ip, uint16_t unit) { return ip + "#" + std::to_string(unit); }

}  // namespace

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
      interfaces_(std::move(interfaces)),
      clock_(clock) {}

void RenumberPDUs::run() {
  prepareResult();
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const RenumberEntry& a, const RenumberEntry& b) { return a.UnitAddress > b.UnitAddress; });
  progressStep();

  const auto threshold = temporaryThreshold();
  if (!threshold) {
    recordError("Maximum temporary unit address size exceeds 65535");
    report_error();
    return;
  }
  for (size_t k = 0; k < entries_.size(); ++k) {
    RenumberEntry& entry = entries_[k];
    if (entry.UnitAddress == entry.NewUnitAddress) continue;
    entry.UnitAddress = static_cast<uint16_t>(*threshold + k);
    write_unit_addr_to_pdu(entry);
  }
  progressStep();

  // A failed check of the temporary stage is reported at the end: the final addresses are
  // written all the same, so no unit is left at a temporary address.
  verify_unit_addresses(kVerifyAttempts, false);
  progressStep();

  for (RenumberEntry& entry : entries_) {
    if (entry.UnitAddress == entry.NewUnitAddress) continue;
    entry.UnitAddress = entry.NewUnitAddress;
    write_unit_addr_to_pdu(entry);
  }
  progressStep();

  verify_unit_addresses(kVerifyAttempts, true);
  if (error_) {
    report_error();
    return;
  }
  if (handlers_.renumber_pdu_result) handlers_.renumber_pdu_result(result_);
  progressStep();
}

void RenumberPDUs::prepareResult() {
  for (const auto& device : deviceManager_.devices()) {
    const auto unit = currentUnitAddress(*device);
    if (!unit) continue;
    const std::string uid = uidOf(device->ip(), *unit);
    if (std::find(schemeKeys_.begin(), schemeKeys_.end(), uid) == schemeKeys_.end()) continue;
    result_[uid] = DeviceResult{device, Json{{"idaddr", false}}};
  }
}

std::optional<uint16_t> RenumberPDUs::temporaryThreshold() const {
  int64_t highest = 0;
  for (const auto& entry : entries_) highest = std::max<int64_t>({highest, entry.UnitAddress, entry.NewUnitAddress});
  for (const auto& device : deviceManager_.devices()) {
    if (auto unit = currentUnitAddress(*device)) highest = std::max<int64_t>(highest, *unit);
  }
  if (highest + static_cast<int64_t>(entries_.size()) + 1 >= 65535) return std::nullopt;
  return static_cast<uint16_t>(highest + 1);
}

void RenumberPDUs::write_unit_addr_to_pdu(const RenumberEntry& entry) {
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
  for (int attempt = 0; attempt < attempts; ++attempt) {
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

bool RenumberPDUs::verify_address(bool final) {
  const auto devices = deviceManager_.devices();
  bool failed = false;
  for (const auto& entry : entries_) {
    for (const auto& device : devices) {
      if (device->hardwareId() != entry.HWaddr) continue;
      if (currentUnitAddress(*device) == entry.UnitAddress) {
        if (final) result_[uidOf(entry.ip, entry.OriginalAddr)] = DeviceResult{device, Json{{"idaddr", true}}};
      } else {
        device->setUnitAddress(Value(int64_t{entry.UnitAddress}));
        failed = true;
      }
      break;
    }
  }
  return !failed;
}

void RenumberPDUs::report_error() {
  if (handlers_.renumber_pdu_result) handlers_.renumber_pdu_result(result_);
  if (handlers_.send_error) handlers_.send_error(error_.value_or(""));
}

void RenumberPDUs::progressStep() {
  if (handlers_.updateProgress) handlers_.updateProgress(kStageProgress);
}

void RenumberPDUs::recordError(const std::string& text) {
  spdlog::warn("{}", text);
  if (!error_) error_ = text;
}

}  // namespace dedar
