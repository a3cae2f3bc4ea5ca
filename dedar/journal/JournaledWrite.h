#pragma once
// The journal as the write path uses it: the folder from the configuration, the snapshot
// of what a run will change (taken before its first write), and the records of what the
// write, the renumbering, the reboot and a firmware update came to, as verified.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dedar/ConfigProvider.h"
#include "dedar/DeviceManager.h"
#include "dedar/firmware/FirmwarePlan.h"
#include "dedar/firmware/FirmwareUpdateManager.h"
#include "dedar/journal/Journal.h"
#include "dedar/managers/MultiReadWrite.h"
#include "dedar/managers/WritePlan.h"
#include "dedar/managers/WriteTask.h"

namespace dedar {

// The setting journal_dir, or "journal" in the window's data folder.
std::string journalDirectory(const ConfigProvider& config);

// One device of a write, as it stood at the start of the run.
struct JournaledDevice {
  DevicePtr device;
  std::string uid;         // at the start: the key of the model and of the values before
  std::string hardwareId;  // the identity that survives a renumbering
  RegisterValues values;   // what the register write sends, in order
  std::vector<std::pair<std::string, std::string>> refused;  // (label, reason): never sent
  std::optional<uint16_t> newAddress;                        // set by the renumbering
};

// The devices of a write model (uid -> values) with their hardware ids; refusals by uid.
std::vector<JournaledDevice> journaledDevices(
    const WriteModel& model, const std::vector<DevicePtr>& devices,
    const OrderedMap<std::vector<std::pair<std::string, std::string>>>& refusals = {});

// The rows of a planned write (a workbook's), refusals without the read-only columns.
std::vector<JournaledDevice> journaledRows(const WritePlan& plan);

// Registers a snapshot cannot hold because they never read back (the accounts'
// passwords): a restore leaves them alone.
bool snapshotCanHold(const std::string& mnemonic);

// The current values of the registers the run will change (their union, so that every
// row of the workbook has the same columns), read past the cache; uid -> values. The
// unit address is read where the renumbering will move the unit. A read that stopped()
// ends early gives what it got.
MultiResult readValuesBefore(const ConfigProvider* provider, const std::vector<JournaledDevice>& devices,
                             const std::function<bool()>& stopped = {});

struct Snapshot {
  std::string path;
  std::vector<std::string> notSaved;  // registers that cannot be read back
  Json toJson() const;
};

// Writes the values before as a settings workbook at the run's snapshot path, private to
// its owner. Rows are keyed by where each unit will be after the run, so that writing
// the workbook back reaches the same units and renumbers them to where they were.
// nullopt (and logged) when nothing is to be saved or the file cannot be written.
std::optional<Snapshot> saveSnapshot(const JournalRun& run, const DeviceManager& manager,
                                     const std::vector<JournaledDevice>& devices, const MultiResult& before);

// The note a snapshot carries in its cell A2 for the registers it does not hold.
std::string snapshotNote(const std::vector<std::string>& notSaved);

// The protocol a device's interface uses first.
std::string protocolOf(const DevicePtr& device);

// One record per value of each device: refused ones with their reason; sent ones
// applied only when the read-back matches, not_applied when it reads another value,
// unverified when nothing came back (or the register never reads back), failed when
// the device did not take the write. Acknowledged and read back are matched by device,
// as a unit address write moves a device to another uid.
void journalWrite(JournalRun& run, const std::vector<JournaledDevice>& devices, const MultiResult& before,
                  const MultiResult& acknowledged, const MultiResult& readBack);

// The renumbering's outcome per unit: applied once a reload found it at its new address.
void journalUnitAddresses(JournalRun& run, const std::vector<JournaledDevice>& devices, const MultiResult& renumbered);

// A reboot command per device; whether a device restarted is not reported back, so the
// record is unverified.
void journalReboot(JournalRun& run, const std::vector<DevicePtr>& devices);

// A firmware result's devices ("data": uid -> {"status", "target", "before", "after"}):
// applied when the device reports the target version afterwards.
void journalFirmware(JournalRun& run, const Json& data, const std::vector<DevicePtr>& devices);

// The devices a firmware plan updates (selected or reached by a broadcast), each by uid
// with its version now: what a firmware run's records name as before.
OrderedMap<Json> firmwareVersionsBefore(const FirmwarePlan& plan);

// Every device a firmware plan updates, once each: what a firmware run's records are
// journaled against, whatever the device manager holds by the time the update ends.
std::vector<DevicePtr> firmwareUpdatedDevices(const FirmwarePlan& plan);

// A finished update's outcome per device in the form journalFirmware takes, from the
// progress lines: "Success", or "Done" for a unit a broadcast reached without a line of
// its own (each unit not at the target gets one), is the target version.
Json firmwareOutcomes(const FirmwarePlan& plan, const FirmwareProgressMap& lines, const OrderedMap<Json>& before);

// The journal of one write task: its devices as they stood at the start, the values
// before (saved as the snapshot before the first write), and the records of what the
// write, the reboot and the renumbering came to. The hooks run on the task's thread;
// read the rest once the task has ended.
class WriteJournal {
 public:
  WriteJournal(JournalRun& run, const ConfigProvider* provider, const DeviceManager& manager,
               std::vector<JournaledDevice> devices);

  WriteHooks hooks();
  void saveBefore(const std::function<bool()>& stopped = {});
  const std::optional<Snapshot>& snapshot() const { return snapshot_; }
  JournalRun& run() const { return run_; }

 private:
  JournalRun& run_;
  const ConfigProvider* provider_;
  const DeviceManager& manager_;
  std::vector<JournaledDevice> devices_;
  MultiResult before_;
  std::optional<Snapshot> snapshot_;
};

}  // namespace dedar
