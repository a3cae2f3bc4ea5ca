#pragma once
// The device manager's list with an index by interface, so finding, adding and removing
// a device costs the size of its ring, not of the fleet. Not locked: its owner guards it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dedar/devices/AbstractDevice.h"

namespace dedar {

class DeviceIndex {
 public:
  using DevicePtr = std::shared_ptr<AbstractDevice>;

  // By its current unit address (a renumbered device is found under its new one).
  DevicePtr find(const std::string& ip, uint16_t unit) const;
  bool hasPortal(const std::string& ip) const;
  // False (and nothing added) when a device of that IP and unit is listed already.
  bool add(const DevicePtr& device);
  // The successor takes the listed predecessor's place (its position and its ring);
  // the position, or nothing when the predecessor is not listed.
  std::optional<size_t> replace(const DevicePtr& predecessor, const DevicePtr& successor);
  // The device removed, or null.
  DevicePtr remove(const std::string& ip, uint16_t unit);
  // As given (a device file is taken whole).
  void assign(const std::vector<DevicePtr>& devices);
  void clear();
  // In order of addition.
  std::vector<DevicePtr> list() const;
  size_t size() const { return list_.size() - removed_; }

 private:
  void append(const DevicePtr& device);
  void compact();

  std::vector<DevicePtr> list_;  // a removed device leaves a null until the next compaction
  size_t removed_ = 0;
  std::unordered_map<const AbstractDevice*, size_t> positions_;  // in list_
  std::unordered_map<std::string, std::vector<DevicePtr>> rings_;  // by IP
};

}  // namespace dedar
