#include "dedar/communication/Communicator.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "dedar/Helper.h"
#include "dedar/RingTasks.h"
#include "dedar/Utf8.h"
#include "dedar/tkdm/RegisterHelper.h"

namespace dedar {

namespace {
// Whether this ring task's (or thread's) last read or write went out and got no answer.
const char kUnanswered = 0;
bool& unansweredFlag() { return RingTasks::local<bool>(&kUnanswered); }
}  // namespace

bool Communicator::lastCallUnanswered() { return unansweredFlag(); }


namespace {

// A device's hardware id text as the library writes it, or "" for one that is none
// (outside text: it reaches the renumbering, the result and the log).
std::string canonicalHardwareId(const std::string& text) {
  try {
    return hardwareIdText(parseHardwareId(text));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

namespace {

bool listsProtocol(const std::string& protocols, const std::string& protocol) {
  const std::string list = asciiLower(protocols);
  return list == "all" || list.find(asciiLower(protocol)) != std::string::npos;
}

bool logsDebug() { return spdlog::should_log(spdlog::level::debug); }
// Lines per exchange flood the log of a large site: only the trace level shows them.
bool logsExchanges() { return spdlog::should_log(spdlog::level::trace); }

// A device kind's own record for the mnemonic, else the catalogue's.
const Register* resolve(const std::string& mnemonic, const RegisterOverrides& overrides) {
  auto override = overrides.find(mnemonic);
  return override != overrides.end() ? &override->second : registerLookup(mnemonic);
}

// Register values for a log line, secrets left out.
std::string describe(const RegisterValues& values) {
  Json json = Json::object();
  for (const auto& [mnemonic, value] : values) json[mnemonic] = isSecretRegister(mnemonic) ? Json("***") : value.toJson();
  return dumpCompact(json);
}

std::string describe(const std::string& mnemonic, const Value& value) { return loggableValue(mnemonic, value); }

}  // namespace

bool protocolMayRead(const Register& reg, const std::string& protocol) { return listsProtocol(reg.Read, protocol); }

bool protocolMayWrite(const Register& reg, const std::string& protocol) {
  return listsProtocol(reg.Write, protocol) && reg.WriteAccess != "-";
}

ScanList scanListFromReplies(ScanList list, const std::vector<std::pair<uint16_t, std::string>>& replies) {
  std::vector<std::string> hardwareOf(list.size());  // the reply that gave each entry
  for (const auto& [unit, hwid] : replies) {
    if (unit == 0) {
      list.push_back(ScanEntry::hardware(hwid));
      hardwareOf.push_back(hwid);
      continue;
    }
    auto seen = std::find(list.begin(), list.end(), ScanEntry::unitAt(unit));
    if (seen != list.end()) {
      const size_t position = static_cast<size_t>(seen - list.begin());
      *seen = ScanEntry::hardware(hardwareOf[position]);
      list.push_back(ScanEntry::hardware(hwid));
    } else {
      list.push_back(ScanEntry::unitAt(unit));
    }
    hardwareOf.push_back(hwid);
  }
  return list;
}

std::optional<SetupFailure> combinedFailure(const std::vector<ProtocolFailure>& failures) {
  if (failures.empty()) return std::nullopt;
  SetupFailure combined{failures.front().failure.reason, {}};
  for (const auto& [protocol, failure] : failures)
    combined.message += (combined.message.empty() ? "" : "; ") + failure.message;
  return combined;
}

double scanLimitSeconds(double quietSeconds, std::optional<int64_t> ringUnits) {
  const int64_t units = ringUnits && *ringUnits >= 0 ? std::min(*ringUnits, MAX_RING_UNITS) : MAX_RING_UNITS;
  return SCAN_LIMIT_QUIET_PERIODS * quietSeconds + SCAN_LIMIT_SECONDS_PER_UNIT * static_cast<double>(units);
}

Communicator::Communicator(const ConfigProvider* dedar, std::string ip, std::optional<ConnectionParams> params,
                           std::vector<std::string> protocolOrder, Clock& clock)
    : dedar_(dedar), ip_(std::move(ip)), clock_(clock), params_(std::move(params)), order_(std::move(protocolOrder)) {
  if (!params_) return;
  // Nothing is sent anywhere for a text that is no IP address (a wildcard, a host name).
  if (!Helper::parseIP(ip_)) {
    spdlog::info("Invalid IP Address {}", ip_);
    throw std::invalid_argument("Invalid IP Address " + ip_);
  }
  initProtocols();
}

void Communicator::initProtocols() {
  std::optional<ConnectionParams> params;
  std::vector<std::string> order;
  {
    Lock lock(mutex_);
    params = params_;
    order = order_;
  }
  if (!params) return;
  // The clients connect while they are made: outside the lock, swapped in afterwards.
  auto wanted = [&](const char* name) {
    spdlog::debug("Setting up protocols for {}", ip_);
    return std::find(order.begin(), order.end(), name) != order.end() && params->uses(name);
  };
  std::shared_ptr<WEBAPIProtocol> webapi;
  std::shared_ptr<IPAPIProtocol> ipapi;
  std::map<std::string, SetupFailure> failed;
  if (wanted("WEBAPI")) {
    auto client = std::make_shared<WEBAPIProtocol>(dedar_, ip_, *params, clock_);
    if (client->conn) {
      webapi = std::move(client);
    } else if (client->connFailure) {
      failed["WEBAPI"] = *client->connFailure;
    }
  }
  if (wanted("IPAPI")) {
    auto client = std::make_shared<IPAPIProtocol>(dedar_, ip_, *params);
    if (client->conn) {
      ipapi = std::move(client);
    } else if (client->connFailure) {
      failed["IPAPI"] = *client->connFailure;
    }
  }
  Lock lock(mutex_);
  fails_ = {{"IPAPI", 0}, {"WEBAPI", 0}};
  webapi_ = std::move(webapi);
  ipapi_ = std::move(ipapi);
  failures_ = std::move(failed);
}

std::vector<ProtocolFailure> Communicator::protocolFailures() const {
  Lock lock(mutex_);
  std::vector<ProtocolFailure> failures;
  for (const auto& protocol : order_) {
    auto found = failures_.find(protocol);
    if (found != failures_.end()) failures.push_back({protocol, found->second});
  }
  return failures;
}

std::optional<int64_t> Communicator::reportedRingUnits() const {
  Lock lock(mutex_);
  return reportedRingUnits_;
}

std::shared_ptr<IPAPIProtocol> Communicator::ipapi() const {
  Lock lock(mutex_);
  return ipapi_;
}

std::shared_ptr<WEBAPIProtocol> Communicator::webapi() const {
  Lock lock(mutex_);
  return webapi_;
}

std::vector<std::string> Communicator::protocolOrder() const {
  Lock lock(mutex_);
  return order_;
}

void Communicator::setProtocolOrder(std::vector<std::string> order) {
  Lock lock(mutex_);
  order_ = std::move(order);
}

void Communicator::protocolOrderDownShift(const std::string& name) {
  Lock lock(mutex_);
  auto position = std::find(order_.begin(), order_.end(), name);
  if (position == order_.end() || position + 1 == order_.end()) return;
  spdlog::debug("Decreasing {} priority in protocol order for {}", name, ip_);
  std::iter_swap(position, position + 1);
}

int Communicator::consecutiveFails(const std::string& name) const {
  Lock lock(mutex_);
  auto found = fails_.find(name);
  return found == fails_.end() ? 0 : found->second;
}

std::optional<ConnectionParams> Communicator::connectionParams() const {
  Lock lock(mutex_);
  return params_;
}

void Communicator::setWebapiLogin(const std::string& user, const std::optional<std::string>& password) {
  Lock lock(mutex_);
  if (!params_) return;
  params_->webapi_user = user;
  if (password) params_->webapi_pass = *password;
}

void Communicator::countFailure(const std::string& name) {
  bool moveDown;
  {
    Lock lock(mutex_);
    const int limit = dedar_ ? static_cast<int>(dedar_->getInt("downshift_tries")) : 5;
    moveDown = ++fails_[name] > limit;
  }
  if (moveDown) protocolOrderDownShift(name);
}

void Communicator::resetFailures(const std::string& name) {
  Lock lock(mutex_);
  fails_[name] = 0;
}

bool Communicator::hasClient(const std::string& name) const {
  Lock lock(mutex_);
  return name == "IPAPI" ? ipapi_ != nullptr : name == "WEBAPI" ? webapi_ != nullptr : false;
}

std::vector<const Register*> Communicator::groupRegisters(const std::string& group,
                                                          const RegisterOverrides& overrides) const {
  std::vector<const Register*> members = groupMembers(group);  // by address already
  bool overridden = false;
  for (auto& member : members) {
    auto override = overrides.find(member->Mnemonic);
    if (override == overrides.end()) continue;
    member = &override->second;
    overridden = true;
  }
  if (overridden)
    std::stable_sort(members.begin(), members.end(),
                     [](const Register* a, const Register* b) { return a->RegisterStart < b->RegisterStart; });
  return members;
}

std::optional<RegisterValues> Communicator::read(const std::string& readValue, Scope readType, uint16_t unitAddress,
                                                 const RegisterOverrides& overrides) {
  const char* type = readType == Scope::Single ? "single" : "group";
  unansweredFlag() = false;
  for (const auto& protocol : protocolOrder()) {
    if (!hasClient(protocol)) continue;
    auto ipapi = this->ipapi();
    auto webapi = this->webapi();
    spdlog::trace("Read {} {} @ {} unit {} with {}", type, readValue, ip_, unitAddress, protocol);
    Outcome<RegisterValues> answer = Outcome<RegisterValues>::absent();
    bool exchanged = false;
    if (readType == Scope::Single) {
      const Register* reg = resolve(readValue, overrides);
      if (!reg) {
        spdlog::debug("-> Invalid Mnemonic");
        return std::nullopt;
      }
      if (!protocolMayRead(*reg, protocol)) {
        spdlog::debug("-> Not readable by {} not in {}", protocol, reg->Read);
      } else if (protocol == "IPAPI") {
        exchanged = true;
        if (auto values = ipapi->readRegister(*reg, unitAddress)) answer = std::move(*values);
      } else {
        exchanged = true;
        answer = webapi->readRegister(*reg, unitAddress);
      }
    } else {
      std::vector<const Register*> readable;
      for (const Register* reg : groupRegisters(readValue, overrides)) {
        if (protocolMayRead(*reg, protocol)) readable.push_back(reg);
      }
      if (readable.empty()) {
        spdlog::debug("-> Group {} not readable by {}", readValue, protocol);
      } else if (protocol == "IPAPI") {
        exchanged = true;
        if (auto values = ipapi->readGroup(readValue, unitAddress)) answer = std::move(*values);
      } else {
        exchanged = true;
        std::vector<Register> registers;
        for (const Register* reg : readable) registers.push_back(*reg);
        answer = webapi->readGroup(registers, readValue, unitAddress);
      }
    }
    if (answer.hasValue()) {
      if (logsExchanges()) spdlog::trace("-> Success, result = {}", describe(answer.value()));
      unansweredFlag() = false;
      resetFailures(protocol);
      return std::move(answer.value());
    }
    if (exchanged) unansweredFlag() = true;
    // A time-out counts like any failure: a protocol that keeps timing out moves down
    // instead of costing its full time limit on every operation.
    spdlog::debug(answer.isTimeout() ? "TIMEOUT, trying next protocol" : "-> Fail, trying next protocol");
    countFailure(protocol);
  }
  return noCommunicators("read", fmt::format("{} {} unit {}", readValue, type, unitAddress));
}

std::optional<bool> Communicator::write(const std::string& mnemonic, uint16_t unitAddress, const Value& data,
                                        const RegisterOverrides& overrides) {
  unansweredFlag() = false;
  for (const auto& protocol : protocolOrder()) {
    if (!hasClient(protocol)) continue;
    auto ipapi = this->ipapi();
    auto webapi = this->webapi();
    if (logsExchanges())
      spdlog::trace("Write {} {} @ {} unit {} data: {} with {}", "single", mnemonic, ip_, unitAddress,
                    describe(mnemonic, data), protocol);
    const Register* reg = resolve(mnemonic, overrides);
    if (!reg) {
      spdlog::debug("-> Invalid mnemonic");
      return false;
    }
    Outcome<bool> answer = Outcome<bool>::absent();
    if (!protocolMayWrite(*reg, protocol)) {
      spdlog::debug("-> Not writable by {} not in {}", protocol, reg->Write);
    } else if (auto problem = checkWriteInput(*reg, data)) {
      spdlog::debug("-> {}", *problem);
      return false;
    } else if (protocol == "IPAPI") {
      if (auto written = ipapi->writeRegister(*reg, unitAddress, data)) answer = *written;
      if (!answer.hasValue()) unansweredFlag() = true;
    } else if (isSecretRegister(mnemonic) && webapi->plainHttpSecretProblem(mnemonic)) {
      // Refused for the wire, not by the device: the secret goes over no other protocol
      // behind the operator's back.
      spdlog::error("{}", *webapi->plainHttpSecretProblem(mnemonic));
      return false;
    } else {
      answer = webapi->writeRegister(*reg, unitAddress, data);
      if (!answer.hasValue()) unansweredFlag() = true;
    }
    if (answer.hasValue() && !answer.value()) {
      spdlog::debug("-> Write fail");
      answer = Outcome<bool>::absent();
    }
    if (answer.hasValue()) {
      unansweredFlag() = false;
      spdlog::trace("-> Success, result = {}", "True");
      if (isSecretRegister(mnemonic)) spdlog::info("{} of {} unit {} written over {}", mnemonic, ip_, unitAddress, protocol);
      resetFailures(protocol);
      return true;
    }
    if (answer.isTimeout()) spdlog::debug("TIMEOUT, trying next protocol");
    countFailure(protocol);
  }
  return noCommunicators("write",
                         fmt::format("{} single unit {} data {}", mnemonic, unitAddress, describe(mnemonic, data)));
}

std::optional<Json> Communicator::writeGroup(const std::string& group, uint16_t unitAddress,
                                             const RegisterValues& data, const RegisterOverrides& overrides) {
  for (const auto& protocol : protocolOrder()) {
    if (!hasClient(protocol)) continue;
    auto webapi = this->webapi();
    if (logsExchanges())
      spdlog::trace("Write {} {} @ {} unit {} data: {} with {}", "group", group, ip_, unitAddress, describe(data),
                    protocol);
    std::vector<Register> members;
    for (const Register* reg : groupRegisters(group, overrides)) members.push_back(*reg);
    Json status = Json::object();
    for (const auto& reg : members) {
      auto value = data.find(reg.Mnemonic);
      if (!protocolMayWrite(reg, protocol)) {
        status[reg.Mnemonic] = false;
      } else if (auto problem = checkWriteInput(reg, value == data.end() ? Value() : value->second)) {
        spdlog::debug("-> {}", *problem);
        status[reg.Mnemonic] = false;
      } else {
        status[reg.Mnemonic] = true;
      }
    }
    // IPAPI has no group write; only WEBAPI serves one.
    if (protocol == "WEBAPI") {
      Json written = webapi->writeGroup(members, group, unitAddress, data, status);
      spdlog::trace("-> Success, result = {}", dumpCompact(written));
      resetFailures(protocol);
      return written;
    }
    countFailure(protocol);
  }
  return noCommunicators("write", fmt::format("{} group unit {}", group, unitAddress));
}

bool Communicator::isPortal() {
  for (const auto& protocol : protocolOrder()) {
    if (protocol != "IPAPI") continue;
    auto ipapi = this->ipapi();
    if (!ipapi) continue;
    auto values = ipapi->readRegister(*registerLookup("idfwvs"), 0);
    if (!values) {
      spdlog::error("{} is not a portal: the firmware version of unit 0 could not be read", ip_);
      return false;
    }
    return values->count("idfwvs") && values->at("idfwvs") == Value(18263);
  }
  return false;
}

std::optional<int64_t> Communicator::readRingUnits() {
  // Asked of the clients directly: a ring that reports no count is no failure of a protocol.
  const Register& honruf = *registerLookup("honruf");
  for (const auto& protocol : protocolOrder()) {
    std::optional<RegisterValues> values;
    if (auto client = ipapi(); protocol == "IPAPI" && client) values = client->readRegister(honruf, 0);
    if (auto client = webapi(); protocol == "WEBAPI" && client) values = client->readRegister(honruf, 0).toOptional();
    if (values && values->count("honruf")) {
      if (auto count = values->at("honruf").toWhole()) return count;
    }
  }
  return std::nullopt;
}

std::optional<ScanList> Communicator::scan(const std::function<bool()>& stop) {
  const double scanTimeout = dedar_ ? dedar_->getNumber("scan_timeout") : 12;
  const std::optional<int64_t> ringUnits = readRingUnits();
  {
    Lock lock(mutex_);
    reportedRingUnits_ = ringUnits;
  }
  for (const auto& protocol : protocolOrder()) {
    if (protocol == "IPAPI" && ipapi()) {
      auto client = ipapi();
      spdlog::debug("Scanning {} using IPAPI (t={})", ip_, scanTimeout);
      spdlog::debug("Checking if {} is a portal...", ip_);
      ScanList list;
      if (isPortal()) {
        spdlog::debug("{} is a portal.", ip_);
        list.push_back(ScanEntry::portal());
      }
      spdlog::debug("Sending scan broadcast frame and collecting responses...");
      std::vector<Frame> replies;
      try {
        IPAPIProtocol::Scoped scope(*client);
        Frame request;
        request.Fields = tkbus::ScanFields;
        request[FieldKind::COMMAND] = uint32_t{tkbus::CMD_BRSCAN};
        replies = client->broadcast_frame(request, scanTimeout, scanLimitSeconds(scanTimeout, ringUnits), clock_, stop);
      } catch (const std::exception& error) {
        spdlog::warn("Failed to broadcast frame.");
        throw;
      }
      if (!replies.empty()) {
        std::vector<std::pair<uint16_t, std::string>> units;
        std::string raw;
        for (const auto& reply : replies) {
          const auto* hwid = std::get_if<std::string>(&reply[FieldKind::HARDWAREID]);
          units.emplace_back(static_cast<uint16_t>(reply.number(FieldKind::UNITADDRESS).value_or(0)),
                             hwid ? *hwid : std::string());
          raw += (raw.empty() ? "" : ", ") + reply.toString();
        }
        spdlog::debug("Raw scan result for {} (IPAPI): {}", ip_, raw);
        spdlog::debug("Got {} response frames", replies.size());
        resetFailures(protocol);
        return scanListFromReplies(std::move(list), units);
      }
      countFailure(protocol);
    } else if (protocol == "WEBAPI" && webapi()) {
      spdlog::debug("Scanning {} using WEBAPI (t={})", ip_, scanTimeout);
      WebOutcome reply = webapi()->sendRaw("/scan", "POST", std::nullopt, {}, scanTimeout);
      if (reply.hasValue()) {
        const FormFields& data = reply.value().data;
        if (logsDebug()) {
          std::string raw;
          for (const auto& [key, text] : data) raw += (raw.empty() ? "" : "&") + key + "=" + text;
          spdlog::debug("Raw scan result for {} (WEBAPI):{}", ip_, raw);
        }
        const auto total = data.count("scan_total") ? parseWholeText(data.at("scan_total")) : std::nullopt;
        // Without a count the reply says nothing about the ring: a failure, not an empty ring.
        if (!total || *total < 0 || *total > 65536) {
          spdlog::debug("No usable scan_total in the scan reply of {} (WEBAPI)", ip_);
          countFailure(protocol);
          continue;
        }
        std::vector<std::pair<uint16_t, std::string>> units;
        for (int64_t i = 1; i <= *total; ++i) {
          auto address = data.find("scan_addr_" + std::to_string(i));
          auto hwid = data.find("scan_hwid_" + std::to_string(i));
          auto number = address != data.end() ? parseWholeText(address->second) : std::nullopt;
          if (!number || *number < 0 || *number > 65535) continue;
          units.emplace_back(static_cast<uint16_t>(*number), hwid != data.end() ? canonicalHardwareId(hwid->second) : std::string());
        }
        spdlog::debug("Got {} devices", units.size());
        resetFailures(protocol);
        return scanListFromReplies({}, units);
      }
      countFailure(protocol);
    } else {
      countFailure(protocol);
    }
  }
  return noCommunicators("scan", "");
}

std::optional<bool> Communicator::setUnitAddress(const std::string& hardwareId, uint16_t address) {
  for (const auto& protocol : protocolOrder()) {
    if (protocol == "IPAPI" && ipapi()) {
      spdlog::debug("setUnitAddress using IPAPI {} {}", hardwareId, address);
      if (ipapi()->setUnitAddress(hardwareId, address)) {
        resetFailures(protocol);
        return true;
      }
      countFailure(protocol);
    } else if (protocol == "WEBAPI" && webapi()) {
      spdlog::debug("setUnitAddress using WEBAPI {} {} ", hardwareId, address);
      if (webapi()->sendRaw("/address/" + hardwareId, "POST", std::nullopt, FormData{{"idaddr", Value(int64_t{address})}})
              .hasValue())
        return true;
      countFailure(protocol);
    } else {
      countFailure(protocol);
    }
  }
  return noCommunicators("setUnitAddress", fmt::format("{} {}", hardwareId, address));
}

bool Communicator::send_reboot_command(uint16_t unit, const std::string& protocol, bool firmwareUpdate) {
  const Register& rsboot = *registerLookup("rsboot");
  if (firmwareUpdate) {
    spdlog::debug("FW Update detected, send individual reboot command 3 times");
    auto client = ipapi();
    if (!client) return false;
    for (int n = 0; n < MSGS_TO_SEND; ++n) {
      client->writeRegister(rsboot, unit, Value(1));
      clock_.sleep(std::chrono::duration<double>(MSG_INTERVAL));
    }
    return true;
  }
  if (protocol == "IPAPI") {
    auto client = ipapi();
    if (!client || !client->conn) return false;
    client->writeRegister(rsboot, unit, Value(1));
    return true;
  }
  if (protocol == "WEBAPI") {
    auto client = webapi();
    if (!client || !client->conn) return false;  // a dropped session sends nothing
    client->writeRegister(rsboot, unit, Value(1));
    return true;
  }
  return false;
}

std::optional<bool> Communicator::rebootUnits(const std::vector<uint16_t>& units, bool firmwareUpdate) {
  // The replies are not examined (a unit going down may not answer), but a reboot that
  // reached no client is no success.
  for (const auto& protocol : protocolOrder()) {
    if (!hasClient(protocol)) continue;
    bool sent = false;
    for (uint16_t unit : units) sent = send_reboot_command(unit, protocol, firmwareUpdate) || sent;
    if (sent) return true;
    if (firmwareUpdate) break;  // only IPAPI carries the repeated command
  }
  std::string details;
  for (uint16_t unit : units) details += (details.empty() ? "" : ", ") + std::to_string(unit);
  return noCommunicators("rebootUnits", "[" + details + "]");
}

std::unique_ptr<IPAPIProtocol::Scoped> Communicator::holdIpapiConnection() {
  auto client = ipapi();
  if (!client) return nullptr;
  try {
    return std::make_unique<IPAPIProtocol::Scoped>(*client);
  } catch (const std::exception&) {
    return nullptr;  // each exchange connects by itself then
  }
}

bool Communicator::hasProtocol() const {
  Lock lock(mutex_);
  return (webapi_ && webapi_->conn) || (ipapi_ && ipapi_->conn);
}

std::vector<std::string> Communicator::whichProtocols() const {
  Lock lock(mutex_);
  std::vector<std::string> names;
  if (webapi_ && webapi_->conn) names.push_back("WEBAPI");
  if (ipapi_ && ipapi_->conn) names.push_back("IPAPI");
  return names;
}

std::nullopt_t Communicator::noCommunicators(const std::string& action, const std::string& details) {
  {
    Lock lock(mutex_);
    for (const auto& protocol : order_) {
      if (protocol == "WEBAPI" && webapi_ && !webapi_->conn) {
        spdlog::debug("-> Disabled protocol {} for {}", protocol, ip_);
        if (webapi_->connFailure) failures_[protocol] = *webapi_->connFailure;
        webapi_.reset();
      } else if (protocol == "IPAPI" && ipapi_ && !ipapi_->conn) {
        spdlog::debug("-> Disabled protocol {} for {}", protocol, ip_);
        if (ipapi_->connFailure) failures_[protocol] = *ipapi_->connFailure;
        ipapi_.reset();
      }
    }
  }
  spdlog::debug("-> No protocols available for {} @ {} data = {}", action, ip_, details);
  return std::nullopt;
}

}  // namespace dedar
