#pragma once
// Turns the operator's choice (devices, each with a target firmware) into an update
// plan: broadcast or individual updates, ring members a broadcast updates as well,
// devices that cannot take the firmware, and rings that need the slow block transfer.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dedar/DeviceManager.h"
#include "dedar/Helper.h"
#include "dedar/firmware/FirmwarePlan.h"

namespace dedar {

class FirmwareUpdateScheme {
 public:
  // The device manager's devices give the full rings.
  explicit FirmwareUpdateScheme(const DeviceManager& deviceManager);
  // unknownUnits: (IP, unit) of ring members of no known kind; a broadcast reaches them too.
  explicit FirmwareUpdateScheme(std::vector<DevicePtr> knownDevices,
                                std::vector<std::pair<std::string, uint16_t>> unknownUnits = {});

  FirmwarePlan& removeCollateralsFWUScheme(FirmwarePlan& plan) const;
  // Sets the flags in place; "fast" and "incompatible" are never cleared.
  FirmwarePlan& prepareFWUScheme(FirmwarePlan& plan) const;
  // Keeps, per ring, one broadcast per target version and the individual updates whose
  // version is not broadcast to that ring.
  FirmwarePlan& filterFWUScheme(FirmwarePlan& plan) const;

  static bool isCompatible(AbstractDevice& device, const Firmware& firmware);
  // Why the device cannot take the firmware, or nullopt when it can.
  static std::optional<std::string> whyIncompatible(AbstractDevice& device, const Firmware& firmware);

 private:
  // Why a broadcast of these firmwares to the ring at ip must not go out, or nullopt.
  std::optional<std::string> broadcastBlocker(const std::string& ip, const std::vector<Firmware>& firmwares) const;

  InterfaceMap rings_;
  std::vector<std::pair<std::string, uint16_t>> unknownUnits_;
};

}  // namespace dedar
