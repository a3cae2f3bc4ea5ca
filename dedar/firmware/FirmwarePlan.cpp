/*
 * Builds an unprepared plan from the selected devices and turns plans into JSON. Grouping is left
 * to generateInterfaceDict, whose keys and order the plan takes over; each entry starts with just
 * its device, and the flags stay at their defaults.
 */
#include "dedar/firmware/FirmwarePlan.h"

namespace dedar {

Json FirmwarePlanEntry::toJson() const {
  Json args = Json::object();
  // A missing key means absent or false. Only broadcast can appear as false, which keeps an
  // explicit "no" apart from "not decided yet".
  if (fw) args["fw"] = Json::array({fw->version, fw->extra, fw->path});
  if (broadcast) args["broadcast"] = *broadcast;
  if (fast) args["fast"] = true;
  if (collateral) args["collateral"] = true;
  if (incompatible) args["incompatible"] = true;
  if (deep) args["deep"] = true;
  if (noBroadcast) args["noBroadcast"] = true;
  Json entry = Json::object();
  entry["device"] = device ? device->toJson() : Json(nullptr);
  entry["args"] = args;
  return entry;
}

FirmwarePlan firmwarePlanFor(const std::vector<DevicePtr>& devices) {
  FirmwarePlan plan;
  for (auto& [ip, record] : generateInterfaceDict(devices)) {
    FirmwarePlanInterface entries;
    for (const auto& entry : record.devices) {
      FirmwarePlanEntry planned;
      planned.device = entry.device;
      entries.devices.push_back(std::move(planned));
    }
    plan[ip] = std::move(entries);
  }
  return plan;
}

size_t plannedEntries(const FirmwarePlan& plan) {
  size_t count = 0;
  for (const auto& [ip, record] : plan) count += record.devices.size();
  return count;
}

Json firmwarePlanToJson(const FirmwarePlan& plan) {
  Json json = Json::object();
  for (const auto& [ip, record] : plan) {
    Json devices = Json::array();
    for (const auto& entry : record.devices) devices.push_back(entry.toJson());
    // The interface's own args stay empty, and its note is not part of the JSON.
    json[ip] = Json{{"devices", devices}, {"args", Json::object()}};
  }
  return json;
}

}  // namespace dedar
