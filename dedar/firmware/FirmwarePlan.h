#pragma once
// A firmware update plan: per interface, the devices to update, each with the firmware
// to install and how (one broadcast to the ring, or this unit alone).
#include <optional>
#include <string>
#include <vector>

#include "dedar/DeviceManager.h"
#include "dedar/Helper.h"
#include "dedar/Json.h"
#include "dedar/OrderedMap.h"

namespace dedar {

struct FirmwarePlanEntry {
  DevicePtr device;
  std::optional<Firmware> fw;
  // Absent until the plan is prepared or the operator chose.
  std::optional<bool> broadcast;
  bool fast = false;          // an individual update of a hybrid ring master
  bool collateral = false;    // not selected, but a planned broadcast updates it
  bool incompatible = false;  // cannot take this firmware
  bool deep = false;          // the ring holds a classic device: every block group goes three times
  // The ring cannot be broadcast to (a unit it would reach cannot take the firmware):
  // this unit is updated on its own. Never cleared once set.
  bool noBroadcast = false;
  // A broadcast kept by filtering: every known unit it updates (its own device and the
  // ring members), each of whose versions is checked once it is over.
  std::vector<DevicePtr> reaches;

  Json toJson() const;
};

struct FirmwarePlanInterface {
  std::vector<FirmwarePlanEntry> devices;
  // Why the ring gets no broadcast; empty when nothing stands in its way.
  std::string note;
};

// IP -> the interface's entries, in the order of the interface map.
using FirmwarePlan = OrderedMap<FirmwarePlanInterface>;

// The selected devices grouped like the device manager's interface map, no flags set.
FirmwarePlan firmwarePlanFor(const std::vector<DevicePtr>& devices);
size_t plannedEntries(const FirmwarePlan& plan);
Json firmwarePlanToJson(const FirmwarePlan& plan);

}  // namespace dedar
