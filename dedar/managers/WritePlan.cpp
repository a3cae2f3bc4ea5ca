#include "dedar/managers/WritePlan.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>

#include "dedar/tkdm/RegisterHelper.h"
#include "dedar/tkdm/Registers.h"

namespace dedar {

namespace {

using Claim = std::pair<std::string, int64_t>;  // (interface, unit address)

// One workbook row's unit address: where the unit is and where it ends.
struct AddressRow {
  std::string uid;
  std::string ip;
  uint16_t current;
  uint16_t target;
};

// Why the rows' addresses cannot be set on the rings they are on, or nullopt. Every
// address a row keeps or takes must be free of every other row's, and of every unit the
// ring reports that is not one of the rows (other kinds, unselected, outside the targets).
std::optional<std::string> addressConflict(const std::vector<AddressRow>& rows,
                                           const std::map<std::string, DevicePtr>& ringMembers) {
  // Kept and new addresses share one map per interface. If one row goes from 3 to 5 and another on
  // the same interface stays at 5, the second emplace fails and the error names both uids.
  std::map<Claim, std::string> claims;
  for (const auto& row : rows) {
    auto [claim, fresh] = claims.emplace(Claim{row.ip, row.target}, row.uid);
    if (!fresh)
      return "Duplicate unit address in XLSX file, keeping current address will also conflict: another device will "
             "receive this address, please resolve. " +
             claim->second + " and " + row.uid + " would both have unit address " + std::to_string(row.target) + ".";
  }
  for (const auto& [ip, member] : ringMembers) {
    // A ring where no row changes its address is not scanned, so an unreachable one does not block
    // a write that leaves its addresses alone.
    const bool moves = std::any_of(rows.begin(), rows.end(),
                                   [&, &ringIp = ip](const AddressRow& row) { return row.ip == ringIp && row.target != row.current; });
    if (!moves) continue;
    const auto ring = scanRingAddresses(*member);
    if (!ring)
      return "The unit addresses of the ring at " + ip +
             " could not be read, so no unit address can be changed there. Check that it is reachable, then import "
             "the workbook again.";
    if (!ring->unaddressed.empty())
      return "The ring at " + ip +
             " has units without an address of their own (address 0 or shared). Renumber them first, then import "
             "the workbook again.";
    // Addresses held now by the rows' own units do not count as foreign. Two units swapping 1 and
    // 2 therefore pass: both targets are held on the ring, but both holders are rows that move
    // away. A holder that stays put was already caught by the claims above.
    std::set<int64_t> rowUnits;
    // Ends up as the highest address held on the ring or wanted by a row. Together with the number
    // of rows on this ring it decides whether temporary addresses can be found; if not, the whole
    // plan fails.
    int64_t highest = ring->held.empty() ? 0 : *ring->held.rbegin();
    size_t count = 0;
    for (const auto& row : rows) {
      if (row.ip != ip) continue;
      rowUnits.insert(row.current);
      highest = std::max<int64_t>(highest, row.target);
      ++count;
    }
    for (const auto& row : rows) {
      if (row.ip == ip && ring->held.count(row.target) && !rowUnits.count(row.target))
        return "An unselected device in ring causes duplicate unit address, please resolve. Unit address " +
               std::to_string(row.target) + " of " + row.uid + " is held on the ring at " + ip + ".";
    }
    if (!temporaryBase(highest, count)) return std::string("Maximum temporary unit address size exceeds 65535");
  }
  return std::nullopt;
}

}  // namespace

UnitAddressPlan validate_separate_unit_addresses(WriteScheme& workbook) {
  UnitAddressPlan plan;
  const bool unchanged = std::all_of(workbook.begin(), workbook.end(), [](auto& row) {
    auto address = row.second.data.find("idaddr");
    if (address == row.second.data.end()) return false;
    const auto current = currentUnitAddress(*row.second.device);
    return current && address->second.toWhole() == int64_t{*current};
  });
  if (unchanged) {
    for (auto& [uid, row] : workbook) {
      row.data.erase("idaddr");
      plan.reasons[uid] = "write not required";
    }
    return plan;
  }

  // Unit addresses are unique within a ring, so claims are kept per interface. A row
  // whose new address is refused keeps its current one, which is a claim as well.
  std::set<Claim> claimedNew;
  std::vector<AddressRow> rows;
  std::map<std::string, DevicePtr> ringMembers;  // ip -> a unit to scan the ring through
  for (auto& [uid, row] : workbook) {
    auto address = row.data.find("idaddr");
    if (address == row.data.end()) continue;
    const std::string& ip = row.device->ip();
    const uint16_t current = currentUnitAddress(*row.device).value_or(0);
    const auto wanted = address->second.toWhole();
    uint16_t target = current;
    if (!isValidNewUnitAddress(address->second)) {
      plan.reasons[uid] = invalidNewUnitAddressReason();
    } else if (*wanted != current && claimedNew.count({ip, *wanted})) {
      plan.reasons[uid] = "duplicate unit address";
    } else {
      target = static_cast<uint16_t>(*wanted);
      plan.addresses[uid] = target;
      claimedNew.insert({ip, target});
    }
    rows.push_back(AddressRow{uid, ip, current, target});
    ringMembers.emplace(ip, row.device);
    plan.renumber.push_back(RenumberEntry{ip, current, target, row.device->hardwareId().value_or(""), current});
    row.data.erase(address);
  }
  plan.error = addressConflict(rows, ringMembers);
  return plan;
}

WriteModel WritePlan::model() const {
  WriteModel model;
  for (const auto& [uid, row] : rows) model[uid] = row.data;
  return model;
}

bool WritePlan::writesRegisters() const {
  return std::any_of(rows.begin(), rows.end(), [](const auto& row) { return !row.second.data.empty(); });
}

std::vector<DevicePtr> WritePlan::rebootList() const {
  std::vector<DevicePtr> devices;
  for (const auto& [uid, row] : rows) {
    if (row.needsReboot) devices.push_back(row.device);
  }
  return devices;
}

std::vector<DevicePtr> WritePlan::devices() const {
  std::vector<DevicePtr> devices;
  for (const auto& [uid, row] : rows) devices.push_back(row.device);
  return devices;
}

// Names missing from the catalogue are skipped. The linear search keeps the order in which
// registers first appear across the rows.
std::vector<std::string> WritePlan::registers() const {
  std::vector<std::string> mnemonics;
  for (const auto& [uid, row] : rows) {
    for (const auto& [mnemonic, value] : row.data) {
      if (registerLookup(mnemonic) && std::find(mnemonics.begin(), mnemonics.end(), mnemonic) == mnemonics.end())
        mnemonics.push_back(mnemonic);
    }
  }
  return mnemonics;
}

namespace {

// A refusal for a register that the catalogue lets no protocol write.
bool isReadOnlyRefusal(const std::pair<std::string, std::string>& refusal) {
  if (refusal.second != "not writable") return false;
  const auto& catalogue = Registers();
  const auto reg = std::find_if(catalogue.begin(), catalogue.end(),
                                [&](const Register& entry) { return entry.Name == refusal.first; });
  return reg != catalogue.end() && reg->Write == "-";
}

}  // namespace

std::vector<std::string> WritePlan::readOnly() const {
  std::vector<std::string> labels;
  for (const auto& [uid, row] : rows) {
    for (const auto& refusal : row.not_writable) {
      if (isReadOnlyRefusal(refusal) && std::find(labels.begin(), labels.end(), refusal.first) == labels.end())
        labels.push_back(refusal.first);
    }
  }
  return labels;
}

std::vector<std::pair<std::string, std::string>> WritePlan::refusals(const PlannedWrite& row) const {
  std::vector<std::pair<std::string, std::string>> left;
  for (const auto& refusal : row.not_writable)
    if (!isReadOnlyRefusal(refusal)) left.push_back(refusal);
  return left;
}

WritePlan planValidatedWrite(WriteValidation validation) {
  WritePlan plan;
  for (auto& [uid, checked] : validation)
    plan.rows[uid] = PlannedWrite{checked.device, std::move(checked.data), std::nullopt, std::move(checked.not_writable)};
  return plan;
}

// The mismatch lists are filled before the address check, so they are available even when the plan
// carries an error.
WritePlan planWrite(WriteScheme workbook, const std::vector<DevicePtr>& selection, const DeviceManager& deviceManager) {
  WritePlan plan;
  std::set<std::string> selected;
  for (const auto& device : selection) {
    const std::string uid = device->getUid().value_or("");
    selected.insert(uid);
    if (!workbook.count(uid)) plan.notInWorkbook.push_back(uid);
  }
  WriteScheme matched;
  for (auto& [uid, row] : workbook) {
    if (selected.count(uid)) {
      matched[uid] = std::move(row);
    } else {
      plan.notInSelection.push_back(uid);
    }
  }
  workbook = std::move(matched);

  // Must run before validateWrite: it removes idaddr from the rows, and validateWrite then sees
  // only what remains.
  UnitAddressPlan addresses = validate_separate_unit_addresses(workbook);
  if (addresses.error) {
    plan.error = addresses.error;
    return plan;
  }
  plan.renumber = std::move(addresses.renumber);

  for (auto& [uid, checked] : MultiReadWrite::validateWrite(workbook, deviceManager)) {
    PlannedWrite row{checked.device, std::move(checked.data), std::nullopt, std::move(checked.not_writable)};
    if (auto address = addresses.addresses.find(uid); address != addresses.addresses.end())
      row.unitAddress = address->second;
    if (auto reason = addresses.reasons.find(uid); reason != addresses.reasons.end())
      row.not_writable.emplace_back("unitAddress", reason->second);
    auto needsReboot = [](const std::string& mnemonic) {
      const Register* reg = registerLookup(mnemonic);
      return reg && reg->RebootRequired;
    };
    // A refused address leaves unitAddress empty and so asks for no reboot. Likewise only the
    // values that validation left in data count.
    row.needsReboot = (row.unitAddress && needsReboot("idaddr")) ||
                      std::any_of(row.data.begin(), row.data.end(), [&](auto& each) { return needsReboot(each.first); });
    plan.rows[uid] = std::move(row);
  }
  return plan;
}

namespace {

// An empty written value matches anything, because nothing was asked for. If either side is text,
// both are compared as text. Numbers may differ by a millionth of the written value, but at least
// by 0.000001: for 230 the tolerance is 0.00023, so 230.0002 matches and 230.001 does not.
bool sameScalar(const Value& written, const Value& held) {
  if (written.isNull()) return true;
  if (written.isText() || held.isText()) {
    const auto a = written.toText();
    const auto b = held.toText();
    return a && b && *a == *b;
  }
  const auto a = written.toDecimal();
  const auto b = held.toDecimal();
  return a && b && std::fabs(*a - *b) <= 1e-6 * std::max(1.0, std::fabs(*a));
}

}  // namespace

// A list never equals a single value, and lists of different lengths differ before any channel is
// compared.
bool sameRegisterValue(const Value& written, const Value& held) {
  if (!written.isList()) return !held.isList() && sameScalar(written, held);
  if (!held.isList() || held.list().size() != written.list().size()) return false;
  for (size_t n = 0; n < written.list().size(); ++n) {
    if (!sameScalar(written.list()[n], held.list()[n])) return false;
  }
  return true;
}

bool canBeReadBack(const std::string& mnemonic) {
  const Register* reg = registerLookup(mnemonic);
  return reg && reg->Read != "-";
}

std::vector<std::pair<std::string, std::string>> applyReadBack(MultiResult& written, const WriteModel& model,
                                                               const MultiResult& readBack) {
  std::vector<std::pair<std::string, std::string>> differing;
  for (auto& [uid, entry] : written) {
    auto values = model.find(uid);
    if (values == model.end()) continue;
    auto read = readBack.find(uid);
    for (auto& [mnemonic, status] : entry.data.items()) {
      auto wanted = values->second.find(mnemonic);
      if (status != true || wanted == values->second.end() || !canBeReadBack(mnemonic)) continue;
      std::optional<Value> held;
      if (read != readBack.end() && read->second.data.contains(mnemonic))
        held = Value::fromJson(read->second.data.at(mnemonic));
      if (held && !held->isNull() && sameRegisterValue(wanted->second, *held)) continue;
      status = false;
      differing.emplace_back(uid, mnemonic);
      if (held && !held->isNull()) {
        spdlog::warn("{} acknowledged {} = {} but reads back {}", uid, mnemonic,
                     loggableValue(mnemonic, wanted->second), loggableValue(mnemonic, *held));
      } else {
        spdlog::warn("{} acknowledged {} but it could not be read back: not verified", uid, mnemonic);
      }
    }
  }
  return differing;
}

std::vector<PlannedChange> compareWithDevice(const PlannedWrite& row, const Json* current) {
  std::vector<PlannedChange> changes;
  auto compare = [&](const std::string& mnemonic, const Value& wanted, const Json& held) {
    PlannedChange change{mnemonic, held, wanted};
    auto heldValue = Value::fromJson(held);
    // A read gives the key wrapped in quotes; the key itself is what a write sets.
    if (mnemonic == "iarc4k" && heldValue && heldValue->isText()) heldValue = Value(unwrapKey(heldValue->text()));
    // Counts as a change whenever the held value is missing or null, so an unread register is
    // shown rather than silently dropped.
    change.changes = !heldValue || heldValue->isNull() || !sameRegisterValue(wanted, *heldValue);
    changes.push_back(std::move(change));
  };
  if (row.unitAddress) {
    const auto unit = row.device->unitAddress();
    compare("idaddr", Value(int64_t{*row.unitAddress}), unit ? Json(*unit) : Json());
  }
  for (const auto& [mnemonic, value] : row.data) {
    if (registerLookup(mnemonic))
      compare(mnemonic, value, current && current->contains(mnemonic) ? current->at(mnemonic) : Json());
  }
  // Passwords cannot be read, so the accounts always count as a change.
  if (auto login = row.data.find("login"); login != row.data.end())
    changes.push_back(PlannedChange{"login", Json(), login->second});
  return changes;
}

Json changesToJson(const std::vector<PlannedChange>& changes) {
  Json json = Json::object();
  for (const auto& change : changes) {
    if (!change.changes) continue;
    // Checked before any value is copied into the output, so neither the old nor the new secret
    // appears in it.
    if (change.mnemonic == "login" || isSecretRegister(change.mnemonic)) {
      json[change.mnemonic] = "changed";
    } else {
      json[change.mnemonic] = Json{{"current", change.current}, {"new", change.wanted.toJson()}};
    }
  }
  return json;
}

void process_result(MultiResult& result, const MultiResult& given, bool renumbering, bool writesRegisters) {
  // With only one kind of work running, the newest result is complete and replaces the old one.
  // With both, entries are merged: a unit holding a register status gains its idaddr status beside
  // it. A repeated mnemonic takes the newer status, and uids not already in result are ignored.
  if (!renumbering || !writesRegisters) {
    result = given;
    return;
  }
  for (auto& [uid, entry] : result) {
    auto update = given.find(uid);
    if (update == given.end()) continue;
    // A renumbered unit is a new device object after the reload; the old one names the old unit.
    if (update->second.device) entry.device = update->second.device;
    for (const auto& [mnemonic, status] : update->second.data.items()) entry.data[mnemonic] = status;
  }
}

const Register* refusedRegister(const std::string& label) {
  if (label == "unlock") return registerLookup("swounl");  // the write check's own label for it
  if (const Register* reg = registerLookup(label)) return reg;
  for (const auto& reg : Registers()) {
    if (reg.Name == label) return &reg;
  }
  return nullptr;
}

void countRefusals(MultiResult& result, const WritePlan& plan) {
  // Each device's entry found once by a look-up: a site writes thousands of devices.
  std::unordered_map<const AbstractDevice*, std::string> keyOf;
  for (const auto& [key, entry] : result) keyOf.emplace(entry.device.get(), key);  // the first one counts
  for (const auto& [uid, row] : plan.rows) {
    std::optional<std::string> key;
    if (auto found = keyOf.find(row.device.get()); found != keyOf.end()) {
      key = found->second;
    } else if (result.count(uid)) {
      key = uid;
    }
    for (const auto& [label, reason] : row.not_writable) {
      if (reason == "write not required" || reason == "input empty" || reason == "outlet state is read-only in TKMT")
        continue;
      const Register* reg = refusedRegister(label);
      if (reg && reg->Write == "-") continue;
      if (!key) {
        result[uid] = DeviceResult{row.device};
        keyOf.emplace(row.device.get(), uid);
        key = uid;
      }
      result.at(*key).data[reg ? reg->Mnemonic : label] = false;
    }
  }
}

WriteModel writtenValues(const MultiResult& written, const WriteModel& model) {
  WriteModel values;
  for (const auto& [uid, entry] : written) {
    auto given = model.find(uid);
    if (given == model.end()) continue;
    RegisterValues ok;
    for (const auto& [mnemonic, value] : given->second) {
      // A mnemonic without a status counts as failed. Devices with no successful value are left
      // out altogether, so they are not read back.
      if (entry.data.value(mnemonic, Json(false)) == true) ok[mnemonic] = value;
    }
    if (!ok.empty()) values[uid] = std::move(ok);
  }
  return values;
}

}  // namespace dedar
