#include "dedar/DeviceIndex.h"

#include <algorithm>

namespace dedar {

DeviceIndex::DevicePtr DeviceIndex::find(const std::string& ip, uint16_t unit) const {
  auto ring = rings_.find(ip);
  if (ring == rings_.end()) return nullptr;
  for (const auto& device : ring->second) {
    if (device->unitAddress() == unit) return device;
  }
  return nullptr;
}

bool DeviceIndex::hasPortal(const std::string& ip) const {
  auto ring = rings_.find(ip);
  return ring != rings_.end() && std::any_of(ring->second.begin(), ring->second.end(),
                                             [](const DevicePtr& device) { return device->devType() == "portal"; });
}

bool DeviceIndex::add(const DevicePtr& device) {
  if (find(device->ip(), device->unitAddress().value_or(0))) return false;
  append(device);
  return true;
}

void DeviceIndex::append(const DevicePtr& device) {
  positions_[device.get()] = list_.size();
  list_.push_back(device);
  rings_[device->ip()].push_back(device);
}

std::optional<size_t> DeviceIndex::replace(const DevicePtr& predecessor, const DevicePtr& successor) {
  auto position = positions_.find(predecessor.get());
  if (position == positions_.end()) return std::nullopt;
  const size_t at = position->second;
  positions_.erase(position);
  positions_[successor.get()] = at;
  list_[at] = successor;
  auto& ring = rings_[predecessor->ip()];
  ring.erase(std::find(ring.begin(), ring.end(), predecessor));
  if (ring.empty()) rings_.erase(predecessor->ip());
  rings_[successor->ip()].push_back(successor);
  return at;
}

DeviceIndex::DevicePtr DeviceIndex::remove(const std::string& ip, uint16_t unit) {
  DevicePtr device = find(ip, unit);
  if (!device) return nullptr;
  auto& ring = rings_[ip];
  ring.erase(std::find(ring.begin(), ring.end(), device));
  if (ring.empty()) rings_.erase(ip);
  auto position = positions_.find(device.get());
  list_[position->second] = nullptr;
  positions_.erase(position);
  if (++removed_ * 2 > list_.size()) compact();
  return device;
}

void DeviceIndex::assign(const std::vector<DevicePtr>& devices) {
  clear();
  for (const auto& device : devices) append(device);
}

void DeviceIndex::clear() {
  list_.clear();
  removed_ = 0;
  positions_.clear();
  rings_.clear();
}

std::vector<DeviceIndex::DevicePtr> DeviceIndex::list() const {
  std::vector<DevicePtr> devices;
  devices.reserve(size());
  for (const auto& device : list_) {
    if (device) devices.push_back(device);
  }
  return devices;
}

void DeviceIndex::compact() {
  list_ = list();
  removed_ = 0;
  for (size_t n = 0; n < list_.size(); ++n) positions_[list_[n].get()] = n;
}

}  // namespace dedar
