#pragma once
// The command line's configuration: defaults overlaid by "dedar_config.json".
#include <mutex>
#include <optional>
#include <string>

#include "dedar/ConfigProvider.h"

namespace dedar {

class DEDAR : public ConfigProvider {
 public:
  static constexpr const char* DEDAR_CONFIG_FILE_NAME = "dedar_config.json";

  // An empty path means the current working directory. A missing or unusable file
  // leaves the defaults in force; reading never writes the file.
  explicit DEDAR(std::string configPath = "");

  void resetConfig();
  std::optional<Json> getConfig(const std::string& key) const override;
  Json getConfig() const override;
  bool writeConfig(const Json& data) override;
  // Writes the configuration as it stands.
  bool writeConfig();

  std::string filePath() const;
  // Why the file was refused: owned by another user, or writable by others, it could
  // make this program trust what someone else chose (a CA, a time-out). nullopt when
  // it was used or there is none.
  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  void readFile();
  bool saveLocked();

  const std::string configPath_;
  mutable std::mutex mutex_;
  Json config_;
  std::optional<std::string> refusal_;
};

// Why a configuration file must not be used: owned by another user, or writable by
// others, it could make a program trust what someone else chose (a CA, a time-out).
// nullopt when it may be used.
std::optional<std::string> configFileRefusal(const std::string& path);
// A loaded configuration object with the defaults it lacks added after its own keys.
Json withDefaults(Json loaded);

}  // namespace dedar
