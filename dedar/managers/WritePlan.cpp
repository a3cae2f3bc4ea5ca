#include "dedar/managers/WritePlan.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "dedar/tkdm/RegisterHelper.h"

namespace dedar {

namespace {

using Claim = std::pair<std::string, int64_t>;  // (interface, unit address)

}  // namespace

UnitAddressPlan validate_separate_unit_addresses(WriteScheme& workbook, const DeviceManager& deviceManager) {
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

  // Unit addresses are unique within a ring, so claims are kept per interface.
  std::set<Claim> claimed;
  std::set<std::string> handled;  // hardware ids of the rows with an address
  for (auto& [uid, row] : workbook) {
    auto address = row.data.find("idaddr");
    if (address == row.data.end()) continue;
    const std::string& ip = row.device->ip();
    const uint16_t current = currentUnitAddress(*row.device).value_or(0);
    const std::string hardwareId = row.device->hardwareId().value_or("");
    const auto wanted = address->second.toWhole();
    uint16_t target = current;
    if (wanted && claimed.count({ip, *wanted})) {
      if (claimed.count({ip, current})) {
        plan.error =
            "Duplicate unit address in XLSX file, keeping current address will also conflict: another device will "
            "receive this address, please resolve.";
        return plan;
      }
      plan.reasons[uid] = "duplicate unit address";
    } else if (isValidUnitAddress(address->second)) {
      target = static_cast<uint16_t>(*wanted);
      plan.addresses[uid] = target;
    } else {
      plan.reasons[uid] = "invalid input";
    }
    claimed.insert({ip, target});
    handled.insert(hardwareId);
    plan.renumber.push_back(RenumberEntry{ip, current, target, hardwareId, current});
    row.data.erase(address);
  }

  for (const auto& device : deviceManager.devices()) {
    const auto hardwareId = device->hardwareId();
    if (hardwareId && handled.count(*hardwareId)) continue;
    const auto unit = currentUnitAddress(*device);
    if (unit && claimed.count({device->ip(), *unit})) {
      plan.error = "An unselected device in ring causes duplicate unit address, please resolve.";
      return plan;
    }
  }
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

  UnitAddressPlan addresses = validate_separate_unit_addresses(workbook, deviceManager);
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
    row.needsReboot = (row.unitAddress && needsReboot("idaddr")) ||
                      std::any_of(row.data.begin(), row.data.end(), [&](auto& each) { return needsReboot(each.first); });
    plan.rows[uid] = std::move(row);
  }
  return plan;
}

namespace {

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

bool sameRegisterValue(const Value& written, const Value& held) {
  if (!written.isList()) return !held.isList() && sameScalar(written, held);
  if (!held.isList() || held.list().size() != written.list().size()) return false;
  for (size_t n = 0; n < written.list().size(); ++n) {
    if (!sameScalar(written.list()[n], held.list()[n])) return false;
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> applyReadBack(MultiResult& written, const WriteModel& model,
                                                               const MultiResult& readBack) {
  std::vector<std::pair<std::string, std::string>> differing;
  for (auto& [uid, entry] : written) {
    auto values = model.find(uid);
    auto read = readBack.find(uid);
    if (values == model.end() || read == readBack.end()) continue;
    for (auto& [mnemonic, status] : entry.data.items()) {
      if (status != true || !read->second.data.contains(mnemonic)) continue;
      auto wanted = values->second.find(mnemonic);
      auto held = Value::fromJson(read->second.data.at(mnemonic));
      if (wanted == values->second.end() || !held || held->isNull()) continue;
      if (sameRegisterValue(wanted->second, *held)) continue;
      status = false;
      differing.emplace_back(uid, mnemonic);
      spdlog::warn("{} acknowledged {} = {} but reads back {}", uid, mnemonic, loggableValue(mnemonic, wanted->second),
                   loggableValue(mnemonic, *held));
    }
  }
  return differing;
}

void process_result(MultiResult& result, const MultiResult& given, bool renumbering, bool writesRegisters) {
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

WriteModel writtenValues(const MultiResult& written, const WriteModel& model) {
  WriteModel values;
  for (const auto& [uid, entry] : written) {
    auto given = model.find(uid);
    if (given == model.end()) continue;
    RegisterValues ok;
    for (const auto& [mnemonic, value] : given->second) {
      if (entry.data.value(mnemonic, Json(false)) == true) ok[mnemonic] = value;
    }
    if (!ok.empty()) values[uid] = std::move(ok);
  }
  return values;
}

}  // namespace dedar
