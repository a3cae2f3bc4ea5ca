#pragma once
// What the exporter knows of one unit and how its register groups become metrics: which
// groups a probe reads (only those the unit's kind, firmware and configuration have),
// and the metric families they give.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dedar/DeviceManager.h"
#include "dedar/exporter/Exposition.h"

namespace dedar::exporter {

// Facts read once per identification.
struct UnitProfile {
  std::string uid;
  std::string hardwareId;  // from idchip; survives a renumbering, unlike uid
  std::string ip;
  uint16_t unit = 0;
  std::string kind;
  std::string serial;
  std::string firmware;
  std::string name;
  DevicePtr device;  // null while the last identification did not find the unit
  bool profiled = false;  // its configuration and names were read; else a probe cannot read it
  std::optional<double> missingSince;  // clock time of the first identification without it

  size_t phases = 0;
  size_t outlets = 0;
  size_t branches = 0;
  size_t sensors = 0;
  bool totals = false;
  bool neutral = false;
  bool externalTemperature = false;
  std::vector<std::string> outletNames;
  RegisterValues limits;  // the settings group's current limits (stimcm, stomcm)
  // Registers the unit has (kind and firmware), and the groups a probe reads.
  std::vector<std::string> readable;
  std::vector<std::string> groups;

  bool has(const std::string& mnemonic) const;
  // What tells units apart across identifications: the hardware id, else the uid.
  const std::string& identity() const { return hardwareId.empty() ? uid : hardwareId; }
};

// The identity of a device as the exporter labels it: ip, unit, uid, kind, hardware id.
UnitProfile unitIdentity(const DevicePtr& device);
// Reads the configuration and naming groups of an identified device and plans its
// probes; profiled stays false when the unit did not answer them.
UnitProfile profileUnit(const DevicePtr& device);

// The measurement groups of one probe, by group name; up is false when any failed.
struct UnitReading {
  bool up = false;
  OrderedMap<RegisterValues> groups;
};

// Reads the planned groups, past the cache, stopping at the first that fails; a unit
// that was not profiled is down.
UnitReading readUnit(const UnitProfile& profile);

// The per-device families, declared in a fixed order so every probe looks alike.
void declareDeviceFamilies(Exposition& out);
// tkmt_device_info and tkmt_device_up, and when the unit answered its measurements.
void addUnitMetrics(Exposition& out, const UnitProfile& profile, const UnitReading* reading);

}  // namespace dedar::exporter
