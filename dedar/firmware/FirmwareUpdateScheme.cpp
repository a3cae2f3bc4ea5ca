#include "dedar/firmware/FirmwareUpdateScheme.h"

#include <algorithm>
#include <map>

namespace dedar {

namespace {

constexpr int kFirstUpdatableVersion = 252;
constexpr int kStepVersion = 258;  // must be installed before anything newer

// Nullopt both when the version cannot be read and when it maps to no generation; callers treat
// the two alike.
std::optional<std::string> currentGeneration(AbstractDevice& device) {
  auto version = device.readValue("idfwvs");
  return version ? Helper::firmwareToGeneration(*version) : std::nullopt;
}

bool isPortal(const AbstractDevice& device) { return device.devType() == "portal"; }

// Equal uids make two objects the same unit. Without a uid, only the same pointer matches, so two
// unidentified devices are not merged.
bool sameDevice(const DevicePtr& a, const DevicePtr& b) {
  return a == b || (a && b && a->uid() && a->uid() == b->uid());
}

}  // namespace

FirmwareUpdateScheme::FirmwareUpdateScheme(const DeviceManager& deviceManager)
    : FirmwareUpdateScheme(deviceManager.devices(), deviceManager.unknownDevices()) {}

FirmwareUpdateScheme::FirmwareUpdateScheme(std::vector<DevicePtr> knownDevices,
                                           std::vector<std::pair<std::string, uint16_t>> unknownUnits)
    : rings_(generateInterfaceDict(knownDevices)), unknownUnits_(std::move(unknownUnits)) {}

bool FirmwareUpdateScheme::isCompatible(AbstractDevice& device, const Firmware& firmware) {
  return !whyIncompatible(device, firmware);
}

std::optional<std::string> FirmwareUpdateScheme::whyIncompatible(AbstractDevice& device, const Firmware& firmware) {
  if (isPortal(device)) return "a Portal cannot be updated";
  auto current = device.readValue("idfwvs");
  auto currentWhole = current ? current->toWhole() : std::nullopt;
  auto generation = current ? Helper::firmwareToGeneration(*current) : std::nullopt;
  if (!currentWhole || !generation) return "its firmware version could not be read";
  // Generations are compared before the version limits, so the limits below apply only to firmware
  // of the device's own generation.
  if (generation != Helper::firmwareToGeneration(Value(int64_t{firmware.version})))
    return "firmware " + std::to_string(firmware.version) + " is for devices of another generation";
  if (firmware.version < kFirstUpdatableVersion)
    return "firmware below " + std::to_string(kFirstUpdatableVersion) + " cannot be installed";
  // Both comparisons are strict: a unit at 252 may take 258 but not 260, and once at 258 it may
  // take 260.
  if (*currentWhole < kStepVersion && firmware.version > kStepVersion)
    return "firmware " + std::to_string(kStepVersion) + " must be installed first";
  return std::nullopt;
}

std::optional<std::string> FirmwareUpdateScheme::broadcastBlocker(const std::string& ip,
                                                                  const std::vector<Firmware>& firmwares) const {
  auto because = [&](const std::string& unit, const std::string& reason) {
    return "No broadcast to the ring at " + ip + ": it would reach unit " + unit + ", and " + reason +
           ". Its selected devices are updated one by one.";
  };
  // A single unknown unit is enough to block, whatever the firmware, because nothing about it can
  // be checked.
  for (const auto& [unknownIp, unit] : unknownUnits_) {
    if (unknownIp == ip) return because(std::to_string(unit), "its kind and firmware version are unknown");
  }
  auto ring = rings_.find(ip);
  // With no known ring member at this IP there is nothing left to object, so the broadcast is
  // allowed.
  if (ring == rings_.end()) return std::nullopt;
  for (const auto& member : ring->second.devices) {
    const DevicePtr& device = member.device;
    // Portals are passed over here: whyIncompatible refuses them for any firmware, so counting
    // them would block each ring that has one.
    if (!device || isPortal(*device)) continue;
    const std::string unit = std::to_string(device->unitAddress().value_or(0));
    const auto generation = currentGeneration(*device);
    if (!generation) return because(unit, "its firmware version could not be read");
    for (const auto& firmware : firmwares) {
      // A unit ignores an image of another generation.
      if (Helper::firmwareToGeneration(Value(int64_t{firmware.version})) != *generation) continue;
      if (auto reason = whyIncompatible(*device, firmware))
        return because(unit, "it cannot take firmware " + std::to_string(firmware.version) + ": " + *reason);
    }
  }
  return std::nullopt;
}

FirmwarePlan& FirmwareUpdateScheme::removeCollateralsFWUScheme(FirmwarePlan& plan) const {
  for (auto& [ip, record] : plan) {
    auto& entries = record.devices;
    // Only rows added by prepareFWUScheme carry this flag. Selected entries stay and keep their
    // other flags, including fast, incompatible and noBroadcast.
    entries.erase(std::remove_if(entries.begin(), entries.end(), [](const auto& e) { return e.collateral; }),
                  entries.end());
  }
  return plan;
}

FirmwarePlan& FirmwareUpdateScheme::prepareFWUScheme(FirmwarePlan& plan) const {
  // Indices instead of pointers, because appending collateral rows may reallocate the vector. They
  // stay valid since entries are erased before any index is taken and new rows go to the end.
  std::vector<std::pair<std::string, size_t>> fastEntries;  // (ip, index)
  for (auto& [ip, record] : plan) {
    auto& entries = record.devices;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [](const auto& e) { return !e.device || !currentGeneration(*e.device); }),
                  entries.end());
    for (size_t n = 0; n < entries.size(); ++n) {
      auto& entry = entries[n];
      const auto generation = currentGeneration(*entry.device);
      // A ring found blocked in an earlier preparation outranks a broadcast chosen since.
      if (entry.noBroadcast) entry.broadcast = false;
      // Settles entries whose broadcast is unset or false. A hybrid master goes alone and fast;
      // another hybrid unit defaults to broadcast but keeps an explicit false; any other
      // generation is switched to broadcast even from false, unless noBroadcast is set.
      if (!entry.broadcast.value_or(false)) {
        if (generation == "hybrid" && entry.device->isHybridMaster()) {
          entry.broadcast = false;
          entry.fast = true;
          fastEntries.emplace_back(ip, n);
        } else if (generation == "hybrid") {
          if (!entry.broadcast) entry.broadcast = true;  // the operator's false stays
        } else if (!entry.noBroadcast) {
          entry.broadcast = true;
        }
      }
      // Also guarantees that an entry not marked incompatible has a firmware, which the
      // dereferences of fw below depend on.
      if (!entry.fw || !isCompatible(*entry.device, *entry.fw)) entry.incompatible = true;
    }

    // A broadcast reaches every unit of the ring: when one of them cannot take the image,
    // or its version is unknown, the ring gets none and its units go one by one.
    record.note.clear();
    std::vector<Firmware> wanted;
    for (const auto& entry : entries) {
      // Entries already marked noBroadcast count as well: on a repeated preparation they make the
      // blocker be looked up again, which restores the note just cleared.
      if ((entry.broadcast == true || entry.noBroadcast) && !entry.incompatible) wanted.push_back(*entry.fw);
    }
    if (!wanted.empty()) {
      if (auto blocker = broadcastBlocker(ip, wanted)) {
        record.note = *blocker;
        for (auto& entry : entries) {
          if (entry.broadcast != true || entry.incompatible) continue;
          entry.broadcast = false;
          entry.noBroadcast = true;
        }
      }
    }

    std::vector<std::pair<std::string, Firmware>> broadcastFirmware;  // (target generation, firmware)
    for (const auto& entry : entries) {
      if (entry.broadcast != true || entry.incompatible) continue;
      // The generation comes from the firmware's version, not from the selected device, so ring
      // members can be matched to the image meant for them.
      broadcastFirmware.emplace_back(Helper::firmwareToGeneration(Value(int64_t{entry.fw->version})).value_or(""),
                                     *entry.fw);
    }

    auto ring = rings_.find(ip);
    if (ring == rings_.end()) continue;
    for (const auto& member : ring->second.devices) {
      const DevicePtr& device = member.device;
      if (!device || isPortal(*device)) continue;
      const auto generation = currentGeneration(*device);
      // The first planned broadcast of the unit's generation is taken. A unit whose generation is
      // unreadable or has no broadcast matches nothing and gets no collateral row.
      auto firmware = std::find_if(broadcastFirmware.begin(), broadcastFirmware.end(),
                                   [&](const auto& planned) { return generation && planned.first == *generation; });
      // A device has one row: a selected one that the broadcast reaches is not added again.
      auto own = std::find_if(entries.begin(), entries.end(),
                              [&](const FirmwarePlanEntry& e) { return sameDevice(e.device, device); });
      if (firmware != broadcastFirmware.end() && own != entries.end() && own->fast && own->broadcast != true) {
        own->incompatible = true;  // the broadcast updates it already
      } else if (firmware != broadcastFirmware.end() && own == entries.end()) {
        FirmwarePlanEntry collateral;
        collateral.device = device;
        collateral.fw = firmware->second;
        collateral.broadcast = true;
        collateral.collateral = true;
        entries.push_back(std::move(collateral));
      }
      // The loop walks the ring, not the plan, so a classic unit that nobody selected also makes
      // the transfer deep.
      if (generation == "classic") {
        for (auto& entry : entries) entry.deep = true;
      }
    }
  }

  // A fast entry whose device a broadcast reaches anyway is not updated on its own.
  for (const auto& [fastIp, fastIndex] : fastEntries) {
    auto& fastEntry = plan.at(fastIp).devices.at(fastIndex);
    // The chip id recognises one unit under different interfaces. This pass waits until all
    // interfaces are settled, since the covering broadcast may belong to a later one. An
    // unreadable chip id leaves the entry as it is.
    auto chip = fastEntry.device->readValue("idchip");
    if (!chip) continue;
    bool covered = false;
    for (const auto& [ip, record] : plan) {
      for (const auto& entry : record.devices) {
        if (&entry == &fastEntry || entry.broadcast != true) continue;
        // The device can be dereferenced: entries without one were erased above, and collateral
        // rows are created with one.
        auto other = entry.device->readValue("idchip");
        if (other && *other == *chip) covered = true;
      }
    }
    if (covered) fastEntry.incompatible = true;
  }
  return plan;
}

FirmwarePlan& FirmwareUpdateScheme::filterFWUScheme(FirmwarePlan& plan) const {
  for (auto& [ip, record] : plan) {
    auto& entries = record.devices;
    std::stable_partition(entries.begin(), entries.end(), [](const auto& e) { return e.broadcast == true; });
    std::map<int, std::vector<DevicePtr>> reached;  // broadcast version -> the units it updates
    for (const auto& entry : entries) {
      if (entry.broadcast == true && !entry.incompatible && entry.fw) reached[entry.fw->version].push_back(entry.device);
    }
    std::vector<FirmwarePlanEntry> kept;
    std::vector<int> broadcastVersions;
    for (auto& entry : entries) {
      if (entry.collateral || entry.incompatible || !entry.fw) continue;
      const int version = entry.fw->version;
      if (std::find(broadcastVersions.begin(), broadcastVersions.end(), version) != broadcastVersions.end()) continue;
      if (entry.broadcast == true) {
        broadcastVersions.push_back(version);
        entry.reaches = reached[version];
      }
      kept.push_back(std::move(entry));
    }
    entries = std::move(kept);
  }
  return plan;
}

}  // namespace dedar
