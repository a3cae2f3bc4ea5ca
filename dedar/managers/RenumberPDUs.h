#pragma once
// Moves units to new unit addresses without two units ever sharing one: every unit
// that changes first goes to a temporary address above all addresses its ring reports,
// then to its new address unless a unit that did not move still holds it, and each
// stage is checked by reloading the rings.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dedar/Clock.h"
#include "dedar/DeviceManager.h"
#include "dedar/managers/MultiReadWrite.h"

namespace dedar {

// One unit whose address a workbook names.
struct RenumberEntry {
  std::string ip;                // the unit's interface
  uint16_t UnitAddress = 0;      // where the unit is now; follows its moves
  uint16_t NewUnitAddress = 0;   // where it ends; equal to UnitAddress when it keeps its address
  std::string HWaddr;            // hardware id, "a-b-c"
  uint16_t OriginalAddr = 0;     // where it was at the start
};

// A device's unit address as the device reports it (idaddr), else the one it was found at.
std::optional<uint16_t> currentUnitAddress(AbstractDevice& device);

// The unit addresses a ring scan reports: every unit's, whatever its kind and whether
// or not it was selected or loaded.
struct RingAddresses {
  std::set<uint16_t> held;
  std::vector<std::string> unaddressed;  // hardware ids of units at 0 or on a shared address
};
// A ring scan through the device's interface; nullopt when the ring does not answer.
std::optional<RingAddresses> scanRingAddresses(AbstractDevice& anyUnitOfRing);

// The first of `count` consecutive temporary addresses above `highest`, or nullopt when
// they would not fit below 65535.
std::optional<uint16_t> temporaryBase(int64_t highest, size_t count);

// The targets with every "IP#unit" key of the given interfaces widened to the whole
// ring ("IP"): a unit that moved is no longer found at the unit its key names.
TargetMap wholeRings(const TargetMap& targets, const std::set<std::string>& ips);

class RenumberPDUs {
 public:
  static constexpr int kVerifyAttempts = 10;
  static constexpr double kSettleSeconds = 0.7;  // after each reload, before the check
  static constexpr int kStageProgress = 20;      // five stages make 100

  struct Handlers {
    std::function<void(int)> updateProgress;
    std::function<void(const MultiResult&)> renumber_pdu_result;
    std::function<void(const std::string&)> send_error;
  };

  // schemeKeys: the uids of the write (only devices among them get a result entry);
  // interfaces: the map the devices were loaded from, loaded again for each check.
  RenumberPDUs(std::vector<RenumberEntry> renumberList, std::vector<std::string> schemeKeys,
               DeviceManager& deviceManager, TargetMap interfaces, Clock& clock = Clock::system());

  void setHandlers(Handlers handlers) { handlers_ = std::move(handlers); }
  // Once it answers true (the run was aborted), each check is made once instead of
  // retried: the moves still go on, so no unit is left on a temporary address.
  void setStopCheck(std::function<bool()> stopped) { stopped_ = std::move(stopped); }

  // The whole run, blocking. The result goes out before the last progress step; an
  // error goes out once, after the result as far as it got, naming every unit that
  // did not reach its new address and where it is.
  void run();

  const MultiResult& result() const { return result_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::vector<RenumberEntry>& entries() const { return entries_; }

 private:
  void prepareResult();
  // Above every address the rings report; nullopt (with the error recorded) when a ring
  // cannot be read or has no room.
  std::optional<uint16_t> temporaryThreshold();
  // The final stage: each moved unit goes to its new address unless a unit that did not
  // move still holds it; then it stays at its temporary address, which no other unit has.
  void moveToFinalAddresses();
  void write_unit_addr_to_pdu(const RenumberEntry& entry);
  // True when every entry was found at its expected address within the attempts.
  bool verify_unit_addresses(int attempts, bool final);
  bool verify_address(bool final);
  // Every unit that is not at its new address, and where it is.
  std::string outcomes() const;
  void report_error();
  void progressStep();
  void recordError(const std::string& text);

  std::vector<RenumberEntry> entries_;
  std::vector<std::string> schemeKeys_;
  DeviceManager& deviceManager_;
  TargetMap interfaces_;
  std::map<std::string, uint16_t> seenAt_;      // hardware id -> address at the latest check
  std::set<std::string> confirmedTemporary_;    // hardware ids found at their temporary address
  std::set<std::string> heldBack_;              // hardware ids kept at their temporary address
  bool wroteAddresses_ = false;
  Clock& clock_;
  Handlers handlers_;
  std::function<bool()> stopped_;
  MultiResult result_;
  std::optional<std::string> error_;  // the first error of the run
};

}  // namespace dedar
