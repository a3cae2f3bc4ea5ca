/*
 * Turns the JSON description of a fleet into plain specs, from the outside in: the file is parsed,
 * then its interfaces are walked, and each interface reads the units of its ring. A `where` text
 * such as "interface 2 unit 3" is built on the way down, so an error can name the place it came
 * from. Specs start out default-constructed and their own values mostly serve as fallbacks, which
 * keeps those defaults in the header. The first error throws and no partial fleet is returned.
 */
#include "sim/Fleet.h"

#include <fstream>
#include <stdexcept>

#include "dedar/tkdm/RegisterHelper.h"

namespace sim {

namespace {

// Looks up one optional setting. A key that is absent and one set to null both give the fallback;
// a value that cannot be converted to T becomes std::invalid_argument, naming the place and the
// key.
template <class T>
T field(const dedar::Json& object, const char* key, T fallback, const std::string& where) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return fallback;
  try {
    return found->get<T>();
  } catch (const std::exception&) {
    throw std::invalid_argument(where + ": \"" + key + "\" has the wrong type");
  }
}

UnitSpec unitFrom(const dedar::Json& json, const std::string& where) {
  if (!json.is_object()) throw std::invalid_argument(where + " must be an object");
  UnitSpec unit;
  unit.address = field<uint16_t>(json, "address", unit.address, where);
  // A FrameError is turned into std::invalid_argument here, the type the header promises to
  // callers, and gains the unit's position.
  try {
    unit.hwid = dedar::parseHardwareId(field<std::string>(json, "hwid", "", where));
  } catch (const dedar::FrameError& error) {
    throw std::invalid_argument(where + ": " + error.what());
  }
  unit.idspdt = field<int64_t>(json, "idspdt", unit.idspdt, where);
  unit.idfwvs = field<int64_t>(json, "idfwvs", unit.idfwvs, where);
  unit.ethmod = field<int64_t>(json, "ethmod", unit.ethmod, where);
  unit.latency_ms = field<int>(json, "latency_ms", unit.latency_ms, where);
  unit.silent_set_address = field<bool>(json, "silent_set_address", unit.silent_set_address, where);
  // Read without field(), so null is refused here rather than taken as absent. The mnemonics
  // inside are copied unchecked, unlike those in "ignore_writes".
  if (auto registers = json.find("registers"); registers != json.end()) {
    if (!registers->is_object()) throw std::invalid_argument(where + ": \"registers\" must be an object");
    unit.registers = *registers;
  }
  if (auto ignored = json.find("ignore_writes"); ignored != json.end()) {
    if (!ignored->is_array()) throw std::invalid_argument(where + ": \"ignore_writes\" must be a list of mnemonics");
    for (const auto& mnemonic : *ignored) {
      // The string test must come first: get<std::string>() throws the JSON library's own
      // exception on other types.
      if (!mnemonic.is_string() || !dedar::registerLookup(mnemonic.get<std::string>()))
        throw std::invalid_argument(where + ": \"ignore_writes\" names an unknown register");
      unit.ignore_writes.push_back(mnemonic.get<std::string>());
    }
  }
  return unit;
}

InterfaceSpec interfaceFrom(const dedar::Json& json, const std::string& where) {
  if (!json.is_object()) throw std::invalid_argument(where + " must be an object");
  InterfaceSpec setup;
  setup.ip = field<std::string>(json, "ip", setup.ip, where);
  setup.ipapi = field<bool>(json, "ipapi", setup.ipapi, where);
  setup.ipapi_port = field<uint16_t>(json, "ipapi_port", setup.ipapi_port, where);
  setup.ipapi_key = field<std::string>(json, "ipapi_key", setup.ipapi_key, where);
  // Checked even when "ipapi" is false; the size is counted in bytes.
  if (setup.ipapi_key.size() != 16) throw std::invalid_argument(where + ": \"ipapi_key\" must be 16 characters");
  setup.webapi = field<bool>(json, "webapi", setup.webapi, where);
  setup.webapi_port = field<uint16_t>(json, "webapi_port", setup.webapi_port, where);
  setup.https = field<bool>(json, "https", setup.https, where);
  setup.basic_auth = field<bool>(json, "basic_auth", setup.basic_auth, where);
  setup.portal = field<bool>(json, "portal", setup.portal, where);
  setup.latency_ms = field<int>(json, "latency_ms", setup.latency_ms, where);
  setup.reboot_seconds = field<double>(json, "reboot_seconds", setup.reboot_seconds, where);
  setup.uptime_seconds = field<int64_t>(json, "uptime_seconds", setup.uptime_seconds, where);
  if (auto accounts = json.find("accounts"); accounts != json.end()) {
    if (!accounts->is_array()) throw std::invalid_argument(where + ": \"accounts\" must be a list");
    for (const auto& account : *accounts) {
      setup.accounts.push_back({field<std::string>(account, "user", "", where),
                               field<std::string>(account, "password", "", where)});
    }
  }
  // Unlike "accounts", the ring may not be left out: an interface with a portal and no units still
  // has to give an empty list.
  auto ring = json.find("ring");
  if (ring == json.end() || !ring->is_array()) throw std::invalid_argument(where + ": \"ring\" must be a list");
  for (size_t n = 0; n < ring->size(); ++n)
    setup.ring.push_back(unitFrom((*ring)[n], where + " unit " + std::to_string(n + 1)));
  if (setup.ring.empty() && !setup.portal) throw std::invalid_argument(where + ": the ring needs at least one unit");
  return setup;
}

}  // namespace

FleetSpec FleetSpec::fromJson(const dedar::Json& json) {
  // The order matters: operator[] on a const object needs the key to exist, so contains() goes
  // before it.
  if (!json.is_object() || !json.contains("interfaces") || !json["interfaces"].is_array())
    throw std::invalid_argument("a fleet file is an object with a list \"interfaces\"");
  FleetSpec fleet;
  for (size_t n = 0; n < json["interfaces"].size(); ++n)
    fleet.interfaces.push_back(interfaceFrom(json["interfaces"][n], "interface " + std::to_string(n + 1)));
  return fleet;
}

FleetSpec FleetSpec::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument("cannot read fleet file " + path);
  // Only JSON library errors are reworded with the path; the std::invalid_argument thrown by
  // fromJson passes through unchanged.
  try {
    return fromJson(dedar::Json::parse(in));
  } catch (const dedar::Json::exception& error) {
    throw std::invalid_argument(path + ": not valid JSON: " + error.what());
  }
}

}  // namespace sim
