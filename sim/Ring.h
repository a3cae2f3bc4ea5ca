#pragma once
// The state of one simulated interface: the units of its ring and their registers,
// and how they answer TKBUS requests. All members lock the ring; the web side shares
// the same state, so a value written over one protocol reads back over the other.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dedar/Json.h"
#include "dedar/communication/Frame.h"
#include "dedar/tkdm/Registers.h"
#include "dedar/tkdm/Value.h"
#include "sim/Fleet.h"

namespace sim {

using Clock = std::chrono::steady_clock;

// What a unit was sent on its firmware upload registers, and what it made of it.
struct FirmwareUpload {
  std::vector<std::string> headers;  // every header frame's 14 bytes, in arrival order
  std::vector<uint16_t> blocks;      // block numbers in arrival order
  std::string image;                 // the last image installed
  std::optional<int64_t> installed;  // its version
  int incomplete = 0;                // reboots after an upload that lacked blocks
  // The upload in progress: its header (not a dummy) and the blocks kept since.
  std::string pendingHeader;
  std::map<uint16_t, std::string> pendingBlocks;
};

// Faults a test sets on the upload path.
struct FirmwareFaults {
  std::optional<uint16_t> dropBlock;        // acknowledged but never kept
  std::optional<int> hangUpAfterBlocks;     // the connection closes after this many block frames
  std::optional<int> silentAfterBlocks;     // later block frames are neither kept nor answered
};

struct SimUnit {
  uint16_t address = 0;
  dedar::HardwareId hwid{};
  std::unordered_map<std::string, dedar::Value> values;  // written or configured values
  Clock::time_point awayUntil{};                         // rebooting until then
  int reboots = 0;                                       // reboot commands obeyed
  bool isPortal = false;
  FirmwareUpload firmware;
  std::chrono::milliseconds latency{0};  // extra delay of this unit's replies
  std::vector<std::string> ignoredWrites;  // acknowledged, never applied ("idaddr": address changes too)
  bool silentSetAddress = false;           // set-address requests get no reply
  std::optional<uint16_t> dropsBlock;      // a firmware block this unit alone acknowledges and never keeps

  bool ignores(const std::string& mnemonic) const {
    return std::find(ignoredWrites.begin(), ignoredWrites.end(), mnemonic) != ignoredWrites.end();
  }
};

class Ring {
 public:
  static constexpr int64_t PORTAL_FIRMWARE = 18263;

  explicit Ring(InterfaceSpec setup);

  const InterfaceSpec& setup() const { return setup_; }

  // Answers one decrypted request frame: the reply frames to send (none for a
  // broadcast write, a wrong unit hardware id, or a rebooting unit). unitLatency, when
  // given, receives the addressed unit's own extra delay; hangUp, when given, is set
  // when the connection should close after the replies.
  std::vector<std::string> answerIpapi(std::string_view requestBytes, std::chrono::milliseconds* unitLatency = nullptr,
                                       bool* hangUp = nullptr);

  // The firmware upload record of a unit (by hardware id).
  std::optional<FirmwareUpload> firmwareUpload(const std::string& hwid) const;
  void setFirmwareFaults(FirmwareFaults faults);

  // The value a unit holds for a register (configured, written, or a plausible default).
  std::optional<dedar::Value> value(const std::string& hwid, const std::string& mnemonic) const;
  // Sets a value as a write by the device would; false when the unit or register is unknown.
  bool setValue(const std::string& hwid, const std::string& mnemonic, const dedar::Value& value);

  dedar::Json dump() const;

  // The web side. A unit of nullopt is the interface's own unit.
  int64_t uptimeSeconds() const;
  std::optional<Account> account(size_t level) const;
  std::optional<size_t> levelOf(const std::string& user) const;
  // Replaces an account's name, and its password when one is given.
  bool saveAccount(size_t level, const std::string& user, const std::optional<std::string>& password);
  // nullopt when no such unit answers.
  std::optional<dedar::Value> readUnit(std::optional<uint16_t> unit, const dedar::Register& reg) const;
  enum class WriteVerdict { Written, NoUnit, Rejected };
  WriteVerdict writeUnit(std::optional<uint16_t> unit, const dedar::Register& reg, const dedar::Value& value);
  // The units of the ring in ring order: (address, hardware id).
  std::vector<std::pair<uint16_t, std::string>> scanList() const;
  bool setAddress(const std::string& hwid, uint16_t address);

  // What the ring was asked, for tests that count exchanges.
  struct Request {
    uint8_t command;
    uint32_t unit;
    uint32_t start;
    uint32_t length;
  };
  std::vector<Request> takeRequests();

  void setLatency(std::chrono::milliseconds latency) { latencyMs_ = latency.count(); }
  // A unit that answers late; false when no unit has that address.
  bool setUnitLatency(uint16_t address, std::chrono::milliseconds latency);
  // Writes the unit acknowledges without applying them; false when no unit has the hardware id.
  bool setUnitIgnoresWrites(const std::string& hwid, std::vector<std::string> mnemonics);
  // A firmware block only this unit loses (of a broadcast, say); false when no unit has the hardware id.
  bool setUnitDropsBlock(const std::string& hwid, uint16_t block);
  // Set-address requests the unit leaves unanswered; false when no unit has the hardware id.
  bool setUnitSilentOnSetAddress(const std::string& hwid, bool silent);
  std::chrono::milliseconds latency() const { return std::chrono::milliseconds(latencyMs_.load()); }

 private:
  static constexpr size_t kMaxLoggedRequests = 4096;
  using Lock = std::lock_guard<std::mutex>;
  SimUnit* unitAt(uint16_t address);
  // Runs the change on the unit with the hardware id, under the lock; false when there is none.
  bool changeUnit(const std::string& hwid, const std::function<void(SimUnit&)>& change);
  SimUnit* webUnit(std::optional<uint16_t> unit);
  SimUnit* unitWith(const dedar::HardwareId& hwid);
  const SimUnit* unitWith(const dedar::HardwareId& hwid) const;
  bool away(const SimUnit& unit) const { return Clock::now() < unit.awayUntil; }
  dedar::Value valueOf(const SimUnit& unit, const dedar::Register& reg) const;
  dedar::Value defaultValue(const SimUnit& unit, const dedar::Register& reg) const;
  std::optional<std::string> readBytes(const SimUnit& unit, uint32_t start, uint32_t length, int layer) const;
  bool writeBytes(SimUnit& unit, uint32_t start, const std::string& bytes, int layer);
  void applyWrite(SimUnit& unit, const dedar::Register& reg, dedar::Value value);
  // A frame to the upload registers; false when it is not one of them.
  bool takeFirmware(SimUnit& unit, uint32_t start, const std::string& bytes);
  // A reboot installs a complete upload and forgets an incomplete one.
  void installFirmware(SimUnit& unit);

  InterfaceSpec setup_;
  mutable std::mutex mutex_;
  std::vector<SimUnit> units_;  // ring order
  SimUnit portal_;
  std::vector<Request> requests_;
  std::vector<Account> accounts_;
  Clock::time_point bootedAt_;  // when the interface's own unit last started
  std::atomic<int64_t> latencyMs_;
  FirmwareFaults firmwareFaults_;
  int blockFrames_ = 0;  // block frames taken, for the hang-up and silence faults
};

}  // namespace sim
