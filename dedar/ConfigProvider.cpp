/*
 * Supplies the defaults and the typed reading that all configuration providers share. A typed
 * getter asks the provider's own getConfig for the stored value, converts it if its type allows,
 * and otherwise takes the default found by defaultOf in one of two tables. The tables and the list
 * of secret keys are built on first use and stay constant afterwards, so references and pointers
 * into them remain valid.
 */
#include "dedar/ConfigProvider.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include <cmath>

#include "dedar/tkdm/Value.h"

namespace dedar {

const std::vector<Protocol> ConfigProvider::DEFAULT_PROTOCOL_ORDER = {Protocol::WEBAPI, Protocol::IPAPI};

// The lambda runs once, even when several threads make the first call together, as C++ guarantees
// for a local static.
const Json& defaultConfig() {
  static const Json defaults = [] {
    Json presets = Json::object();
    presets["Unit Identification"] = {"idtkdm", "idfwvs", "idonbr", "idpart", "idsnbr",
                                      "idchip", "idaddr", "idfwbd", "idmaca"};
    presets["Basic Settings 1"] = {"stdvnm", "stdvlc", "stuser", "stpkdr", "strsal",
                                   "stextn", "stfodl", "stpsav", "stopom"};
    presets["Basic Settings 2"] = {"idspdt", "stmaxt", "stdiso", "stcddt", "stsnsa", "stunlo", "starsa"};
    presets["Advanced Settings"] = {"stimcm", "stomcm", "stomct", "stimct", "stinnm", "stolnm", "stiodl", "strebt"};
    presets["Configuration"] = {"cfnrph", "cfnrno", "cfnrso", "cfnrmo", "cfamps"};
    presets["Input Measurements"] = {"imkwht", "imkwhs", "impfac", "imcrac", "imcrpk", "imvoac", "imvodp", "imwkhf"};
    // "omuwhs" names no register; kept as the devices' documentation has it.
    presets["Output Measurements"] = {"omkwht", "omkwhs", "ompfac", "omcrac", "omcrpk", "omvoac", "omuwhs"};
    presets["Sensors"] = {"pditem", "pdetem", "pdinpk", "pdexpk", "snstyp", "snsval", "snsnme", "snsenm"};

    Json config = Json::object();
    config["ipapi_timeout"] = 5;
    config["ipapi_yield"] = 0.1;
    config["ipapi_port"] = 7783;
    config["webapi_timeout"] = 5;
    config["scan_timeout"] = 12;
    config["cache_expire"] = 1000;
    config["file_compat_nr"] = 6;
    config["downshift_tries"] = 5;
    config["max_threads"] = 52;
    config["last_preset_used"] = "Default template";
    config["presets"] = presets;
    return config;
  }();
  return defaults;
}

const Json& optionalDefaults() {
  static const Json defaults = Json{{"ipapi_factory_key", "0000000000000000"},
                                    {"webapi_factory_passwords", {"super", "admin", "power", "user", "viewer"}},
                                    {"webapi_ca_file", ""},
                                    {"webapi_https_port", 443},
                                    // Empty: "journal" in the window's data folder.
                                    {"journal_dir", ""}};
  return defaults;
}

namespace {

// Looks in the main table first, then in the optional one; null means that neither knows the key.
const Json* defaultOf(const std::string& key) {
  if (auto found = defaultConfig().find(key); found != defaultConfig().end()) return &*found;
  if (auto found = optionalDefaults().find(key); found != optionalDefaults().end()) return &*found;
  return nullptr;
}

// Booleans, null, lists and objects give nullopt, as does text that does not parse as a number.
std::optional<double> asNumber(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parseDecimalText(value.get<std::string>());
  return std::nullopt;
}

// Gives 0 for an unknown key and for one whose default is not a number, such as "journal_dir".
double defaultNumber(const std::string& key) {
  const Json* found = defaultOf(key);
  return found && found->is_number() ? found->get<double>() : 0;
}

}  // namespace

// A missing key takes its default silently; a stored value of the wrong kind is also logged, by
// key and without the value.
double ConfigProvider::getNumber(const std::string& key) const {
  auto stored = getConfig(key);
  if (stored) {
    if (auto number = asNumber(*stored)) return *number;
    spdlog::warn("Configuration key {} does not hold a number; using its default.", key);
  }
  return defaultNumber(key);
}

int64_t ConfigProvider::getInt(const std::string& key) const {
  double number = getNumber(key);
  // Converting a double outside the int64_t range is undefined behaviour, so the check precedes
  // the cast. 9.0e18 lies just under the type's maximum of about 9.22e18. The cast drops the
  // fraction: 5.9 becomes 5.
  if (!std::isfinite(number) || std::fabs(number) > 9.0e18) return static_cast<int64_t>(defaultNumber(key));
  return static_cast<int64_t>(number);
}

std::string ConfigProvider::getText(const std::string& key) const {
  auto stored = getConfig(key);
  if (stored && stored->is_string()) return stored->get<std::string>();
  // A stored number is given as its JSON text, so 7783 becomes "7783". Other types fall through to
  // the default, which counts only if it is text; a list default gives an empty string.
  if (stored && stored->is_number()) return stored->dump();
  const Json* found = defaultOf(key);
  return found && found->is_string() ? found->get<std::string>() : std::string();
}

const std::vector<std::string>& secretSettingKeys() {
  static const std::vector<std::string> keys = {"ipapi_factory_key", "webapi_factory_passwords", "ipapi_key",
                                                "ipapi_rc4_key",     "webapi_pass",              "webapi_password",
                                                "webapi_auth"};
  return keys;
}

// The match is exact, including case.
bool isSecretSetting(const std::string& key) {
  const auto& keys = secretSettingKeys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace dedar
