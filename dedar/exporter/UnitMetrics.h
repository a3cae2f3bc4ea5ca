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
  std::string ip;
  uint16_t unit = 0;
  std::string kind;
  std::string serial;
  std::string firmware;
  std::string name;
  DevicePtr device;  // null while the last identification did not find the unit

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
};

// Reads the configuration and naming groups of an identified device and plans its
// probes; nullopt when the unit did not answer them.
std::optional<UnitProfile> profileUnit(const DevicePtr& device);

// The measurement groups of one probe, by group name; up is false when any failed.
struct UnitReading {
  bool up = false;
  OrderedMap<RegisterValues> groups;
};

// Reads the planned groups, past the cache, stopping at the first that fails.
UnitReading readUnit(const UnitProfile& profile);

// The per-device families, declared in a fixed order so every probe looks alike.
void declareDeviceFamilies(Exposition& out);
// tkmt_device_info and tkmt_device_up, and when the unit answered its measurements.
void addUnitMetrics(Exposition& out, const UnitProfile& profile, const UnitReading* reading);

}  // namespace dedar::exporter
