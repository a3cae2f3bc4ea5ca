#pragma once
// A map that keeps insertion order (part of every file format and result here) and
// finds keys through a hash index, so large result maps stay fast.
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dedar {

template <class V>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> entries) {
    // A repeated key keeps its first place and takes the last value: a=1, b=2, a=3 becomes a=3,
    // b=2.
    for (const auto& entry : entries) (*this)[entry.first] = entry.second;
  }

  V& operator[](const std::string& key) {
    auto found = index_.find(key);
    if (found != index_.end()) return entries_[found->second].second;
    index_.emplace(key, entries_.size());
    entries_.emplace_back(key, V{});
    return entries_.back().second;
  }
  iterator find(const std::string& key) {
    auto found = index_.find(key);
    return found == index_.end() ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(found->second);
  }
  const_iterator find(const std::string& key) const {
    auto found = index_.find(key);
    return found == index_.end() ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(found->second);
  }
  size_t count(const std::string& key) const { return index_.count(key); }
  V& at(const std::string& key) {
    auto found = find(key);
    if (found == end()) throw std::out_of_range("no key " + key);
    return found->second;
  }
  const V& at(const std::string& key) const {
    auto found = find(key);
    if (found == end()) throw std::out_of_range("no key " + key);
    return found->second;
  }
  iterator erase(iterator position) {
    const size_t removed = static_cast<size_t>(position - entries_.begin());
    index_.erase(position->first);
    entries_.erase(position);
    for (size_t n = removed; n < entries_.size(); ++n) index_[entries_[n].first] = n;
    return entries_.begin() + static_cast<std::ptrdiff_t>(removed);
  }
  size_t erase(const std::string& key) {
    auto found = find(key);
    if (found == end()) return 0;
    erase(found);
    return 1;
  }
  void clear() {
    entries_.clear();
    index_.clear();
  }
  void reserve(size_t count) {
    entries_.reserve(count);
    index_.reserve(count);
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Order counts: the same pairs inserted in a different order are not equal.
  bool operator==(const OrderedMap& other) const { return entries_ == other.entries_; }
  bool operator!=(const OrderedMap& other) const { return !(*this == other); }

 private:
  std::vector<value_type> entries_;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace dedar
