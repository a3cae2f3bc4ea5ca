#pragma once
// What the Communicator asks of a protocol client. IPAPI and WEBAPI each serve these
// operations in their own way; the Communicator walks its clients in the interface's
// protocol order and never needs to know which one it talks to.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dedar/Clock.h"
#include "dedar/Json.h"
#include "dedar/Protocol.h"
#include "dedar/communication/Outcome.h"
#include "dedar/communication/RegisterCodec.h"
#include "dedar/communication/SetupFailure.h"
#include "dedar/tkdm/Registers.h"
#include "dedar/tkdm/Value.h"

namespace dedar {

using RegisterValues = OrderedMap<Value>;

// One element of a ring scan: the Portal marker, a unit address, or the hardware id
// of a unit that has address 0 or shares its address.
struct ScanEntry {
  enum class Kind { Portal, Unit, HardwareId };
  Kind kind = Kind::Unit;
  uint16_t unit = 0;
  std::string hardwareId;

  static ScanEntry portal() { return {Kind::Portal, 0, {}}; }
  static ScanEntry unitAt(uint16_t unit) { return {Kind::Unit, unit, {}}; }
  static ScanEntry hardware(std::string id) { return {Kind::HardwareId, 0, std::move(id)}; }
  bool operator==(const ScanEntry& o) const { return kind == o.kind && unit == o.unit && hardwareId == o.hardwareId; }
};
using ScanList = std::vector<ScanEntry>;

// Builds a scan list from (unit address, hardware id) replies in arrival order: address
// 0 gives the hardware id; an address seen before turns its earlier entry into that
// unit's hardware id and adds this one's.
ScanList scanListFromReplies(ScanList list, const std::vector<std::pair<uint16_t, std::string>>& replies);

// How long a ring scan listens: until the ring is quiet for quietSeconds, and (IPAPI)
// never longer than limitSeconds on the clock, when given. stop, when given, ends it early.
struct ScanRequest {
  double quietSeconds = 12;
  std::optional<double> limitSeconds;
  const Clock* clock = &Clock::system();
  std::function<bool()> stop;
};

class ProtocolClient {
 public:
  virtual ~ProtocolClient() = default;

  virtual Protocol protocol() const = 0;
  const char* name() const { return protocolName(protocol()); }
  // Whether the client reached the device when it was made (and, for WEBAPI, still may).
  virtual bool connected() const = 0;
  // Why connected() is false, when known.
  virtual std::optional<SetupFailure> setupFailure() const = 0;

  // These never throw: failures are logged and give absent (or a time-out).
  virtual Outcome<RegisterValues> readRegister(const Register& reg, uint16_t unit) = 0;
  // True when the unit took the value, false when it refused it.
  virtual Outcome<bool> writeRegister(const Register& reg, uint16_t unit, const Value& value) = 0;
  // readable: the group's registers this protocol may read, overrides in place, by address.
  virtual Outcome<RegisterValues> readGroup(const std::vector<const Register*>& readable, const std::string& group,
                                            uint16_t unit) = 0;
  // Whether the client can hand over a group's reply bytes as they came, so a cache
  // keeps them compact and decodes a register only when it is asked for.
  virtual bool keepsGroupBytes() const { return false; }
  virtual Outcome<GroupBlock> readGroupBlock(const std::string& group, uint16_t unit) {
    (void)group;
    (void)unit;
    return Outcome<GroupBlock>::absent("no group bytes over this protocol");
  }
  // Writes the registers whose status is true; each status becomes true, false or
  // "TIMEOUT". Absent when the protocol has no group write.
  virtual Outcome<Json> writeGroup(const std::vector<Register>& registers, const std::string& group, uint16_t unit,
                                   const RegisterValues& data, Json writeStatus) = 0;
  // Why a secret register may not travel over this client, or nullopt.
  virtual std::optional<std::string> secretProblem(const std::string& mnemonic) const = 0;

  // The units of the ring behind the interface. IPAPI raises a broadcast that fails.
  virtual Outcome<ScanList> scanRing(const ScanRequest& request) = 0;
  // Whether the interface is a Portal; nullopt when this protocol cannot tell.
  virtual std::optional<bool> isPortal() = 0;
  // Whether an address change the unit took clears the protocol's failure count; a
  // WEBAPI one leaves the count as it was.
  virtual bool addressChangeClearsFailures() const { return true; }
  // True when the unit of that hardware id took the address. IPAPI raises connection failures.
  virtual Outcome<bool> setUnitAddress(const std::string& hardwareId, uint16_t address) = 0;
};

}  // namespace dedar
