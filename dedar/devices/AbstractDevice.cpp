#include "dedar/devices/AbstractDevice.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "dedar/Helper.h"
#include "dedar/Utf8.h"
#include "dedar/devices/PackedValues.h"
#include "dedar/tkdm/RegisterHelper.h"

namespace dedar {

namespace {

constexpr const char* kIdentification = "identification";
constexpr const char* kPortalEntry = "portal";

std::string uidText(const std::string& ip, uint16_t unit) { return ip + "#" + std::to_string(unit); }

std::vector<Protocol> defaultOrder(const std::optional<std::vector<Protocol>>& order) {
  return order ? *order : ConfigProvider::DEFAULT_PROTOCOL_ORDER;
}

// A missing value and one that is not a whole number both give nullopt.
std::optional<int64_t> wholeOf(const std::optional<Value>& value) {
  if (!value) return std::nullopt;
  return value->toWhole();
}

}  // namespace

AbstractDevice::AbstractDevice(const ConfigProvider* dedar, std::string ip, std::optional<uint16_t> unit,
                               std::optional<ConnectionParams> params, std::shared_ptr<Communicator> communicator,
                               std::optional<std::vector<Protocol>> order, Clock& clock)
    : dedar_(dedar), clock_(clock), ip_(std::move(ip)), communicator_(std::move(communicator)), unitAddress_(unit) {
  if (unit) {
    std::string compact = ip_;
    compact.erase(std::remove(compact.begin(), compact.end(), ':'), compact.end());
    uid_ = uidText(compact, *unit);
  }
  if (!communicator_)
    communicator_ = std::make_shared<Communicator>(dedar_, ip_, std::move(params), defaultOrder(order), clock_);
  if (dedar_) cacheExpire_ = dedar_->getNumber("cache_expire");
}

void AbstractDevice::forceUnit(uint16_t unit, std::string uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  unitAddress_ = unit;
  uid_ = std::move(uid);
}

std::optional<uint16_t> AbstractDevice::unitAddress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unitAddress_;
}

std::optional<std::string> AbstractDevice::getUid() const {
  // unitAddress() takes the mutex itself, so it must not be held here. ip_ needs no lock, as it
  // does not change after construction.
  auto unit = unitAddress();
  if (!unit) return std::nullopt;
  return uidText(ip_, *unit);
}

std::optional<bool> AbstractDevice::firstInRing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return firstInRing_;
}

std::optional<int64_t> AbstractDevice::ringStatus() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ringStatus_;
}

std::optional<size_t> AbstractDevice::ringIndex() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ringIndex_;
}

void AbstractDevice::setRingIndex(size_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  ringIndex_ = index;
}

double AbstractDevice::cacheExpire() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cacheExpire_;
}

void AbstractDevice::setCacheExpire(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  cacheExpire_ = seconds;
}

void AbstractDevice::load(std::optional<bool> firstInRing, std::optional<int64_t> ringStatus,
                          std::optional<RegisterCache> data) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (firstInRing) firstInRing_ = firstInRing;
  if (ringStatus) ringStatus_ = ringStatus;
  if (data) {
    data_.clear();
    for (const auto& [group, entry] : *data)
      data_[group] = PackedGroup{entry.time, packValues(entry.values), std::nullopt, {}};
  }
}

RegisterValues AbstractDevice::valuesOf(const std::string& group, const PackedGroup& entry) {
  if (!entry.block) return unpackValues(entry.values);
  RegisterValues values = decodeGroup(group, *entry.block);
  for (const auto& mnemonic : entry.cleared) values.erase(mnemonic);
  return values;
}

std::optional<Value> AbstractDevice::valueOf(const std::string& group, const PackedGroup& entry,
                                             const std::string& mnemonic) {
  if (!entry.block) return unpackValue(entry.values, mnemonic);
  if (std::find(entry.cleared.begin(), entry.cleared.end(), mnemonic) != entry.cleared.end()) return std::nullopt;
  const Register* member = groupMember(group, mnemonic);
  if (!member) return std::nullopt;
  return decodeMember(*member, *entry.block);
}

void AbstractDevice::unblock(const std::string& group, PackedGroup& entry) {
  if (!entry.block) return;
  entry.values = packValues(valuesOf(group, entry));
  entry.block.reset();
  entry.cleared.clear();
}

RegisterCache AbstractDevice::cache() const {
  std::lock_guard<std::mutex> lock(mutex_);
  RegisterCache cache;
  for (const auto& [group, entry] : data_) cache[group] = CachedGroup{entry.time, valuesOf(group, entry)};
  return cache;
}

void AbstractDevice::storeGroup(const std::string& group, RegisterValues values) {
  const double now = clock_.now();
  std::string packed = packValues(values);
  std::lock_guard<std::mutex> lock(mutex_);
  data_[group] = PackedGroup{now, std::move(packed), std::nullopt, {}};
}

void AbstractDevice::storeGroup(const std::string& group, GroupBlock block) {
  const double now = clock_.now();
  std::lock_guard<std::mutex> lock(mutex_);
  data_[group] = PackedGroup{now, std::string(), std::move(block), {}};
}

std::optional<Value> AbstractDevice::cachedValue(const std::string& group, const std::string& mnemonic) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = data_.find(group);
  if (entry == data_.end()) return std::nullopt;
  return valueOf(group, entry->second, mnemonic);
}

void AbstractDevice::storeValue(const std::string& group, const std::string& mnemonic, Value value) {
  std::lock_guard<std::mutex> lock(mutex_);
  PackedGroup& entry = data_[group];
  unblock(group, entry);
  RegisterValues values = unpackValues(entry.values);
  values[mnemonic] = std::move(value);
  entry.values = packValues(values);
}

bool AbstractDevice::isFresh(const std::string& group, double stored, double now) const {
  return group == kIdentification || cacheExpire_ == -1 || now - stored < cacheExpire_;
}

bool AbstractDevice::cachedFresh(const std::string& group, bool allowCache, RegisterValues& out) const {
  if (!allowCache) return false;
  const double now = clock_.now();
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = data_.find(group);
  if (found == data_.end() || !isFresh(group, found->second.time, now)) return false;
  out = valuesOf(group, found->second);
  return true;
}

std::optional<Value> AbstractDevice::cachedValue(const std::string& group, const std::string& mnemonic,
                                                 bool allowCache) const {
  if (!allowCache) return std::nullopt;
  const double now = clock_.now();
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = data_.find(group);
  if (found == data_.end() || !isFresh(group, found->second.time, now)) return std::nullopt;
  auto value = valueOf(group, found->second, mnemonic);
  if (!value || value->isNull()) return std::nullopt;
  return value;
}

// The result refers either into overrides_ or to the argument itself, so it must not outlive the
// register passed in. overrides_ is read without the lock because it is filled during
// construction.
const Register& AbstractDevice::effective(const Register& reg) const {
  auto override = overrides_.find(reg.Mnemonic);
  return override != overrides_.end() ? override->second : reg;
}

std::optional<RegisterValues> AbstractDevice::read(const std::string& readValue, Scope readType, bool cache) {
  const auto unit = unitAddress().value_or(0);
  if (readType == Scope::Group) {
    RegisterValues cached;
    if (cachedFresh(readValue, cache, cached)) return cached;
    if (communicator_->hasProtocol()) {
      auto reading = communicator_->readGroupCompact(readValue, unit, overrides_);
      noteExchange(reading.has_value());
      if (reading && reading->block) {
        RegisterValues values = decodeGroup(readValue, *reading->block);
        storeGroup(readValue, std::move(*reading->block));
        return values;
      }
      if (reading) {
        storeGroup(readValue, reading->values);
        return std::move(reading->values);
      }
    }
    spdlog::debug("Read FAIL");
    return std::nullopt;
  }

  const Register* reg = registerLookup(readValue);
  if (!reg) {
    spdlog::debug("Invalid register: {}", readValue);
    return std::nullopt;
  }
  if (!canReadRegister(*reg)) {
    spdlog::debug("Device {} at {} is not allowed to access register {}", className(), getUid().value_or(ip_),
                  readValue);
    return std::nullopt;
  }
  auto single = [&](const Communicator::GroupReading& group) -> std::optional<RegisterValues> {
    std::optional<Value> value;
    if (group.block) {
      if (const Register* member = groupMember(reg->Group, readValue)) value = decodeMember(*member, *group.block);
    } else if (auto found = group.values.find(readValue); found != group.values.end()) {
      value = found->second;
    }
    if (!value || value->isNull()) return std::nullopt;
    RegisterValues values;
    values[readValue] = std::move(*value);
    return values;
  };
  if (auto value = cachedValue(reg->Group, readValue, cache)) {
    RegisterValues values;
    values[readValue] = std::move(*value);
    return values;
  }
  if (communicator_->hasProtocol()) {
    auto group = communicator_->readGroupCompact(reg->Group, unit, overrides_);
    bool unanswered = !group && Communicator::lastCallUnanswered();
    if (group) {
      setAnswering(true);
      auto value = single(*group);
      if (group->block) {
        storeGroup(reg->Group, std::move(*group->block));
      } else {
        storeGroup(reg->Group, std::move(group->values));
      }
      if (value) return value;
    }
    auto alone = communicator_->read(readValue, Scope::Single, unit, overrides_);
    unanswered = unanswered || (!alone && Communicator::lastCallUnanswered());
    if (alone) setAnswering(true);
    else if (unanswered) setAnswering(false);
    if (alone) {
      spdlog::debug("Group -> single read fallback success");
      return alone;
    }
  }
  spdlog::debug("Read FAIL");
  return std::nullopt;
}

std::optional<Value> AbstractDevice::readValue(const std::string& mnemonic, bool cache) {
  // read() is virtual, so this also works for a kind with its own read path, such as Portal.
  auto values = read(mnemonic, Scope::Single, cache);
  if (!values || values->empty()) return std::nullopt;
  return values->begin()->second;
}

void AbstractDevice::clearFromCache(const std::string& mnemonic) {
  const Register* reg = registerLookup(mnemonic);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& group : {reg ? reg->Group : std::string(), std::string(kPortalEntry)}) {
    auto found = data_.find(group);
    if (found == data_.end()) continue;
    PackedGroup& entry = found->second;
    if (entry.block) {
      // After a write: the next read of it reads the group again and replaces the bytes.
      if (groupMember(group, mnemonic) &&
          std::find(entry.cleared.begin(), entry.cleared.end(), mnemonic) == entry.cleared.end())
        entry.cleared.push_back(mnemonic);
      continue;
    }
    RegisterValues values = unpackValues(entry.values);
    if (values.erase(mnemonic)) entry.values = packValues(values);
  }
}

void AbstractDevice::clearAllCache() {
  std::lock_guard<std::mutex> lock(mutex_);
  data_.clear();
}

std::optional<bool> AbstractDevice::write(const std::string& mnemonic, const Value& data) {
  if (!communicator_->hasProtocol() || data.isNull()) return std::nullopt;
  std::optional<bool> result;
  if (mnemonic == "idaddr") {
    result = moveUnit(data);
  } else if (mnemonic == "login") {
    result = setCredentials(data);
  } else {
    result = communicator_->write(mnemonic, unitAddress().value_or(0), data, overrides_);
    noteExchange(result == true);
  }
  if (result == true) clearFromCache(mnemonic);
  return result;
}

std::optional<Json> AbstractDevice::writeGroup(const std::string& group, const RegisterValues& data) {
  if (!communicator_->hasProtocol()) return std::nullopt;
  auto result = communicator_->writeGroup(group, unitAddress().value_or(0), data, overrides_);
  if (result && !result->empty()) {
    // Every mnemonic passed in is dropped, whatever its own status, because the cache can no
    // longer be relied on for a partly written group.
    for (const auto& [mnemonic, value] : data) clearFromCache(mnemonic);
  }
  return result;
}

void AbstractDevice::noteExchange(bool answered) {
  // Nothing sent (no client left, a register no protocol may read) changes nothing.
  if (answered) {
    setAnswering(true);
  } else if (Communicator::lastCallUnanswered()) {
    setAnswering(false);
  }
}

bool AbstractDevice::isOnline() const { return communicator_->hasProtocol(); }

namespace {

std::optional<std::string> hardwareIdText(const std::optional<Value>& chip) {
  if (!chip || !chip->isList() || chip->list().size() != 3) return std::nullopt;
  std::string text;
  for (const auto& part : chip->list()) {
    auto number = part.toWhole();
    if (!number) return std::nullopt;
    text += (text.empty() ? "" : "-") + std::to_string(*number);
  }
  return text;
}

}  // namespace

std::optional<std::string> AbstractDevice::hardwareId() { return hardwareIdText(readValue("idchip")); }

bool AbstractDevice::answersAt(uint16_t unit, const std::string& hardwareId) {
  auto values = communicator_->read("idchip", Scope::Single, unit, overrides_);
  if (!values || values->empty()) return false;
  return hardwareIdText(values->begin()->second) == hardwareId;
}

bool AbstractDevice::moveUnit(const Value& value) {
  const auto from = unitAddress();
  const auto chip = hardwareId();
  if (!setUnitAddress(value)) return false;
  const auto to = unitAddress();
  // A set-address that got no reply counts as done at protocol level: only the unit
  // answering at its new address shows that it moved.
  if (chip && to && answersAt(*to, *chip)) return true;
  spdlog::warn("Unit {} of {} does not answer at its new unit address {}", chip.value_or("?"), ip_,
               to ? std::to_string(*to) : "None");
  if (chip && from && answersAt(*from, *chip)) {
    spdlog::warn("Unit {} of {} is still at unit address {}", *chip, ip_, *from);
    if (const Register* reg = registerLookup("idaddr"); reg && cachedValue(reg->Group, "idaddr"))
      storeValue(reg->Group, "idaddr", Value(int64_t{*from}));
    std::lock_guard<std::mutex> lock(mutex_);
    unitAddress_ = *from;
  }
  return false;
}

bool AbstractDevice::setUnitAddress(const Value& value) {
  // Must precede the cast below, which would silently cut a number that does not fit in 16 bits.
  if (!isValidUnitAddress(value)) return false;
  // The change is sent by hardware id, so without one nothing is sent.
  const auto chip = hardwareId();
  if (!chip) return false;
  const auto address = static_cast<uint16_t>(*value.toWhole());
  spdlog::debug("Changing unit address from {} to {} (device HID ={})",
                unitAddress() ? std::to_string(*unitAddress()) : "None", address, *chip);
  try {
    // An answer of nullopt counts as failure too. The address held here changes only after a
    // confirmed success, since later requests are sent to it.
    if (communicator_->setUnitAddress(*chip, address) != true) return false;
  } catch (const std::exception& error) {
    spdlog::warn("Changing the unit address of {} failed: {}", *chip, error.what());
    return false;
  }
  // A cached idaddr would otherwise still name the old address.
  if (const Register* reg = registerLookup("idaddr"); reg && cachedValue(reg->Group, "idaddr"))
    storeValue(reg->Group, "idaddr", Value(int64_t{address}));
  // Locked only now, because unitAddress(), cachedValue() and storeValue() above lock the same
  // mutex and would deadlock. uid_ keeps the address from construction.
  std::lock_guard<std::mutex> lock(mutex_);
  unitAddress_ = address;
  return true;
}

// Checks the whole list before sending anything, so one malformed or invalid pair leaves all
// accounts unchanged.
bool AbstractDevice::setCredentials(const Value& pairs) {
  if (!pairs.isList()) return false;
  std::vector<std::optional<AccountCredentials>> accounts;
  for (const auto& pair : pairs.list()) {
    if (pair.isNull()) {
      // The empty place keeps later entries at their own account level, since the index is the
      // level.
      accounts.push_back(std::nullopt);
      continue;
    }
    if (!pair.isList() || pair.list().size() != 2) return false;
    const std::string user = pair.list()[0].toText().value_or("");
    auto password = pair.list()[1].toText();
    if (!validateUserPass(user, password.value_or(""))) {
      spdlog::debug("Invalid credentials entered for user {}", user);
      return false;
    }
    accounts.push_back(AccountCredentials{user, password});
  }
  auto webapi = communicator_->webapi();
  // A WEBAPI client without sync has no user id to tell which account is logged in.
  if (!webapi || !webapi->sync) {
    spdlog::debug("Could not update credentials: WEBAPI not connected");
    return false;
  }
  const auto loggedIn = static_cast<size_t>(webapi->sync->userid);
  // Copied before the update. With three accounts and user id 4 there is no new login, and the
  // interface keeps its current one.
  const std::optional<AccountCredentials> newLogin = loggedIn < accounts.size() ? accounts[loggedIn] : std::nullopt;
  const AccountOutcomes status = webapi->updateCredentials(accounts);
  std::vector<std::string> texts;
  for (const auto& outcome : status) texts.push_back(!outcome ? "None" : *outcome ? "True" : "False");
  spdlog::debug("Credentials update status: {}", fmt::join(texts, ", "));
  // Cleared whatever the outcomes, as some of the names may have changed even if others were
  // refused.
  clearFromCache("usname");
  // Only the logged-in account's own outcome may change the login this interface uses.
  if (newLogin && newLogin->username != "None" && newLogin->password != std::string("None") &&
      loggedIn < status.size() && status[loggedIn] == true) {
    const std::string password = newLogin->password.value_or("");
    // Hands the new login to the communicator, which would otherwise still hold the old one after
    // the device has taken the change. An empty password is passed as no password.
    communicator_->setWebapiLogin(newLogin->username,
                                  password.empty() ? std::nullopt : std::optional<std::string>(password));
  }
  // Accounts above the logged-in one may refuse; nothing sent at all is no success.
  const bool anySent = std::any_of(status.begin(), status.end(), [](const auto& outcome) { return outcome.has_value(); });
  // Refusals below the logged-in index are ignored. For user id 2 and the outcomes true, false,
  // true, false, skipped, the loop starts at index 2 and returns false because of index 3; had
  // index 3 been true, the false at index 1 would not matter.
  for (size_t n = loggedIn; n < status.size(); ++n) {
    if (status[n] == false) return false;
  }
  return anySent;
}

bool AbstractDevice::isHybridMaster() {
  auto mode = wholeOf(readValue("ethmod"));
  // A mode that cannot be read counts as no.
  return mode && (*mode == 0 || *mode == 5 || *mode == 13 || *mode == 21);
}

// Decides from the kind and the stored ring position alone, without asking the device. An unknown
// position counts as not first.
bool AbstractDevice::assumeRingMaster() const {
  static const std::vector<std::string> kinds = {"kelvo", "kelvoplus", "quarn", "tolvaplus", "portal"};
  return std::find(kinds.begin(), kinds.end(), devType()) != kinds.end() && firstInRing() == true;
}

bool AbstractDevice::isRingMaster() {
  // Tried first because it can save the read of ethmod.
  if (assumeRingMaster()) return true;
  auto mode = wholeOf(readValue("ethmod"));
  return mode && (*mode == 7 || *mode == 39);
}

// Judges the register as overridden for this kind, not as the general table has it.
bool AbstractDevice::canReadRegister(const Register& reg) { return hasDeviceSpecificAccess(effective(reg)); }

std::optional<std::string> AbstractDevice::canWriteRegister(const Register& given) {
  const Register& reg = effective(given);
  if (!hasDeviceSpecificAccess(reg)) return std::string("not writable");
  const auto protocols = communicator_->whichProtocols();
  auto connected = [&](Protocol protocol) {
    return std::find(protocols.begin(), protocols.end(), protocol) != protocols.end();
  };
  if ((connected(Protocol::IPAPI) && reg.Write.find("IPAPI") != std::string::npos) || reg.Write == "ALL")
    return std::nullopt;
  if (connected(Protocol::WEBAPI) && reg.Write.find("WEBAPI") != std::string::npos) {
    auto webapi = communicator_->webapi();
    if (!webapi || !writableByUser(reg, webapi->username())) return std::string("no access");
    return std::nullopt;
  }
  return std::string("not writable");
}

// The base class allows every register; the kinds narrow this down.
bool AbstractDevice::hasDeviceSpecificAccess(const Register&) { return true; }

// Goes through read() and so through the access check for idfwvs. A kind whose check calls this
// must let idfwvs pass without needing the version, or the two would call each other without end.
std::optional<int64_t> AbstractDevice::firmwareVersion() { return wholeOf(readValue("idfwvs")); }

Json AbstractDevice::toJson() const {
  Json json = Json::object();
  json["type"] = devType();
  json["ip"] = ip_;
  auto unit = unitAddress();
  json["unit"] = unit ? Json(*unit) : Json(nullptr);
  return json;
}

// ---- kinds --------------------------------------------------------------------

bool Orvik::hasDeviceSpecificAccess(const Register& reg) {
  // Decided without the firmware version, so no read is needed for these.
  if (reg.Added > 200) return false;
  if (reg.Added > 0) {
    auto version = firmwareVersion();
    // For a register added in 150, version 140 is refused and 150 accepted. An unknown version
    // lets it through.
    if (version && *version < reg.Added) return false;
  }
  // Compares the whole text: a register that lists WEBAPI beside another protocol stays readable.
  return reg.Read != "WEBAPI";
}

// Unlike Orvik, sets no upper limit on Added and does not look at the read protocols. An unknown
// version again lets the register through.
bool Kelvo::hasDeviceSpecificAccess(const Register& reg) {
  if (reg.Added > 0) {
    auto version = firmwareVersion();
    if (version && *version < reg.Added) return false;
  }
  return true;
}

RegisterOverrides ctRatioOverrides() {
  RegisterOverrides overrides;
  for (const char* mnemonic : {"stomct", "stimct"}) {
    // Works on a copy, so the shared register table stays as it is for other kinds. Both mnemonics
    // must exist in that table, as the lookup is dereferenced unchecked.
    Register reg = *registerLookup(mnemonic);
    // WEBAPI is absent from this list, so canWriteRegister() answers "not writable" when WEBAPI is
    // the only connected protocol.
    reg.Write = "DATABUS, IPAPI, SNMP, MODBUS, DATABUS_INFRA";
    reg.Description = "The multiplier to use in case /5 current transformers are used. Defaults to 1.";
    overrides[mnemonic] = reg;
  }
  return overrides;
}

Tolva::Tolva(const ConfigProvider* dedar, std::string ip, std::optional<uint16_t> unit,
             std::optional<ConnectionParams> params, std::shared_ptr<Communicator> communicator,
             std::optional<std::vector<Protocol>> order, Clock& clock)
    : Orvik(dedar, std::move(ip), unit, std::move(params), std::move(communicator), std::move(order), clock) {
  overrides_ = ctRatioOverrides();
}

Quarn::Quarn(const ConfigProvider* dedar, std::string ip, std::optional<uint16_t> unit,
             std::optional<ConnectionParams> params, std::shared_ptr<Communicator> communicator,
             std::optional<std::vector<Protocol>> order, Clock& clock)
    : Kelvo(dedar, std::move(ip), unit, std::move(params), std::move(communicator), std::move(order), clock) {
  overrides_ = ctRatioOverrides();
}

Portal::Portal(const ConfigProvider* dedar, std::string ip, std::optional<uint16_t>,
               std::optional<ConnectionParams> params, std::shared_ptr<Communicator> communicator,
               std::optional<std::vector<Protocol>> order, Clock& clock)
    : AbstractDevice(dedar, ip, 0, std::move(params), std::move(communicator), std::move(order), clock) {
  forceUnit(0, uidText(ip, 0));
}

bool Portal::hasDeviceSpecificAccess(const Register& reg) {
  // Must come first: firmwareVersion() below reads this very register through the same check and
  // would otherwise recurse.
  if (reg.Mnemonic == "idfwvs") return true;
  if (reg.Mnemonic != "horist" && reg.Mnemonic != "hobrin") return false;
  auto version = firmwareVersion();
  // Only a version known to be 0 blocks the two registers; an unknown one does not.
  return !(version && *version == 0);
}

std::optional<RegisterValues> Portal::read(const std::string& readValue, Scope readType, bool) {
  if (readType != Scope::Single) return std::nullopt;
  const Register* reg = registerLookup(readValue);
  if (!reg || !canReadRegister(*reg)) return std::nullopt;
  if (auto cached = cachedValue(kPortalEntry, readValue); cached && !cached->isNull()) {
    RegisterValues values;
    values[readValue] = std::move(*cached);
    return values;
  }
  auto values = communicator()->read(readValue, Scope::Single, 0, overrides_);
  noteExchange(values.has_value());
  if (!values || !values->count(readValue)) return std::nullopt;
  storeValue(kPortalEntry, readValue, values->at(readValue));
  RegisterValues result;
  result[readValue] = values->at(readValue);
  return result;
}

// Refuses with false, where the base class uses nullopt for a write it did not attempt.
std::optional<bool> Portal::write(const std::string&, const Value&) { return false; }

std::optional<Json> Portal::writeGroup(const std::string&, const RegisterValues&) { return std::nullopt; }

std::shared_ptr<AbstractDevice> makeDevice(const std::string& kind, const ConfigProvider* dedar, std::string ip,
                                           std::optional<uint16_t> unit, std::shared_ptr<Communicator> communicator,
                                           std::optional<std::vector<Protocol>> order, Clock& clock) {
  const std::string name = asciiLower(kind);
  auto make = [&](auto* tag) -> std::shared_ptr<AbstractDevice> {
    using Kind = std::remove_pointer_t<decltype(tag)>;
    return std::make_shared<Kind>(dedar, std::move(ip), unit, std::nullopt, std::move(communicator), std::move(order),
                                  clock);
  };
  if (name == "orvik") return make(static_cast<Orvik*>(nullptr));
  if (name == "tolva") return make(static_cast<Tolva*>(nullptr));
  if (name == "kelvo") return make(static_cast<Kelvo*>(nullptr));
  if (name == "kelvoplus") return make(static_cast<KelvoPlus*>(nullptr));
  if (name == "tolvaplus") return make(static_cast<TolvaPlus*>(nullptr));
  if (name == "quarn") return make(static_cast<Quarn*>(nullptr));
  if (name == "portal") return make(static_cast<Portal*>(nullptr));
  return nullptr;
}

}  // namespace dedar
