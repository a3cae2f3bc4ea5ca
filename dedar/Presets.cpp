/*
 * Serves presets from a copy of the configuration's "presets" object taken at construction, so
 * later changes made to it elsewhere are not seen. Updates change the copy and then write it back
 * into the whole configuration. The last used name bypasses the copy and goes through the provider
 * each time.
 */
#include "dedar/Presets.h"

namespace dedar {

namespace {

// A preset from a hand-edited file may hold anything; keep its texts only.
std::vector<std::string> mnemonicsOf(const Json& list) {
  std::vector<std::string> mnemonics;
  if (!list.is_array()) return mnemonics;
  for (const auto& item : list) {
    if (item.is_string()) mnemonics.push_back(item.get<std::string>());
  }
  return mnemonics;
}

}  // namespace

Presets::Presets(ConfigProvider& dedar) : dedar_(dedar) {
  auto stored = dedar_.getConfig("presets");
  // A missing or malformed entry becomes an empty object, so the lookups and updates below can
  // rely on having an object.
  presets_ = stored && stored->is_object() ? *stored : Json::object();
}

std::vector<std::string> Presets::getKeys() const {
  std::vector<std::string> keys;
  for (const auto& [name, list] : presets_.items()) keys.push_back(name);
  return keys;
}

// An unknown name gives nullopt, while a known preset that is not a list gives an empty list.
std::optional<std::vector<std::string>> Presets::getPreset(const std::string& name) const {
  auto found = presets_.find(name);
  if (found == presets_.end()) return std::nullopt;
  return mnemonicsOf(*found);
}

std::vector<std::pair<std::string, std::vector<std::string>>> Presets::getAllPresets() const {
  std::vector<std::pair<std::string, std::vector<std::string>>> all;
  for (const auto& [name, list] : presets_.items()) all.emplace_back(name, mnemonicsOf(list));
  return all;
}

void Presets::writePresets() {
  // Only one key of the full configuration is replaced, so the other settings are kept.
  Json config = dedar_.getConfig();
  config["presets"] = presets_;
  dedar_.writeConfig(config);
}

void Presets::updatePreset(const std::string& name, const std::vector<std::string>& mnemonics) {
  presets_[name] = mnemonics;
  writePresets();
}

void Presets::deletePreset(const std::string& name) {
  // Deleting an unknown name removes nothing and skips the write.
  if (presets_.erase(name) > 0) writePresets();
}

std::string Presets::get_last_preset_used() const { return dedar_.getText("last_preset_used"); }

void Presets::write_last_used_preset(const std::string& name) {
  Json config = dedar_.getConfig();
  config["last_preset_used"] = name;
  dedar_.writeConfig(config);
}

}  // namespace dedar
