#pragma once
// Turns the operator's choice (devices, each with a target firmware) into an update
// plan: broadcast or individual updates, ring members a broadcast updates as well,
// devices that cannot take the firmware, and rings that need the slow block transfer.
#include <vector>

#include "dedar/DeviceManager.h"
#include "dedar/Helper.h"
#include "dedar/firmware/FirmwarePlan.h"

namespace dedar {

class FirmwareUpdateScheme {
 public:
  // The device manager's devices give the full rings.
  explicit FirmwareUpdateScheme(const DeviceManager& deviceManager);
  explicit FirmwareUpdateScheme(std::vector<DevicePtr> knownDevices);

  FirmwarePlan& removeCollateralsFWUScheme(FirmwarePlan& plan) const;
  // Sets the flags in place; "fast" and "incompatible" are never cleared.
  FirmwarePlan& prepareFWUScheme(FirmwarePlan& plan) const;
  // Keeps, per ring, one broadcast per target version and the individual updates whose
  // version is not broadcast to that ring.
  FirmwarePlan& filterFWUScheme(FirmwarePlan& plan) const;

  static bool isCompatible(AbstractDevice& device, const Firmware& firmware);

 private:
  InterfaceMap rings_;
};

}  // namespace dedar
