#pragma once
// What every library object asks of its configuration: the command line gives a DEDAR
// (dedar_config.json), the window its settings store. Values are JSON; the typed
// getters convert and fall back to the default of the key when a stored value has the
// wrong type, so a hand-edited file can never crash a caller.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dedar/Json.h"
#include "dedar/Protocol.h"

namespace dedar {

class CertificateTrust;

class ConfigProvider {
 public:
  virtual ~ConfigProvider() = default;

  // The stored value of one key; nullopt for an unknown key.
  virtual std::optional<Json> getConfig(const std::string& key) const = 0;
  // A copy of the whole configuration, to change and hand back to writeConfig.
  virtual Json getConfig() const = 0;
  // Merges the entries (given values win) and persists; false when not saved.
  virtual bool writeConfig(const Json& data) = 0;

  static const std::vector<Protocol> DEFAULT_PROTOCOL_ORDER;

  // Numbers, or text that reads as one; anything else gives the key's default.
  double getNumber(const std::string& key) const;
  int64_t getInt(const std::string& key) const;
  std::string getText(const std::string& key) const;

  // Decides on HTTPS certificates that no trusted CA vouches for (pinning); without
  // one only CA-signed certificates are used. Set before any client is made.
  void setCertificateTrust(std::shared_ptr<CertificateTrust> trust) { certificateTrust_ = std::move(trust); }
  CertificateTrust* certificateTrust() const { return certificateTrust_.get(); }

 private:
  std::shared_ptr<CertificateTrust> certificateTrust_;
};

// The library's keys with their defaults, in order.
const Json& defaultConfig();

// Settings a provider may hold beyond those: read through the typed getters, never
// written into a configuration file unless the user puts them there.
//   "ipapi_factory_key": the IPAPI key devices are delivered with (network scan probe).
//   "webapi_factory_passwords": the passwords the WEBAPI role accounts are delivered
//   with (the window's scan dialog warns when one is typed).
//   "webapi_ca_file": a PEM file of the CAs to trust for HTTPS, in place of the system's
//   ("": the system's).
//   "webapi_https_port": the WEBAPI port spoken over HTTPS (443).
//   "journal_dir": the folder of the change journal ("": "journal" in the window's data folder).
const Json& optionalDefaults();

// The keys of settings and connection parameters whose values are secrets (keys,
// passwords, communities): never logged, masked wherever a file leaves the machine.
const std::vector<std::string>& secretSettingKeys();
bool isSecretSetting(const std::string& key);

}  // namespace dedar
