#pragma once
// One unit on a ring: its interface, unit address and kind, and a cache of the
// register groups read from it. Reads and writes go through the interface's
// Communicator, shared by every unit behind the same IP address.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dedar/Clock.h"
#include "dedar/ConfigProvider.h"
#include "dedar/communication/Communicator.h"

namespace dedar {

// A cached group: when it was stored (seconds since the epoch) and its values.
struct CachedGroup {
  double time = 0;
  RegisterValues values;
};
using RegisterCache = std::map<std::string, CachedGroup>;

class AbstractDevice {
 public:
  // Without a communicator, builds one from ip, params and order (the provider's
  // default order when none is given).
  AbstractDevice(const ConfigProvider* dedar, std::string ip, std::optional<uint16_t> unit,
                 std::optional<ConnectionParams> params = std::nullopt,
                 std::shared_ptr<Communicator> communicator = nullptr,
                 std::optional<std::vector<Protocol>> order = std::nullopt, Clock& clock = Clock::system());
  virtual ~AbstractDevice() = default;
  AbstractDevice(const AbstractDevice&) = delete;
  AbstractDevice& operator=(const AbstractDevice&) = delete;

  virtual std::string className() const { return "AbstractDevice"; }
  virtual std::string devType() const { return "abstractdevice"; }

  const std::string& ip() const { return ip_; }
  std::optional<uint16_t> unitAddress() const;
  // Fixed at construction: the IP without ":", "#", the unit.
  const std::optional<std::string>& uid() const { return uid_; }
  // The current "ip#unit"; follows renumbering.
  std::optional<std::string> getUid() const;
  const std::shared_ptr<Communicator>& communicator() const { return communicator_; }
  const RegisterOverrides& deviceSpecificRegisterOverrides() const { return overrides_; }

  std::optional<bool> firstInRing() const;
  std::optional<int64_t> ringStatus() const;
  std::optional<size_t> ringIndex() const;
  void setRingIndex(size_t index);
  double cacheExpire() const;
  void setCacheExpire(double seconds);

  void load(std::optional<bool> firstInRing, std::optional<int64_t> ringStatus, std::optional<RegisterCache> data);
  RegisterCache cache() const;
  void storeGroup(const std::string& group, RegisterValues values);
  // A group as IPAPI read it: its bytes are kept, its values made when asked for.
  void storeGroup(const std::string& group, GroupBlock block);
  // One value of a cached group, read or merged in under the cache lock, so concurrent
  // readers never lose each other's values.
  std::optional<Value> cachedValue(const std::string& group, const std::string& mnemonic) const;
  void storeValue(const std::string& group, const std::string& mnemonic, Value value);

  // A group map, or {mnemonic: value} for a single register; nullopt when not read.
  virtual std::optional<RegisterValues> read(const std::string& readValue, Scope readType, bool cache = true);
  // The bare value of one register.
  std::optional<Value> readValue(const std::string& mnemonic, bool cache = true);
  void clearFromCache(const std::string& mnemonic);
  void clearAllCache();

  // A single write: idaddr renumbers (true only once the unit answers at its new
  // address), "login" changes the WEBAPI accounts.
  virtual std::optional<bool> write(const std::string& mnemonic, const Value& data);
  virtual std::optional<Json> writeGroup(const std::string& group, const RegisterValues& data);

  bool isOnline() const;
  // False after an exchange the device did not answer (a read, a write, a check after a
  // reboot), until it answers again: a working protocol alone does not make it online.
  bool answering() const { return answering_; }
  void setAnswering(bool answering) { answering_ = answering; }
  // "a-b-c" from idchip (through the cache); nullopt when it cannot be read.
  std::optional<std::string> hardwareId();
  // Sets the address by hardware id; on success the device takes it as its own.
  bool setUnitAddress(const Value& value);
  // Whether the unit with this hardware id answers at that unit address (past the cache).
  bool answersAt(uint16_t unit, const std::string& hardwareId);
  // Pairs [user name, password] per account level, as a list of lists.
  bool setCredentials(const Value& pairs);
  bool isHybridMaster();
  bool assumeRingMaster() const;
  bool isRingMaster();
  bool canReadRegister(const Register& reg);
  // nullopt when writable, else "not writable" or "no access".
  std::optional<std::string> canWriteRegister(const Register& reg);
  virtual bool hasDeviceSpecificAccess(const Register& reg);

  // {"type": devType, "ip": ip, "unit": unit}
  Json toJson() const;

 protected:
  // The firmware version (idfwvs) through the cache; nullopt when unknown.
  std::optional<int64_t> firmwareVersion();
  const Register& effective(const Register& reg) const;
  // After a call to the communicator: answered, or what the communicator saw.
  void noteExchange(bool answered);
  void forceUnit(uint16_t unit, std::string uid);
  // setUnitAddress, confirmed by the unit itself; back at its old address when it is still there.
  bool moveUnit(const Value& value);
  bool cachedFresh(const std::string& group, bool allowCache, RegisterValues& out) const;
  // One value of a fresh cached group, without copying the group.
  std::optional<Value> cachedValue(const std::string& group, const std::string& mnemonic, bool allowCache) const;
  bool isFresh(const std::string& group, double stored, double now) const;

  const ConfigProvider* dedar_;
  Clock& clock_;
  RegisterOverrides overrides_;

 private:
  std::string ip_;
  std::optional<std::string> uid_;
  std::shared_ptr<Communicator> communicator_;
  mutable std::mutex mutex_;  // everything below
  std::optional<uint16_t> unitAddress_;
  // The cache compact: a group IPAPI read keeps its reply's bytes, any other its
  // values packed (see PackedValues.h); values are made when asked for.
  struct PackedGroup {
    double time = 0;
    std::string values;
    std::optional<GroupBlock> block;  // when set, the group's values
    std::vector<std::string> cleared;  // of the block's values, those taken out since
  };
  static RegisterValues valuesOf(const std::string& group, const PackedGroup& entry);
  static std::optional<Value> valueOf(const std::string& group, const PackedGroup& entry, const std::string& mnemonic);
  // Before a value of the group changes: its bytes become packed values.
  static void unblock(const std::string& group, PackedGroup& entry);
  std::map<std::string, PackedGroup> data_;
  double cacheExpire_ = 1000;
  std::optional<bool> firstInRing_;
  std::optional<size_t> ringIndex_;
  std::optional<int64_t> ringStatus_;
  std::atomic<bool> answering_{true};
};

// Classic kinds: no registers added after version 200, none readable only over WEBAPI.
class Orvik : public AbstractDevice {
 public:
  using AbstractDevice::AbstractDevice;
  std::string className() const override { return "Orvik"; }
  std::string devType() const override { return "orvik"; }
  bool hasDeviceSpecificAccess(const Register& reg) override;
};

class Tolva : public Orvik {
 public:
  Tolva(const ConfigProvider* dedar, std::string ip, std::optional<uint16_t> unit,
        std::optional<ConnectionParams> params = std::nullopt, std::shared_ptr<Communicator> communicator = nullptr,
        std::optional<std::vector<Protocol>> order = std::nullopt, Clock& clock = Clock::system());
  std::string className() const override { return "Tolva"; }
  std::string devType() const override { return "tolva"; }
};

// Hybrid kinds: registers exist from their firmware version on.
class Kelvo : public AbstractDevice {
 public:
  using AbstractDevice::AbstractDevice;
  std::string className() const override { return "Kelvo"; }
  std::string devType() const override { return "kelvo"; }
  bool hasDeviceSpecificAccess(const Register& reg) override;
};

class KelvoPlus : public Kelvo {
 public:
  using Kelvo::Kelvo;
  std::string className() const override { return "KelvoPlus"; }
  std::string devType() const override { return "kelvoplus"; }
};

class TolvaPlus : public Kelvo {
 public:
  using Kelvo::Kelvo;
  std::string className() const override { return "TolvaPlus"; }
  std::string devType() const override { return "tolvaplus"; }
};

class Quarn : public Kelvo {
 public:
  Quarn(const ConfigProvider* dedar, std::string ip, std::optional<uint16_t> unit,
        std::optional<ConnectionParams> params = std::nullopt, std::shared_ptr<Communicator> communicator = nullptr,
        std::optional<std::vector<Protocol>> order = std::nullopt, Clock& clock = Clock::system());
  std::string className() const override { return "Quarn"; }
  std::string devType() const override { return "quarn"; }
};

// The bridge between the network and a databus; it answers a few registers itself.
class Portal : public AbstractDevice {
 public:
  static constexpr int64_t FIRMWARE = 18263;
  Portal(const ConfigProvider* dedar, std::string ip, std::optional<uint16_t> unit = 0,
         std::optional<ConnectionParams> params = std::nullopt, std::shared_ptr<Communicator> communicator = nullptr,
         std::optional<std::vector<Protocol>> order = std::nullopt, Clock& clock = Clock::system());
  std::string className() const override { return "Portal"; }
  std::string devType() const override { return "portal"; }
  bool hasDeviceSpecificAccess(const Register& reg) override;
  std::optional<RegisterValues> read(const std::string& readValue, Scope readType, bool cache = true) override;
  std::optional<bool> write(const std::string& mnemonic, const Value& data) override;
  std::optional<Json> writeGroup(const std::string& group, const RegisterValues& data) override;
};

// The CT-ratio registers of Tolva and Quarn, which WEBAPI may not write on them.
RegisterOverrides ctRatioOverrides();

// A device of the kind with this class or devType name (any case); nullptr for none.
std::shared_ptr<AbstractDevice> makeDevice(const std::string& kind, const ConfigProvider* dedar, std::string ip,
                                           std::optional<uint16_t> unit, std::shared_ptr<Communicator> communicator,
                                           std::optional<std::vector<Protocol>> order = std::nullopt,
                                           Clock& clock = Clock::system());

}  // namespace dedar
