/*
 * Offers lookup and editing of presets by name, with each effective edit written through to the
 * configuration at once.
 */
#pragma once
// Named register presets: lists of mnemonics kept in the configuration's "presets".
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dedar/ConfigProvider.h"

namespace dedar {

class Presets {
 public:
  explicit Presets(ConfigProvider& dedar);

  std::vector<std::string> getKeys() const;
  std::optional<std::vector<std::string>> getPreset(const std::string& name) const;
  std::vector<std::pair<std::string, std::vector<std::string>>> getAllPresets() const;
  void writePresets();
  void updatePreset(const std::string& name, const std::vector<std::string>& mnemonics);
  void deletePreset(const std::string& name);
  std::string get_last_preset_used() const;
  void write_last_used_preset(const std::string& name);

 private:
  // Held by reference, so the provider must outlive this object.
  ConfigProvider& dedar_;
  // Kept as loaded: entries that are not text are filtered on reading and stay here until their
  // preset is replaced.
  Json presets_;
};

}  // namespace dedar
