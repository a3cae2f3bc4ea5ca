/*
 * Carries each operation on one IP address to the first protocol client that can do it, trying the
 * clients in the order of order_. A success clears the protocol's failure count; a failure raises
 * it, and a protocol that fails too often in a row moves one place down, so later operations try
 * it later. initProtocols makes the clients, and noCommunicators, where an operation ends when no
 * client succeeded, drops those that lost their connection. The clients, counts, order and
 * parameters are shared between threads under mutex_, which is released before anything is sent.
 */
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
// The slot is keyed by the address of kUnanswered, not by its value, so the constant must stay a
// single object of its own.
bool& unansweredFlag() { return RingTasks::local<bool>(&kUnanswered); }
}  // namespace

// Only read, readGroupCompact and write set this flag, and each clears it on entry. Ask right
// after the call and from the same task, since the next read or write overwrites it.
bool Communicator::lastCallUnanswered() { return unansweredFlag(); }

namespace {

// The one place where a protocol meets its client class.
std::shared_ptr<ProtocolClient> makeClient(Protocol protocol, const ConfigProvider* dedar, const std::string& ip,
                                           const ConnectionParams& params, Clock& clock) {
  // initProtocols uses the result without a null check, so a new protocol needs its case here
  // before it joins ALL_PROTOCOLS.
  switch (protocol) {
    case Protocol::WEBAPI:
      return std::make_shared<WEBAPIProtocol>(dedar, ip, params, clock);
    case Protocol::IPAPI:
      return std::make_shared<IPAPIProtocol>(dedar, ip, params);
  }
  return nullptr;
}

// Asked for every register of a group on every read: no copies.
bool listsProtocol(const std::string& protocols, const std::string& protocol) {
  // Folds ASCII letters only, whatever the locale.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto same = [&](char a, char b) { return lower(a) == lower(b); };
  const std::string_view all = "all";
  if (protocols.size() == all.size() && std::equal(all.begin(), all.end(), protocols.begin(), same)) return true;
  // A plain substring search without regard to separators: a protocol whose name were part of
  // another's would match that one's entry as well.
  return std::search(protocols.begin(), protocols.end(), protocol.begin(), protocol.end(), same) != protocols.end();
}

// Lines per exchange flood the log of a large site: only the trace level shows them.
bool logsExchanges() { return spdlog::should_log(spdlog::level::trace); }

// A device kind's own record for the mnemonic, else the catalogue's.
const Register* resolve(const std::string& mnemonic, const RegisterOverrides& overrides) {
  // The pointer may lead into overrides, so it must not outlive that map. Callers of this function
  // test for null, which stands for an unknown mnemonic.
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

bool protocolMayRead(const Register& reg, Protocol protocol) { return listsProtocol(reg.Read, protocolName(protocol)); }

// A WriteAccess of "-" bars writing even where the protocol is listed.
bool protocolMayWrite(const Register& reg, Protocol protocol) {
  return listsProtocol(reg.Write, protocolName(protocol)) && reg.WriteAccess != "-";
}

// The reason is that of the first failure, so the order of the list matters; the messages are all
// kept, "a" and "b" becoming "a; b".
std::optional<SetupFailure> combinedFailure(const std::vector<ProtocolFailure>& failures) {
  if (failures.empty()) return std::nullopt;
  SetupFailure combined{failures.front().failure.reason, {}};
  for (const auto& [protocol, failure] : failures)
    combined.message += (combined.message.empty() ? "" : "; ") + failure.message;
  return combined;
}

// A missing or negative count is taken as the largest ring, so an unknown ring gets the longest
// limit, and a larger count is cut to the same maximum. A count of 0 leaves just the quiet
// periods.
double scanLimitSeconds(double quietSeconds, std::optional<int64_t> ringUnits) {
  const int64_t units = ringUnits && *ringUnits >= 0 ? std::min(*ringUnits, MAX_RING_UNITS) : MAX_RING_UNITS;
  return SCAN_LIMIT_QUIET_PERIODS * quietSeconds + SCAN_LIMIT_SECONDS_PER_UNIT * static_cast<double>(units);
}

Communicator::Communicator(const ConfigProvider* dedar, std::string ip, std::optional<ConnectionParams> params,
                           std::vector<Protocol> protocolOrder, Clock& clock)
    : dedar_(dedar), ip_(std::move(ip)), clock_(clock), params_(std::move(params)), order_(std::move(protocolOrder)) {
  // Without parameters the object is valid but has no clients: its operations find nobody to ask
  // and return nullopt, and the address is not checked.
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
  std::vector<Protocol> order;
  {
    // Copies are taken so that the slow connecting below works on one consistent state, even if
    // the login or the order is changed meanwhile.
    Lock lock(mutex_);
    params = params_;
    order = order_;
  }
  if (!params) return;
  // The clients connect while they are made: outside the lock, swapped in afterwards.
  std::map<Protocol, std::shared_ptr<ProtocolClient>> clients;
  std::map<Protocol, SetupFailure> failed;
  for (Protocol protocol : ALL_PROTOCOLS) {
    spdlog::debug("Setting up protocols for {}", ip_);
    // A protocol needs both a place in the order and parameters that use it; otherwise it gets
    // neither a client nor a failure entry.
    if (std::find(order.begin(), order.end(), protocol) == order.end() || !params->uses(protocol)) continue;
    auto client = makeClient(protocol, dedar_, ip_, *params, clock_);
    if (client->connected()) {
      clients[protocol] = std::move(client);
    } else if (auto failure = client->setupFailure()) {
      // A client that did not connect is dropped here, and only its reason is kept for
      // protocolFailures.
      failed[protocol] = *failure;
    }
  }
  Lock lock(mutex_);
  // Everything is replaced under one lock, so no thread sees new clients with old counts or
  // failures. An operation already running keeps the old clients alive through its own shared
  // pointers.
  fails_ = {{Protocol::WEBAPI, 0}, {Protocol::IPAPI, 0}};
  clients_ = std::move(clients);
  failures_ = std::move(failed);
}

std::vector<ProtocolFailure> Communicator::protocolFailures() const {
  Lock lock(mutex_);
  std::vector<ProtocolFailure> failures;
  for (Protocol protocol : order_) {
    auto found = failures_.find(protocol);
    if (found != failures_.end()) failures.push_back({protocol, found->second});
  }
  return failures;
}

std::optional<int64_t> Communicator::reportedRingUnits() const {
  Lock lock(mutex_);
  return reportedRingUnits_;
}

std::shared_ptr<ProtocolClient> Communicator::client(Protocol protocol) const {
  Lock lock(mutex_);
  auto found = clients_.find(protocol);
  return found == clients_.end() ? nullptr : found->second;
}

std::shared_ptr<IPAPIProtocol> Communicator::ipapi() const {
  return std::dynamic_pointer_cast<IPAPIProtocol>(client(Protocol::IPAPI));
}

std::shared_ptr<WEBAPIProtocol> Communicator::webapi() const {
  return std::dynamic_pointer_cast<WEBAPIProtocol>(client(Protocol::WEBAPI));
}

// A snapshot: a protocol moved down during an operation does not disturb the loop over this list,
// but changes the order of the next one. The shared pointers keep the clients alive even if they
// are dropped from clients_ meanwhile.
std::vector<std::shared_ptr<ProtocolClient>> Communicator::clientsInOrder() const {
  Lock lock(mutex_);
  std::vector<std::shared_ptr<ProtocolClient>> clients;
  for (Protocol protocol : order_) {
    auto found = clients_.find(protocol);
    if (found != clients_.end()) clients.push_back(found->second);
  }
  return clients;
}

std::vector<Protocol> Communicator::protocolOrder() const {
  Lock lock(mutex_);
  return order_;
}

void Communicator::setProtocolOrder(std::vector<Protocol> order) {
  Lock lock(mutex_);
  order_ = std::move(order);
}

void Communicator::protocolOrderDownShift(Protocol protocol) {
  Lock lock(mutex_);
  auto position = std::find(order_.begin(), order_.end(), protocol);
  // A protocol in last place has nothing to swap with, and position + 1 would be the end iterator.
  if (position == order_.end() || position + 1 == order_.end()) return;
  spdlog::debug("Decreasing {} priority in protocol order for {}", protocolName(protocol), ip_);
  std::iter_swap(position, position + 1);
}

int Communicator::consecutiveFails(Protocol protocol) const {
  Lock lock(mutex_);
  auto found = fails_.find(protocol);
  return found == fails_.end() ? 0 : found->second;
}

std::optional<ConnectionParams> Communicator::connectionParams() const {
  Lock lock(mutex_);
  return params_;
}

// Changes the stored parameters, which initProtocols reads when it next makes clients; it makes
// none itself. Without a password the present one stays.
void Communicator::setWebapiLogin(const std::string& user, const std::optional<std::string>& password) {
  Lock lock(mutex_);
  if (!params_) return;
  params_->webapi_user = user;
  if (password) params_->webapi_pass = *password;
}

void Communicator::countFailure(Protocol protocol) {
  bool moveDown;
  {
    Lock lock(mutex_);
    const int limit = dedar_ ? static_cast<int>(dedar_->getInt("downshift_tries")) : 5;
    // The move needs more failures than the limit: with 5, the sixth in a row triggers it. The
    // count is not cleared by the move, so each further failure moves the protocol again until a
    // success resets it.
    moveDown = ++fails_[protocol] > limit;
  }
  // protocolOrderDownShift takes the lock itself, so it is called after the block above has
  // released it.
  if (moveDown) protocolOrderDownShift(protocol);
}

void Communicator::resetFailures(Protocol protocol) {
  Lock lock(mutex_);
  fails_[protocol] = 0;
}

// An override replaces a member of the group but never adds one. The result may point into
// overrides and is valid only as long as that map.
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
  // An override may carry another start address, so the list is sorted again; members with equal
  // addresses keep their order.
  if (overridden)
    std::stable_sort(members.begin(), members.end(),
                     [](const Register* a, const Register* b) { return a->RegisterStart < b->RegisterStart; });
  return members;
}

std::optional<RegisterValues> Communicator::read(const std::string& readValue, Scope readType, uint16_t unitAddress,
                                                 const RegisterOverrides& overrides) {
  return readInto(readValue, readType, unitAddress, overrides, nullptr);
}

// Exactly one part of the reading carries the data: a client that keeps the group's bytes fills
// the block and leaves the values empty, any other fills the values and leaves the block unset.
std::optional<Communicator::GroupReading> Communicator::readGroupCompact(const std::string& group,
                                                                        uint16_t unitAddress,
                                                                        const RegisterOverrides& overrides) {
  std::optional<GroupBlock> block;
  auto values = readInto(group, Scope::Group, unitAddress, overrides, &block);
  if (!values) return std::nullopt;
  return GroupReading{std::move(block), std::move(*values)};
}

// The common path of read and readGroupCompact; block is null for the former, which therefore gets
// decoded values. Each client is tried in turn until one answers, and nullopt means that none did
// or that the mnemonic is unknown.
std::optional<RegisterValues> Communicator::readInto(const std::string& readValue, Scope readType,
                                                     uint16_t unitAddress, const RegisterOverrides& overrides,
                                                     std::optional<GroupBlock>* block) {
  const char* type = readType == Scope::Single ? "single" : "group";
  unansweredFlag() = false;
  for (const auto& client : clientsInOrder()) {
    const Protocol protocol = client->protocol();
    spdlog::trace("Read {} {} @ {} unit {} with {}", type, readValue, ip_, unitAddress, client->name());
    // Starts as absent, so a protocol that may not read the register or group takes the failure
    // path below without any exchange.
    Outcome<RegisterValues> answer = Outcome<RegisterValues>::absent();
    bool exchanged = false;
    if (readType == Scope::Single) {
      const Register* reg = resolve(readValue, overrides);
      if (!reg) {
        spdlog::debug("-> Invalid Mnemonic");
        // No other protocol could resolve the name either, so the read ends here and no failure is
        // counted.
        return std::nullopt;
      }
      if (!protocolMayRead(*reg, protocol)) {
        spdlog::debug("-> Not readable by {} not in {}", client->name(), reg->Read);
      } else {
        exchanged = true;
        answer = client->readRegister(*reg, unitAddress);
      }
    } else {
      // The list is built for each client, since the registers a protocol may read differ. Only an
      // empty list rules the client out; otherwise the group is read with the members left.
      std::vector<const Register*> readable;
      for (const Register* reg : groupRegisters(readValue, overrides)) {
        if (protocolMayRead(*reg, protocol)) readable.push_back(reg);
      }
      if (readable.empty()) {
        spdlog::debug("-> Group {} not readable by {}", readValue, client->name());
      } else if (block && client->keepsGroupBytes()) {
        exchanged = true;
        auto read = client->readGroupBlock(readValue, unitAddress);
        if (read.hasValue()) {
          *block = std::move(read.value());
          // Empty values mark the success; the data is in the block.
          answer = RegisterValues();
        } else {
          answer = read.isTimeout() ? Outcome<RegisterValues>::timeout(read.reason())
                                    : Outcome<RegisterValues>::absent(read.reason());
        }
      } else {
        exchanged = true;
        answer = client->readGroup(readable, readValue, unitAddress);
      }
    }
    if (answer.hasValue()) {
      if (logsExchanges())
        spdlog::trace("-> Success, result = {}", block && *block ? "(the group's bytes)" : describe(answer.value()));
      // An earlier client may have gone unanswered in this same call; the answer makes up for it.
      unansweredFlag() = false;
      resetFailures(protocol);
      return std::move(answer.value());
    }
    // Only a request that really went out counts as unanswered; a protocol barred by the
    // register's Read list leaves the flag alone.
    if (exchanged) unansweredFlag() = true;
    // A time-out counts like any failure: a protocol that keeps timing out moves down
    // instead of costing its full time limit on every operation.
    spdlog::debug(answer.isTimeout() ? "TIMEOUT, trying next protocol" : "-> Fail, trying next protocol");
    if (!answer.reason().empty()) spdlog::trace("-> {}: {}", client->name(), answer.reason());
    countFailure(protocol);
  }
  return noCommunicators("read", fmt::format("{} {} unit {}", readValue, type, unitAddress));
}

// False means the write was turned down before being sent: an unknown mnemonic, a value that does
// not fit or a secret the client will not carry. nullopt means that no protocol got it done, and
// true that a device accepted it.
std::optional<bool> Communicator::write(const std::string& mnemonic, uint16_t unitAddress, const Value& data,
                                        const RegisterOverrides& overrides) {
  unansweredFlag() = false;
  for (const auto& client : clientsInOrder()) {
    const Protocol protocol = client->protocol();
    if (logsExchanges())
      spdlog::trace("Write {} {} @ {} unit {} data: {} with {}", "single", mnemonic, ip_, unitAddress,
                    describe(mnemonic, data), client->name());
    const Register* reg = resolve(mnemonic, overrides);
    if (!reg) {
      spdlog::debug("-> Invalid mnemonic");
      return false;
    }
    Outcome<bool> answer = Outcome<bool>::absent();
    if (!protocolMayWrite(*reg, protocol)) {
      spdlog::debug("-> Not writable by {} not in {}", client->name(), reg->Write);
    } else if (auto problem = checkWriteInput(*reg, data)) {
      spdlog::debug("-> {}", *problem);
      // Returns without counting a failure, because the value is at fault and not the protocol.
      return false;
    } else if (auto refused = client->secretProblem(mnemonic)) {
      // Refused for the wire, not by the device: the secret goes over no other protocol
      // behind the operator's back.
      spdlog::error("{}", *refused);
      return false;
    } else {
      answer = client->writeRegister(*reg, unitAddress, data);
      // Set only when no answer came; a device that answers with a refusal leaves the flag as it
      // was.
      if (!answer.hasValue()) unansweredFlag() = true;
    }
    if (answer.hasValue() && !answer.value()) {
      spdlog::debug("-> Write fail");
      // A refusal becomes an absent answer, so the next protocol gets its try and this one is
      // charged with a failure.
      answer = Outcome<bool>::absent("refused");
    }
    if (answer.hasValue()) {
      unansweredFlag() = false;
      spdlog::trace("-> Success, result = {}", "True");
      // Written secrets leave a trace at the info level, with the register and the protocol but
      // not the value.
      if (isSecretRegister(mnemonic))
        spdlog::info("{} of {} unit {} written over {}", mnemonic, ip_, unitAddress, client->name());
      resetFailures(protocol);
      return true;
    }
    if (answer.isTimeout()) spdlog::debug("TIMEOUT, trying next protocol");
    if (!answer.reason().empty()) spdlog::trace("-> {}: {}", client->name(), answer.reason());
    countFailure(protocol);
  }
  return noCommunicators("write",
                         fmt::format("{} single unit {} data {}", mnemonic, unitAddress, describe(mnemonic, data)));
}

// Returns a status for each mnemonic instead of one result. Whether a member may be written
// depends on the protocol, so the statuses are worked out anew for each client. This path does not
// touch the flag behind lastCallUnanswered.
std::optional<Json> Communicator::writeGroup(const std::string& group, uint16_t unitAddress,
                                             const RegisterValues& data, const RegisterOverrides& overrides) {
  for (const auto& client : clientsInOrder()) {
    const Protocol protocol = client->protocol();
    if (logsExchanges())
      spdlog::trace("Write {} {} @ {} unit {} data: {} with {}", "group", group, ip_, unitAddress, describe(data),
                    client->name());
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
    // The client gets all members, including those marked false; status tells it which ones passed
    // the checks.
    Outcome<Json> written = client->writeGroup(members, group, unitAddress, data, std::move(status));
    if (written.hasValue()) {
      spdlog::trace("-> Success, result = {}", dumpCompact(written.value()));
      resetFailures(protocol);
      return std::move(written.value());
    }
    countFailure(protocol);
  }
  return noCommunicators("write", fmt::format("{} group unit {}", group, unitAddress));
}

// The first client with an opinion decides, even if it says no; one that returns nullopt passes
// the question on.
bool Communicator::isPortal() {
  for (const auto& client : clientsInOrder()) {
    if (auto portal = client->isPortal()) return *portal;
  }
  return false;
}

std::optional<int64_t> Communicator::readRingUnits() {
  // Asked of the clients directly: a ring that reports no count is no failure of a protocol.
  const Register& honruf = *registerLookup("honruf");
  for (const auto& client : clientsInOrder()) {
    // The count is asked of unit 0. A reply without the register, or with a value that is not
    // whole, moves on to the next client.
    auto values = client->readRegister(honruf, 0);
    if (values && values->count("honruf")) {
      if (auto count = values->at("honruf").toWhole()) return count;
    }
  }
  return std::nullopt;
}

// The ring's unit count is read first because the time limit of the scan grows with it. It is
// stored even when it is nullopt, so reportedRingUnits never shows the count of an earlier scan.
std::optional<ScanList> Communicator::scan(const std::function<bool()>& stop) {
  const double scanTimeout = dedar_ ? dedar_->getNumber("scan_timeout") : 12;
  const std::optional<int64_t> ringUnits = readRingUnits();
  {
    Lock lock(mutex_);
    reportedRingUnits_ = ringUnits;
  }
  const ScanRequest request{scanTimeout, scanLimitSeconds(scanTimeout, ringUnits), &clock_, stop};
  // A protocol without a client counts as failing here: the ring could not be scanned with it.
  for (Protocol protocol : protocolOrder()) {
    auto client = this->client(protocol);
    if (!client) {
      countFailure(protocol);
      continue;
    }
    spdlog::debug("Scanning {} using {} (t={})", ip_, client->name(), scanTimeout);
    Outcome<ScanList> found = client->scanRing(request);
    if (found.hasValue()) {
      resetFailures(protocol);
      return std::move(found.value());
    }
    countFailure(protocol);
  }
  return noCommunicators("scan", "");
}

// Returns true or nullopt, never false: a missing client, no answer and a refusal all count as a
// failure and lead to the next protocol.
std::optional<bool> Communicator::setUnitAddress(const std::string& hardwareId, uint16_t address) {
  for (Protocol protocol : protocolOrder()) {
    auto client = this->client(protocol);
    if (client) {
      Outcome<bool> taken = client->setUnitAddress(hardwareId, address);
      if (taken.hasValue() && taken.value()) {
        // The client decides whether this success clears its count; otherwise earlier failures
        // still weigh on its place in the order.
        if (client->addressChangeClearsFailures()) resetFailures(protocol);
        return true;
      }
    }
    countFailure(protocol);
  }
  return noCommunicators("setUnitAddress", fmt::format("{} {}", hardwareId, address));
}

// True says that the command was handed to a client, not that the unit obeyed.
bool Communicator::send_reboot_command(uint16_t unit, Protocol protocol, bool firmwareUpdate) {
  const Register& rsboot = *registerLookup("rsboot");
  if (firmwareUpdate) {
    spdlog::debug("FW Update detected, send individual reboot command 3 times");
    // The repeated command goes over IPAPI whatever protocol was chosen.
    auto client = this->client(Protocol::IPAPI);
    if (!client) return false;
    for (int n = 0; n < MSGS_TO_SEND; ++n) {
      client->writeRegister(rsboot, unit, Value(1));
      // The pause also follows the last message, so each unit takes MSGS_TO_SEND intervals, and
      // several units are served one after another.
      clock_.sleep(std::chrono::duration<double>(MSG_INTERVAL));
    }
    return true;
  }
  auto client = this->client(protocol);
  if (!client || !client->connected()) return false;  // a dropped session sends nothing
  client->writeRegister(rsboot, unit, Value(1));
  return true;
}

std::optional<bool> Communicator::rebootUnits(const std::vector<uint16_t>& units, bool firmwareUpdate) {
  // The replies are not examined (a unit going down may not answer), but a reboot that
  // reached no client is no success.
  for (const auto& client : clientsInOrder()) {
    bool sent = false;
    // The call stands left of ||, so every unit gets its command; with sent first, the units after
    // the first success would be skipped.
    for (uint16_t unit : units) sent = send_reboot_command(unit, client->protocol(), firmwareUpdate) || sent;
    // One unit reached is enough to stop, so the others are not tried over the next protocol. An
    // empty list of units reaches nobody and ends in nullopt.
    if (sent) return true;
    if (firmwareUpdate) break;  // only IPAPI carries the repeated command
  }
  std::string details;
  for (uint16_t unit : units) details += (details.empty() ? "" : ", ") + std::to_string(unit);
  return noCommunicators("rebootUnits", "[" + details + "]");
}

// The caller keeps the returned object for as long as the connection is to be held. Null is no
// error: there is no IPAPI client, or connecting failed.
std::unique_ptr<IPAPIProtocol::Scoped> Communicator::holdIpapiConnection() {
  auto client = ipapi();
  if (!client) return nullptr;
  try {
    return std::make_unique<IPAPIProtocol::Scoped>(*client);
  } catch (const std::exception&) {
    return nullptr;  // each exchange connects by itself then
  }
}

bool Communicator::hasProtocol() const { return !whichProtocols().empty(); }

// Lists the protocols in the order of the map's keys, not in the order in which they are tried;
// use protocolOrder for that.
std::vector<Protocol> Communicator::whichProtocols() const {
  Lock lock(mutex_);
  std::vector<Protocol> protocols;
  for (const auto& [protocol, client] : clients_) {
    if (client->connected()) protocols.push_back(protocol);
  }
  return protocols;
}

// The nullopt_t result converts to whatever optional the caller returns. A client dropped here
// comes back only through initProtocols.
std::nullopt_t Communicator::noCommunicators(const std::string& action, const std::string& details) {
  {
    Lock lock(mutex_);
    for (Protocol protocol : order_) {
      auto found = clients_.find(protocol);
      if (found == clients_.end() || found->second->connected()) continue;
      spdlog::debug("-> Disabled protocol {} for {}", protocolName(protocol), ip_);
      // The reason is copied before the erase, which may destroy the client and makes found
      // invalid.
      if (auto failure = found->second->setupFailure()) failures_[protocol] = *failure;
      clients_.erase(found);
    }
  }
  spdlog::debug("-> No protocols available for {} @ {} data = {}", action, ip_, details);
  return std::nullopt;
}

}  // namespace dedar
