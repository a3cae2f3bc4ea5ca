#pragma once
// A workbook turned into what will be written to the selected devices: rows matched to
// the selection, unit addresses handed to the renumbering (never written as registers),
// every value validated; and, after the write, the values read back from the devices.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dedar/DeviceManager.h"
#include "dedar/managers/MultiReadWrite.h"
#include "dedar/managers/RenumberPDUs.h"

namespace dedar {

// The unit addresses of a workbook, taken out of its rows.
struct UnitAddressPlan {
  std::vector<RenumberEntry> renumber;
  std::map<std::string, uint16_t> addresses;   // uid -> the new address to write
  std::map<std::string, std::string> reasons;  // uid -> why its address is not written
  std::optional<std::string> error;            // a conflict that makes the whole write unsafe
};

// Removes idaddr from every row. Addresses are claimed ring by ring, in row order; the
// rings where a unit moves are scanned, so that no address a row keeps or takes is held
// by another unit. Every clash is an error before anything is written.
UnitAddressPlan validate_separate_unit_addresses(WriteScheme& workbook);

struct PlannedWrite {
  DevicePtr device;
  RegisterValues data;                  // what the register write sends
  std::optional<uint16_t> unitAddress;  // what the renumbering sets
  std::vector<std::pair<std::string, std::string>> not_writable;  // (label, reason)
  bool needsReboot = false;
};

struct WritePlan {
  std::vector<std::string> notInWorkbook;   // selected devices without a row
  std::vector<std::string> notInSelection;  // rows without a selected device
  OrderedMap<PlannedWrite> rows;            // the matched devices, in workbook order
  std::vector<RenumberEntry> renumber;
  std::optional<std::string> error;

  // uid -> the register data of every matched device (possibly empty).
  WriteModel model() const;
  bool writesRegisters() const;
  std::vector<DevicePtr> rebootList() const;
  std::vector<DevicePtr> devices() const;
  // The registers of the rows, once each: what a comparison with the devices reads.
  std::vector<std::string> registers() const;
  // The columns that no device can write (such as the serial number an exported
  // workbook carries), once each in row order: said once instead of on every row.
  std::vector<std::string> readOnly() const;
  // A row's refusals without those read-only columns.
  std::vector<std::pair<std::string, std::string>> refusals(const PlannedWrite& row) const;
};

// One value a write would set, beside what the device holds now.
struct PlannedChange {
  std::string mnemonic;  // "idaddr" for the unit address, "login" for the accounts
  Json current;          // null when it could not be read
  Value wanted;
  bool changes = true;   // the device holds another value, or what it holds is not known
};

// A row's values (the unit address first) compared with the device's current values
// (mnemonic -> value as a read gives them; null when there are none). The write dialog's
// overview and the command line's dry run both show this.
std::vector<PlannedChange> compareWithDevice(const PlannedWrite& row, const Json* current);

// A dry run's entry for a device: what would change ("changes": mnemonic -> {"current",
// "new"}, secrets only as "changed") and what would be refused and why.
Json changesToJson(const std::vector<PlannedChange>& changes);

WritePlan planWrite(WriteScheme workbook, const std::vector<DevicePtr>& selection, const DeviceManager& deviceManager);

// Values typed in and validated (the command line's -w) as a plan: each row written as
// it stands, a unit address as a register, nothing renumbered or rebooted.
WritePlan planValidatedWrite(WriteValidation validation);

// Whether a device holds the value that was written: numbers within rounding, texts
// exactly, lists channel by channel (a channel written empty is not compared).
bool sameRegisterValue(const Value& written, const Value& held);

// Whether a written value can be compared with what the device holds: the register is
// readable. Command registers (rsboot, rsalrt...) and the accounts ("login", whose
// passwords never come back) are not.
bool canBeReadBack(const std::string& mnemonic);

// Keeps a written status true only where the device reads back the value written: a
// register that reads back another value, or nothing (no reply, a refused session), is
// false, since nothing shows that it was applied. Values that cannot be read back keep
// the acknowledgement. The (uid, mnemonic) pairs that turned false.
std::vector<std::pair<std::string, std::string>> applyReadBack(MultiResult& written, const WriteModel& model,
                                                               const MultiResult& readBack);

// Takes in a write's or the renumbering's result. While units are renumbered beside a
// register write, each result adds its statuses to the entries it names; otherwise the
// given result stands alone.
void process_result(MultiResult& result, const MultiResult& given, bool renumbering, bool writesRegisters);

// The register a refusal's label names (its Name; a mnemonic or a label of the write
// check's own for a few), or nullptr for a label of no register ("login").
const Register* refusedRegister(const std::string& label);

// Puts the values the plan refused into a write's result as false (under the mnemonic,
// or the label where it names no register), so an outcome counts them as the command
// line's -w does. Not counted: a read-only register or the outlet states (columns a read
// exports beside the settings), an empty cell, and a unit address that needs no write.
void countRefusals(MultiResult& result, const WritePlan& plan);

// The write model of what was written successfully: what a read-back reads.
WriteModel writtenValues(const MultiResult& written, const WriteModel& model);

}  // namespace dedar
